// Where the reader was in each session's conversation, kept in the page's
// session storage so that switching sessions or reloading the page returns
// there. At most 50 sessions are remembered, the least recently used dropped.

const KEY = "quorel-chat-scroll";
const MAX = 50;

export interface Place {
  top: number;
  bottom: boolean;
}

function load(): Record<string, Place> {
  try {
    const v = JSON.parse(sessionStorage.getItem(KEY) ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? v : {};
  } catch {
    return {};
  }
}

export function rememberPlace(sid: string, place: Place): void {
  if (!sid) return;
  const all = load();
  delete all[sid];
  all[sid] = place;
  const ids = Object.keys(all);
  for (const id of ids.slice(0, Math.max(0, ids.length - MAX))) delete all[id];
  try {
    sessionStorage.setItem(KEY, JSON.stringify(all));
  } catch {
    // Storage full or switched off: the place is a convenience only.
  }
}

export function placeOf(sid: string): Place | null {
  const p = load()[sid];
  return p && typeof p.top === "number" && Number.isFinite(p.top) ? { top: p.top, bottom: !!p.bottom } : null;
}
