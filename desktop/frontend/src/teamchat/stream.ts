// The one team-chat notification stream of the page ("teamchat" window
// events), handed to every subscriber: the team-chat view and the shell's
// unread counter and key cards. A failing subscriber never stops the others.
import { onEvent, onReconnect } from "../data/bridge";
import { currentEnv } from "../data/api";

export interface HubNotice {
  room_id?: string;
  kind?: string;
  user_id?: string;
  fp?: string;
  profile?: string;
  stream_id?: string;
  text?: string;
  final?: string;
  error?: string;
  done?: boolean;
}

export interface StreamHandle {
  onmessage: ((n: HubNotice) => void) | null;
  onerror: ((e: unknown) => void) | null;
  onopen: (() => void) | null;
  onclose: (() => void) | null;
  close(): void;
}

const handles = new Set<StreamHandle>();
let started = false;

/** Delivers one notice to every subscriber (also what the window event does). */
export function dispatchNotice(data: unknown): void {
  const n = data && typeof data === "object" ? (data as HubNotice) : null;
  if (!n) return;
  for (const h of [...handles]) {
    try {
      h.onmessage?.(n);
    } catch (e) {
      console.error("[teamchat] subscriber", e);
    }
  }
}

function start(): void {
  if (started || currentEnv() !== "desktop") return;
  started = true;
  const sub = onEvent("teamchat", dispatchNotice);
  sub.ready.then(
    () => {
      for (const h of [...handles]) h.onopen?.();
    },
    (e) => {
      for (const h of [...handles]) h.onerror?.(e);
    },
  );
  // Notices lost while the stream was down: everyone fetches again.
  onReconnect(() => {
    for (const h of [...handles]) h.onopen?.();
  });
}

/** A new subscriber handle on the shared stream. */
export function subscribeTeamChat(): StreamHandle {
  const h: StreamHandle = {
    onmessage: null,
    onerror: null,
    onopen: null,
    onclose: null,
    close() {
      if (handles.delete(h)) h.onclose?.();
    },
  };
  handles.add(h);
  start();
  return h;
}
