// In the desktop there is no HTTP server behind /api/: the shim turns the
// page's requests to such addresses into bound calls through the route table.
import { call } from "./api";
import { matchRequest } from "./route-match";

let installed = false;

function json(status: number, value: unknown): Response {
  return new Response(JSON.stringify(value === undefined ? null : value), {
    status,
    headers: { "Content-Type": "application/json; charset=utf-8" },
  });
}

export function installFetchShim(): void {
  if (installed) return;
  installed = true;
  const pageFetch = window.fetch.bind(window);
  const shim = async (input: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    let url: URL;
    let method = (init?.method || (input instanceof Request ? input.method : "GET")).toUpperCase();
    try {
      url = new URL(input instanceof Request ? input.url : String(input), location.href);
    } catch {
      return pageFetch(input, init);
    }
    if (url.origin !== location.origin || !url.pathname.startsWith("/api/")) return pageFetch(input, init);
    let bodyText: string | undefined;
    const rawBody = init?.body;
    if (rawBody !== undefined && rawBody !== null) {
      if (typeof rawBody !== "string") return pageFetch(input, init);
      bodyText = rawBody;
    } else if (input instanceof Request && method !== "GET" && method !== "HEAD") {
      bodyText = await input.clone().text();
    }
    let body: unknown;
    if (bodyText !== undefined && bodyText !== "") {
      try {
        body = JSON.parse(bodyText);
      } catch {
        return pageFetch(input, init);
      }
    }
    method = method || "GET";
    const hit = matchRequest(method, url.pathname, url.search, body);
    if (!hit) return json(500, { error: "нет маршрута для " + method + " " + url.pathname });
    try {
      return json(200, await call(hit.route.key, ...hit.args));
    } catch (e) {
      // A refusal keeps the status the program gave it; any other failure is 500.
      const given = (e as { status?: unknown })?.status;
      const status = typeof given === "number" && given >= 400 && given <= 599 ? given : 500;
      return json(status, { error: String((e as Error)?.message ?? e) });
    }
  };
  window.fetch = shim as typeof fetch;
}
