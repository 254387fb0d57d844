// Turning a request to an /api/ address into a logical method and its
// positional arguments (the path parameters first, the request object last).
import { ROUTES, type Route } from "./routes";

interface Compiled {
  route: Route;
  re: RegExp;
  names: string[];
  withQuery: boolean;
}

function escapeRe(s: string): string {
  return s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
}

export function compileTemplate(template: string): { re: RegExp; names: string[]; withQuery: boolean } {
  const names: string[] = [];
  const parts = template.split(/(\{[A-Za-z_][A-Za-z0-9_]*\})/);
  let src = "";
  for (const p of parts) {
    const m = /^\{(.+)\}$/.exec(p);
    if (m) {
      names.push(m[1]);
      src += "([^/?&#]+)";
    } else {
      src += escapeRe(p);
    }
  }
  return { re: new RegExp("^" + src + "$"), names, withQuery: template.includes("?") };
}

let compiled: Compiled[] | null = null;

function table(): Compiled[] {
  if (!compiled) {
    compiled = ROUTES.filter(
      (r) => r.method && r.path && !r.stream && !r.raw && r.path !== "/api/chat",
    ).map((route) => ({ route, ...compileTemplate(route.path!) }));
  }
  return compiled;
}

function decode(s: string): string {
  try {
    return decodeURIComponent(s.replace(/\+/g, " "));
  } catch {
    return s;
  }
}

export interface ShimMatch {
  route: Route;
  args: unknown[];
}

const BODY_METHODS = new Set(["POST", "PUT", "PATCH"]);

/**
 * Matches a request to the web sides of the route table. `path` is the
 * address's path, `search` its query including "?" (or empty). `body` is the
 * parsed JSON body, or undefined when the request has none.
 */
export function matchRequest(method: string, path: string, search: string, body: unknown): ShimMatch | null {
  const m = method.toUpperCase();
  const full = path + search;
  for (const c of table()) {
    if (c.route.method !== m) continue;
    const hit = c.re.exec(c.withQuery ? full : path);
    if (!hit) continue;
    const args: unknown[] = hit.slice(1).map(decode);
    if (BODY_METHODS.has(m)) {
      if (body !== undefined) args.push(body);
    } else {
      const consumed = new Set<string>();
      if (c.withQuery) {
        const q = c.route.path!.split("?")[1];
        for (const pair of q.split("&")) consumed.add(pair.split("=")[0]);
      }
      const params = new URLSearchParams(search);
      const rest: Record<string, string> = {};
      let any = false;
      params.forEach((v, k) => {
        if (!consumed.has(k)) {
          rest[k] = v;
          any = true;
        }
      });
      if (any) args.push(rest);
    }
    return { route: c.route, args };
  }
  return null;
}

/** Fills the {name} parts of a template from the leading arguments (web side). */
export function fillTemplate(template: string, args: unknown[]): { path: string; rest: unknown[] } {
  const rest = [...args];
  const path = template.replace(/\{[A-Za-z_][A-Za-z0-9_]*\}/g, () => encodeURIComponent(String(rest.shift() ?? "")));
  return { path, rest };
}
