// The data layer: every logical method of the page goes through `call`, which
// picks the side of the route table that the current environment offers.
import { callBound, callBoundBytes } from "./bridge";
import { detectEnv, type Env } from "./env";
import { fillTemplate } from "./route-match";
import { routeOf } from "./routes";

let env: Env = detectEnv(location, !!window.__QUOREL_BRIDGE__);

export function currentEnv(): Env {
  return env;
}

export function setEnv(e: Env): void {
  env = e;
}

/** Whether the logical method can be reached in this environment. */
export function reachable(key: string): boolean {
  const r = routeOf(key);
  if (!r || env === "preview") return false;
  if (env === "desktop") return !!r.op || (r.stream === "chat");
  return !!r.method;
}

export const capabilities = () => ({
  streaming: reachable("chat.stream"),
  speech: reachable("stt.stream"),
  nativeShell: env === "desktop",
  permissions: reachable("permissions.resolve"),
  spellcheck: reachable("correct.text"),
  ocr: reachable("ocr.recognize"),
  vision: reachable("vision.describe"),
  pdf: reachable("pdf.extract"),
  export: reachable("export.generate"),
  micClean: reachable("micClean.process"),
  teamchat: reachable("teamchat.rooms"),
  mail: reachable("mail.send"),
  contacts: reachable("contacts.list"),
  registry: reachable("registry.list"),
  backlog: reachable("backlog.list"),
});

async function callWeb(key: string, method: string, template: string, args: unknown[]): Promise<unknown> {
  const { path, rest } = fillTemplate(template, args);
  const req = rest.length && rest[rest.length - 1] && typeof rest[rest.length - 1] === "object" ? rest[rest.length - 1] : undefined;
  let url = path;
  const init: RequestInit = { method };
  if (method === "GET" || method === "DELETE") {
    if (req) {
      const q = new URLSearchParams();
      for (const [k, v] of Object.entries(req as Record<string, unknown>)) q.set(k, String(v));
      const s = q.toString();
      if (s) url += (url.includes("?") ? "&" : "?") + s;
    }
  } else if (req !== undefined) {
    init.body = JSON.stringify(req);
    init.headers = { "Content-Type": "application/json" };
  }
  const res = await fetch(url, init);
  const text = await res.text();
  let data: unknown = text;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    /* plain text */
  }
  if (!res.ok) {
    const err = data && typeof data === "object" && "error" in data ? String((data as { error: unknown }).error) : `${key}: HTTP ${res.status}`;
    throw new Error(err);
  }
  return data;
}

/** Calls a logical method of the route table with positional arguments. */
export async function call<T = unknown>(key: string, ...args: unknown[]): Promise<T> {
  const r = routeOf(key);
  if (!r) throw new Error(key + ": неизвестный метод");
  if (env === "preview") throw new Error(key + ": нет сервера (режим preview)");
  if (env === "desktop") {
    if (!r.op) throw new Error(key + ": нет транспорта для режима " + env);
    return (await callBound(r.op, args)) as T;
  }
  if (!r.method || !r.path || r.stream) throw new Error(key + ": нет транспорта для режима " + env);
  return (await callWeb(key, r.method, r.path, args)) as T;
}

/** Calls a logical method of the program with bytes as its last argument, sent unencoded (desktop only). */
export async function callWithBytes<T = unknown>(key: string, bytes: Blob | ArrayBuffer | Uint8Array, ...args: unknown[]): Promise<T> {
  const r = routeOf(key);
  if (!r) throw new Error(key + ": неизвестный метод");
  if (env !== "desktop" || !r.op) throw new Error(key + ": нет транспорта для режима " + env);
  return (await callBoundBytes(r.op, args, bytes)) as T;
}

/** A bound operation outside the route table (turn controls, shell). */
export async function callOp<T = unknown>(op: string, ...args: unknown[]): Promise<T> {
  if (env !== "desktop") throw new Error(op + ": нет транспорта для режима " + env);
  return (await callBound(op, args)) as T;
}
