// The page's side of the desktop bridge: bound operations called by name over
// HTTP with the launch token, window events over one WebSocket.

const nativeFetch: typeof fetch = window.fetch.bind(window);

let token = "";
const TOKEN_KEY = "quorel-bridge-token";

/** Takes the launch token from the injected global, or from the #token fragment. */
export function takeToken(): string {
  if (token) return token;
  const injected = window.__QUOREL_BRIDGE__?.token;
  if (injected) {
    token = injected;
    return token;
  }
  const m = /(?:^#|&)token=([0-9A-Za-z]+)/.exec(location.hash);
  if (m) {
    token = m[1];
    const rest = location.hash.replace(/(^#|&)token=[0-9A-Za-z]+/, "$1").replace(/^#&/, "#");
    history.replaceState(null, "", location.pathname + location.search + (rest === "#" ? "" : rest));
    // Kept for this tab only, so that a reload in browser mode keeps working.
    try {
      sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      /* storage closed: a reload needs the printed address again */
    }
  } else {
    try {
      token = sessionStorage.getItem(TOKEN_KEY) ?? "";
    } catch {
      token = "";
    }
  }
  return token;
}

export class BridgeError extends Error {
  /** The HTTP status the program gave its refusal (a 4xx for the caller's fault), when it gave one. */
  constructor(
    message: string,
    readonly status?: number,
  ) {
    super(message);
  }
}

/** A request body longer than this goes as a Blob: Chromium hands a long string body over far slower. */
const BLOB_BODY = 64 * 1024;

export function callBound(op: string, args: unknown[]): Promise<unknown> {
  const json = JSON.stringify(args);
  return post(op, { "Content-Type": "application/json" }, json.length > BLOB_BODY ? new Blob([json]) : json);
}

/**
 * Calls an operation with bytes (a file, say) as its last argument: they are
 * the request's body as they are, never base64, and the other arguments
 * travel in a header.
 */
export function callBoundBytes(op: string, args: unknown[], bytes: Blob | ArrayBuffer | Uint8Array): Promise<unknown> {
  return post(op, { "Content-Type": "application/octet-stream", "X-Quorel-Args": encodeURIComponent(JSON.stringify(args)) }, bytes as BodyInit);
}

async function post(op: string, headers: Record<string, string>, body: BodyInit): Promise<unknown> {
  let res: Response;
  try {
    res = await nativeFetch("/__quorel/call/" + encodeURIComponent(op), {
      method: "POST",
      // A long text in the result may travel as it is, after the JSON.
      headers: { ...headers, "X-Quorel-Token": takeToken(), "X-Quorel-Accept": "text" },
      body,
      cache: "no-store",
    });
  } catch (e) {
    throw new BridgeError("нет связи с программой: " + String((e as Error)?.message || e));
  }
  if (res.status !== 200) throw new BridgeError("программа отклонила вызов " + op + " (" + res.status + ")");
  const head = res.headers.get("X-Quorel-Head");
  if (head !== null) return splitAnswer(op, res, head);
  let answer: { ok?: boolean; result?: unknown; error?: string; status?: unknown };
  try {
    answer = await res.json();
  } catch {
    throw new BridgeError("неверный ответ программы на " + op);
  }
  if (!answer || answer.ok !== true) throw new BridgeError(String(answer?.error ?? "unknown"), typeof answer?.status === "number" ? answer.status : undefined);
  return answer.result;
}

/**
 * A result one of whose members (bytes, or a long text such as a document's
 * HTML) travels as it is: the body is the answer's JSON, of the length that
 * X-Quorel-Head gives, with that member left out and named in "bytes" or
 * "text", and then the member itself, unencoded.
 */
async function splitAnswer(op: string, res: Response, head: string): Promise<unknown> {
  let body: Uint8Array;
  try {
    body = new Uint8Array(await res.arrayBuffer());
  } catch (e) {
    throw new BridgeError("нет связи с программой: " + String((e as Error)?.message || e));
  }
  try {
    const length = /^\d+$/.test(head) ? Number(head) : NaN;
    if (!(length <= body.length)) throw new Error();
    const answer: { ok?: unknown; result?: unknown; bytes?: unknown; text?: unknown } = JSON.parse(new TextDecoder().decode(body.subarray(0, length)));
    const member = answer?.bytes ?? answer?.text;
    const result = answer?.result;
    if (answer?.ok !== true || typeof member !== "string" || !member || !result || typeof result !== "object" || Array.isArray(result)) throw new Error();
    const rest = body.subarray(length);
    (result as Record<string, unknown>)[member] = typeof answer.text === "string" ? new TextDecoder().decode(rest) : rest;
    return result;
  } catch {
    throw new BridgeError("неверный ответ программы на " + op);
  }
}

type Listener = (data: unknown) => void;

const listeners = new Map<string, Set<Listener>>();
let socket: WebSocket | null = null;
let opened: Promise<void> | null = null;
let windowName = "main";
let retryMs = 500;
let everOpened = false;
const reconnectListeners = new Set<() => void>();

/** Calls fn each time the event stream stands again after a loss. */
export function onReconnect(fn: () => void): () => void {
  reconnectListeners.add(fn);
  return () => reconnectListeners.delete(fn);
}

export function setEventWindow(name: string): void {
  windowName = name;
}

function connect(): Promise<void> {
  if (opened) return opened;
  opened = new Promise<void>((resolve, reject) => {
    const proto = location.protocol === "https:" ? "wss:" : "ws:";
    let ws: WebSocket;
    try {
      ws = new WebSocket(
        proto + "//" + location.host + "/__quorel/events?window=" + encodeURIComponent(windowName),
        ["quorel", "token." + takeToken()],
      );
    } catch (e) {
      opened = null;
      reject(e);
      return;
    }
    socket = ws;
    let isOpen = false;
    ws.onopen = () => {
      isOpen = true;
      retryMs = 500;
      resolve();
      if (everOpened) for (const fn of [...reconnectListeners]) fn();
      everOpened = true;
    };
    ws.onmessage = (ev) => {
      let msg: { event?: string; data?: unknown };
      try {
        msg = JSON.parse(String(ev.data));
      } catch {
        return;
      }
      const set = msg && typeof msg.event === "string" ? listeners.get(msg.event) : undefined;
      if (!set) return;
      for (const fn of [...set]) {
        try {
          fn(msg.data);
        } catch (e) {
          console.error("[bridge] listener of", msg.event, e);
        }
      }
    };
    ws.onclose = () => {
      socket = null;
      opened = null;
      if (!isOpen) {
        reject(new BridgeError("поток событий программы недоступен"));
      }
      // Keep the event stream while anyone listens.
      if ([...listeners.values()].some((s) => s.size > 0)) {
        const wait = retryMs;
        retryMs = Math.min(retryMs * 2, 8000);
        setTimeout(() => void connect().catch(() => {}), wait);
      }
    };
  });
  return opened;
}

/** Subscribes to a window event; resolves once the event stream stands. */
export function onEvent(name: string, fn: Listener): { ready: Promise<void>; off: () => void } {
  let set = listeners.get(name);
  if (!set) listeners.set(name, (set = new Set()));
  set.add(fn);
  return {
    ready: connect(),
    off: () => {
      set!.delete(fn);
    },
  };
}

export function eventSocketOpen(): boolean {
  return socket?.readyState === WebSocket.OPEN;
}
