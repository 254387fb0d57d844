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

export function callBound(op: string, args: unknown[]): Promise<unknown> {
  return post(op, { "Content-Type": "application/json" }, JSON.stringify(args));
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
      // A long text in the result may come as the body as it is.
      headers: { ...headers, "X-Quorel-Token": takeToken(), "X-Quorel-Accept": "text" },
      body,
      cache: "no-store",
    });
  } catch (e) {
    throw new BridgeError("нет связи с программой: " + String((e as Error)?.message || e));
  }
  if (res.status !== 200) throw new BridgeError("программа отклонила вызов " + op + " (" + res.status + ")");
  const type = res.headers.get("Content-Type") ?? "";
  if (type.startsWith("application/octet-stream")) return bytesAnswer(op, res);
  if (type.startsWith("text/plain") && res.headers.has("X-Quorel-Text")) return textAnswer(op, res);
  let answer: { ok?: boolean; result?: unknown; error?: string; status?: unknown };
  try {
    answer = await res.json();
  } catch {
    throw new BridgeError("неверный ответ программы на " + op);
  }
  if (!answer || answer.ok !== true) throw new BridgeError(String(answer?.error ?? "unknown"), typeof answer?.status === "number" ? answer.status : undefined);
  return answer.result;
}

/** The rest of a result whose one member came as the body: its name and the others. */
function splitAnswer(op: string, res: Response, header: string): { member: string; result: Record<string, unknown> } {
  try {
    const member = decodeURIComponent(res.headers.get(header) ?? "");
    const parsed: unknown = JSON.parse(decodeURIComponent(res.headers.get("X-Quorel-Result") ?? ""));
    if (!member || !parsed || typeof parsed !== "object" || Array.isArray(parsed)) throw new Error();
    return { member, result: parsed as Record<string, unknown> };
  } catch {
    throw new BridgeError("неверный ответ программы на " + op);
  }
}

/**
 * A result that holds bytes: they come as the body, unencoded, with the name
 * of their member and the rest of the result in headers.
 */
async function bytesAnswer(op: string, res: Response): Promise<unknown> {
  const { member, result } = splitAnswer(op, res, "X-Quorel-Bytes");
  result[member] = new Uint8Array(await res.arrayBuffer());
  return result;
}

/** A result with a long text (a document's HTML, say): the text is the body as it is. */
async function textAnswer(op: string, res: Response): Promise<unknown> {
  const { member, result } = splitAnswer(op, res, "X-Quorel-Text");
  result[member] = await res.text();
  return result;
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
