// The shell's side of the team-chat stream: unread counts per room for the
// tab badge and the room list, and a key card (keycards.ts) whenever a
// member's key needs the user's judgement.
import { call } from "../data/api";
import { storage } from "../core/dom";
import { subscribeTeamChat } from "./stream";
import { tcShared, roomVisible } from "./shared";
import { unreadCount, type TcEvent, type Watermark } from "./format";
import { KEY_CARD_KINDS, noteRoomNames, showKeyCard } from "./keycards";

const SEEN_KEY = "quorel-tc-seen";
const REFRESH_DELAY_MS = 400;

interface Room {
  id: string;
  name?: string;
  last_seq?: number;
}

export interface UnreadHooks {
  /** The tab badge: the sum of all counts. */
  setBadge(n: number): void;
}

let seen: Record<string, number> = readSeen();
let me = "";
let timer: ReturnType<typeof setTimeout> | null = null;
let busy = false;
let again = false;
let hooks: UnreadHooks | null = null;
let started = false;

function readSeen(): Record<string, number> {
  try {
    const v = JSON.parse(storage.get(SEEN_KEY) ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, number>) : {};
  } catch {
    return {};
  }
}

/** Forgets a room deleted from this device. */
export function forgetRoomMarks(id: string): void {
  delete seen[id];
  tcShared.counts.delete(id);
  storage.set(SEEN_KEY, JSON.stringify(seen));
  redraw();
}

function redraw(): void {
  let sum = 0;
  for (const n of tcShared.counts.values()) sum += n;
  hooks?.setBadge(sum);
  tcShared.roomsChanged();
}

export function scheduleRefresh(): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(() => {
    timer = null;
    void refresh();
  }, REFRESH_DELAY_MS);
}

async function refresh(): Promise<void> {
  if (busy) {
    again = true;
    return;
  }
  busy = true;
  try {
    do {
      again = false;
      await refreshOnce();
    } while (again);
  } finally {
    busy = false;
  }
}

async function refreshOnce(): Promise<void> {
  const t0 = performance.now();
  let rooms: Room[];
  try {
    rooms = ((await call<Room[]>("teamchat.rooms")) ?? []).filter((r) => r && r.id);
  } catch {
    return;
  }
  if (!me) {
    try {
      me = (await call<{ user_id?: string }>("teamchat.me"))?.user_id ?? "";
    } catch {
      /* counted without knowing which messages are the user's own */
    }
  }
  const counts = new Map<string, number>();
  for (const r of rooms) {
    const last = Number(r.last_seq) || 0;
    if (roomVisible(r.id) && last > (seen[r.id] ?? 0)) seen[r.id] = last;
    let myRead = 0;
    try {
      const marks = (await call<Watermark[]>("teamchat.watermarks", { room_id: r.id })) ?? [];
      myRead = marks.find((m) => m.user_id === me)?.read_seq ?? 0;
    } catch {
      /* the whole gap counts */
    }
    const gapInput = { lastSeq: last, seen: seen[r.id] ?? 0, myReadSeq: myRead, me, events: null as TcEvent[] | null };
    if (unreadCount(gapInput) > 0) {
      try {
        gapInput.events = (await call<TcEvent[]>("teamchat.messages", { room_id: r.id })) ?? [];
      } catch {
        gapInput.events = null;
      }
    }
    counts.set(r.id, unreadCount(gapInput));
  }
  noteRoomNames(rooms);
  tcShared.counts.clear();
  for (const [k, v] of counts) tcShared.counts.set(k, v);
  storage.set(SEEN_KEY, JSON.stringify(seen));
  redraw();
  performance.measure("quorel-tc-unread", { start: t0, end: performance.now() });
}

/** Starts counting (once), when the plugin list shows team chat. */
export function startUnread(h: UnreadHooks): void {
  hooks = h;
  if (started) return;
  started = true;
  tcShared.scheduleRefresh = scheduleRefresh;
  tcShared.openKeyCard = showKeyCard;
  const sub = subscribeTeamChat();
  sub.onmessage = (n) => {
    if (!n.room_id) return;
    if (KEY_CARD_KINDS.has(n.kind ?? "")) {
      showKeyCard(n);
      return;
    }
    if (n.kind === "typing" || n.kind === "presence" || n.kind === "summary" || n.kind === "watermark") return;
    scheduleRefresh();
  };
  sub.onopen = () => scheduleRefresh();
  document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "visible") scheduleRefresh();
  });
  scheduleRefresh();
}
