// The chat stream handle: frames of the "chat" window event delivered to the
// chat view, and the page's turn requests sent as bound calls.
import { callBound, callBoundBytes } from "./bridge";
import { onEvent } from "./bridge";
import { currentEnv } from "./api";
import { dataURLBytes } from "../core/data-url";

export type Frame = { type: string; session_id?: string; synthetic?: boolean; [k: string]: unknown };

export const FIRST_FRAME_TIMEOUT_MS = 120_000;

export interface ChatStreamHandle {
  readyState: "connecting" | "open" | "closed";
  onmessage: ((frame: Frame) => void) | null;
  onopen: (() => void) | null;
  onerror: ((err: unknown) => void) | null;
  onclose: (() => void) | null;
  send(type: string, payload: Record<string, unknown>): Promise<void>;
  close(): void;
}

export interface ChatFile {
  name: string;
  type: string;
  /** A data URL. */
  data: string;
  /** The file itself, when the page holds it. */
  file?: Blob;
}

/**
 * The files of a turn as the call's body, one after another, and their
 * records, each with its length in bytes: never base64 in JSON.
 */
function filesBody(files: ChatFile[]): { records: Array<{ name: string; type: string; size: number }>; body: Blob } {
  const parts: Blob[] = [];
  const records = files.map((f) => {
    const blob = f.file ?? new Blob([dataURLBytes(String(f.data ?? "")) as BlobPart]);
    parts.push(blob);
    return { name: String(f.name ?? ""), type: String(f.type ?? ""), size: blob.size };
  });
  return { records, body: new Blob(parts) };
}

function closedHandle(reason: string): ChatStreamHandle {
  const h: ChatStreamHandle = {
    readyState: "closed",
    onmessage: null,
    onopen: null,
    onerror: null,
    onclose: null,
    send: () => Promise.reject(new Error(reason)),
    close: () => {},
  };
  setTimeout(() => {
    h.onerror?.(new Error(reason));
    h.onclose?.();
  }, 0);
  return h;
}

export function openChatStream(): ChatStreamHandle {
  if (currentEnv() !== "desktop") return closedHandle("chat.stream: нет транспорта для режима " + currentEnv());

  // One first-frame watchdog per session with a send in flight.
  const watchdogs = new Map<string, ReturnType<typeof setTimeout>>();
  // Sessions whose send has not yet seen a frame (a failed call then yields one error).
  const silent = new Set<string>();

  const deliver = (frame: Frame) => {
    try {
      h.onmessage?.(frame);
    } catch (e) {
      console.error("[chat] frame handler failed", e);
    }
  };
  const disarm = (sid: string) => {
    const t = watchdogs.get(sid);
    if (t !== undefined) clearTimeout(t);
    watchdogs.delete(sid);
  };

  const sub = onEvent("chat", (data) => {
    if (h.readyState === "closed" || !data || typeof data !== "object") return;
    const frame = data as Frame;
    const sid = typeof frame.session_id === "string" ? frame.session_id : "";
    if (sid) {
      disarm(sid);
      silent.delete(sid);
    } else {
      for (const k of [...watchdogs.keys()]) disarm(k);
      silent.clear();
    }
    deliver(frame);
  });

  const h: ChatStreamHandle = {
    readyState: "connecting",
    onmessage: null,
    onopen: null,
    onerror: null,
    onclose: null,
    async send(type, p) {
      if (h.readyState === "closed") throw new Error("chat.stream: поток закрыт");
      const sid = String(p.session_id ?? "");
      switch (type) {
        case "chat": {
          disarm(sid);
          silent.add(sid);
          watchdogs.set(
            sid,
            setTimeout(() => {
              watchdogs.delete(sid);
              if (!silent.delete(sid)) return;
              deliver({
                type: "error",
                session_id: sid,
                error: "нет ответа от модели (молчание " + FIRST_FRAME_TIMEOUT_MS / 1000 + "с)",
                synthetic: true,
              });
            }, FIRST_FRAME_TIMEOUT_MS),
          );
          const files = Array.isArray(p.files) && p.files.length ? (p.files as ChatFile[]) : null;
          const args = [sid, p.message ?? "", p.display_mode ?? "", p.intent ?? "", p.model ?? ""];
          try {
            if (files) {
              const { records, body } = filesBody(files);
              await callBoundBytes("ChatStream", [...args, records], body);
            } else await callBound("ChatStream", [...args, null]);
          } catch (e) {
            // Failed before any event of the turn: the view still gets its one terminal frame.
            if (silent.delete(sid)) {
              disarm(sid);
              deliver({ type: "error", session_id: sid, error: String((e as Error)?.message || "unknown"), synthetic: true });
            }
          }
          return;
        }
        case "steer":
          await callBound("Steer", [sid, String(p.text ?? "")]);
          return;
        case "skip_step":
          await callBound("SkipStep", [sid, String(p.step_id ?? ""), String(p.reason ?? "")]);
          return;
        case "stop":
        case "abort":
          await callBound("KillSession", [sid]);
          return;
        case "perm_response":
          await callBound("ResolvePermission", [String(p.id ?? ""), p.approved === true, p.modified === true, String(p.text ?? "")]);
          return;
        case "question_response":
          await callBound("ResolveQuestion", [String(p.id ?? ""), String(p.text ?? ""), p.declined === true]);
          return;
        case "resume":
          await callBound("ResumeTurn", [sid]);
          return;
        default:
          throw new Error("chat.stream: неизвестный тип запроса " + type);
      }
    },
    close() {
      if (h.readyState === "closed") return;
      h.readyState = "closed";
      sub.off();
      for (const k of [...watchdogs.keys()]) disarm(k);
      silent.clear();
      h.onclose?.();
    },
  };
  sub.ready.then(
    () => {
      if (h.readyState !== "connecting") return;
      h.readyState = "open";
      h.onopen?.();
    },
    (e) => {
      if (h.readyState === "closed") return;
      h.readyState = "closed";
      sub.off();
      h.onerror?.(e);
      h.onclose?.();
    },
  );
  return h;
}
