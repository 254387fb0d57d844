// Arithmetic of the message window: which messages of a long history are
// mounted, and how tall the spacers standing for the others are. No DOM here.

export const WINDOW_ABOVE = 80; // the window is used for lists longer than this
export const TAIL = 30; // mounted from the end at a rebuild
export const BUFFER = 10; // mounted around the visible messages
export const GROW = 8; // appended beyond the tail before the window is cut
export const MAX_MOUNTED = 140;
export const GAP = 6; // the list's gap between messages
export const DEFAULT_HEIGHT = 96; // estimate before anything was measured
export const EARLIER_STEP = 50; // the divider mounts this many more
export const JUMP_BEFORE = 5; // a jump mounts from this many before its target

/** Half-open range of message indices [from, to). */
export interface Range {
  from: number;
  to: number;
}

/** Measured heights (element height plus the gap) by message index. */
export class Heights {
  private byIndex = new Map<number, number>();
  private sum = 0;
  private count = 0;
  private firstKey: unknown = undefined;

  /** Forgets every measurement when the list's first message is another one. */
  checkFirst(key: unknown): void {
    if (key === this.firstKey) return;
    this.firstKey = key;
    this.byIndex.clear();
    this.sum = 0;
    this.count = 0;
  }

  set(i: number, h: number): void {
    const old = this.byIndex.get(i);
    if (old !== undefined) {
      this.sum -= old;
      this.count--;
    }
    this.byIndex.set(i, h);
    this.sum += h;
    this.count++;
  }

  /** Mean of the measurements; DEFAULT_HEIGHT before any. */
  estimate(): number {
    return this.count ? this.sum / this.count : DEFAULT_HEIGHT;
  }

  of(i: number): number {
    return this.byIndex.get(i) ?? this.estimate();
  }

  /** Height of the messages in [from, to), gaps included. */
  span(from: number, to: number): number {
    let total = 0;
    const est = this.estimate();
    for (let i = from; i < to; i++) total += this.byIndex.get(i) ?? est;
    return total;
  }

  /** Index of the message covering `offset` pixels below the top of message `from`. */
  indexAt(offset: number, from: number, n: number): number {
    let y = 0;
    for (let i = from; i < n; i++) {
      y += this.of(i);
      if (y > offset) return i;
    }
    return Math.max(from, n - 1);
  }

  /** Message `i` left the list: later measurements move one index up. */
  removeAt(i: number): void {
    const next = new Map<number, number>();
    this.sum = 0;
    for (const [k, v] of this.byIndex) {
      if (k === i) continue;
      next.set(k > i ? k - 1 : k, v);
      this.sum += v;
    }
    this.byIndex = next;
    this.count = next.size;
  }
}

/** Widens [first, last] (inclusive) by `by` on each side, within [0, n). */
export function widen(first: number, last: number, n: number, by = BUFFER): Range {
  return { from: Math.max(0, first - by), to: Math.min(n, last + 1 + by) };
}

/** Cuts a range longer than `max` from both sides so that it still holds `anchor`. */
export function cutAround(r: Range, anchor: number, max = MAX_MOUNTED): Range {
  if (r.to - r.from <= max) return r;
  const a = Math.min(Math.max(anchor, r.from), r.to - 1);
  let from = a - Math.floor((max - 1) / 2);
  from = Math.max(r.from, Math.min(from, r.to - max));
  return { from, to: from + max };
}

/**
 * The range to mount next, given the mounted one and the one the view needs:
 * the mounted range stays while it holds what is needed; a needed range next
 * to it or overlapping it is added to it; a distant one (a jump) replaces it.
 * The result is cut to MAX_MOUNTED around the anchor.
 */
export function nextRange(mounted: Range, want: Range, anchor: number): Range {
  const empty = mounted.to <= mounted.from;
  if (!empty && mounted.from <= want.from && mounted.to >= want.to && mounted.to - mounted.from <= MAX_MOUNTED) return mounted;
  const joined = !empty && want.from <= mounted.to && want.to >= mounted.from;
  const r = joined ? { from: Math.min(mounted.from, want.from), to: Math.max(mounted.to, want.to) } : want;
  return cutAround(r, anchor);
}

/** Heights of the spacers standing for the messages before and after `r`. */
export function spacers(h: Heights, r: Range, n: number): { top: number; bottom: number } {
  return { top: h.span(0, r.from), bottom: h.span(r.to, n) };
}

/** The range mounted for a jump to message `i`. */
export function jumpRange(i: number, n: number, size = TAIL): Range {
  const from = Math.max(0, Math.min(i - JUMP_BEFORE, n - size));
  return { from, to: Math.min(n, from + size) };
}

/** The range after the divider's click: up to EARLIER_STEP more above, within MAX_MOUNTED. */
export function earlierRange(r: Range): Range {
  const from = Math.max(0, r.from - EARLIER_STEP);
  return { from, to: Math.min(r.to, from + MAX_MOUNTED) };
}
