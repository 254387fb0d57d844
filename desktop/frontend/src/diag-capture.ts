// Reports the page's uncaught exceptions and unhandled rejections to the
// program's diagnostics, at most once per signature every 5 seconds. Loaded as
// its own script so that its own failures can be told apart by file name.

const OWN_FILE = "diag-capture.js";
const MAX_MESSAGE = 4000;
const MAX_STACK = 4000;
const MAX_SOURCE = 512;
const WINDOW_MS = 5000;
const MAX_SIGNATURES = 50;

type Members = Record<string, unknown>;

const sent = new Map<string, number>();

function cut(s: unknown, n: number): string {
  const str = typeof s === "string" ? s : s === undefined || s === null ? "" : String(s);
  return str.length > n ? str.slice(0, n) : str;
}

function send(entry: Record<string, unknown>): void {
  try {
    const data = (window as unknown as { quorelData?: { call(k: string, ...a: unknown[]): Promise<unknown> } }).quorelData;
    const p = data
      ? data.call("diag.start", entry)
      : fetch("/api/diag", { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(entry) });
    Promise.resolve(p).catch(() => {});
  } catch {
    /* never let the capture fail the page */
  }
}

export function report(code: string, message: string, members: Members): void {
  try {
    let msg = cut(message, MAX_MESSAGE);
    if (!msg) msg = "(пустое сообщение)";
    const sig = code + "|" + msg.slice(0, 200);
    try {
      const now = Date.now();
      const last = sent.get(sig);
      if (last !== undefined && now - last < WINDOW_MS) return;
      if (last === undefined && sent.size >= MAX_SIGNATURES) sent.clear();
      sent.set(sig, now);
    } catch {
      /* bookkeeping failed: let the entry through */
    }
    send({ type: code, code, message: msg, ts: new Date().toISOString(), meta: { source: "frontend", ...members } });
  } catch {
    /* swallowed */
  }
}

function errorText(err: unknown, fallback: unknown): string {
  if (err instanceof Error) return err.message;
  if (err && typeof err === "object") {
    const o = err as { name?: unknown; message?: unknown };
    if (o.name !== undefined || o.message !== undefined) return String(o.name ?? "") + (o.message ? ": " + String(o.message) : "");
  }
  return typeof fallback === "string" ? fallback : String(fallback ?? "");
}

function stackOf(x: unknown): string {
  try {
    return x && typeof x === "object" && "stack" in x ? String((x as { stack: unknown }).stack ?? "") : "";
  } catch {
    return "";
  }
}

function typeName(x: unknown): string {
  if (x === null) return "null";
  if (Array.isArray(x)) return "array";
  if (typeof x === "object") return (x as object).constructor?.name || "object";
  return typeof x;
}

function install(): void {
  if (typeof window === "undefined") return;
  const w = window as unknown as { __quorelDiagInstalled?: boolean };
  if (w.__quorelDiagInstalled) return;
  w.__quorelDiagInstalled = true;
  const previous = window.onerror;
  window.onerror = function (message, source, line, col, error) {
    try {
      const stack = stackOf(error);
      if (!(String(source ?? "").includes(OWN_FILE) || stack.includes(OWN_FILE))) {
        report("js_uncaught", errorText(error, message), {
          source: cut(source, MAX_SOURCE),
          line: line ?? 0,
          col: col ?? 0,
          stack: cut(stack, MAX_STACK),
        });
      }
    } catch {
      /* swallowed */
    }
    try {
      if (typeof previous === "function") return previous.call(window, message, source, line, col, error);
    } catch {
      /* swallowed */
    }
    return false;
  };
  window.addEventListener("unhandledrejection", (ev) => {
    try {
      const reason = ev.reason;
      const stack = stackOf(reason);
      if (stack.includes(OWN_FILE)) return;
      const text = reason instanceof Error ? reason.message : typeof reason === "string" ? reason : errorText(reason, reason === undefined ? "" : (() => { try { return JSON.stringify(reason); } catch { return String(reason); } })());
      report("js_unhandledrejection", text, { stack: cut(stack, MAX_STACK), reasonType: typeName(reason) });
    } catch {
      /* swallowed */
    }
  });
}

install();
