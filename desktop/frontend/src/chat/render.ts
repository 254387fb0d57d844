// Drawing the conversation: messages appended from a cursor, the live answer
// re-rendered at most every 80 ms, long histories behind a divider.
import { foldedText, userMessageView } from "./user-attached";
import { readComposed } from "../attach/kinds";
import { h, clear } from "../core/dom";
import { icon } from "../core/icons";
import { tn } from "../core/i18n";
import { pref } from "../ui/prefs";
import { closeUnclosedConstructs, liveCut, openFence, stableSplit } from "../md/markdown";
import { renderMarkdown } from "./sanitize";
import { renderToolCard, renderToolOutput, setCardStatus, setWorkState, workBlock, type WorkState } from "./cards-dom";
import { pinText, workOutcome, type Msg } from "./model";
import { drawDiagrams } from "./diagrams";
import { pieceBlocks } from "./md-pieces";
import { state } from "../core/state";
import { detectArtifact } from "./artifact-detect";
import { artifactCard } from "./artifact-card";
import { showDesignPreviews } from "./html-preview";
import { Heights, TAIL, GROW, GAP, WINDOW_ABOVE, earlierRange, jumpRange, nextRange, spacers, widen, type Range } from "./window";
import { shownName } from "../core/invisible";
import { cardClick } from "./card-copy";

export interface ListHooks {
  onSkipStep(id: string): void;
  onRestore(m: Msg): void;
  onFork(m: Msg): void;
  onKeyHint(): void;
  canRestore(m: Msg): boolean;
  /** The list's own anomalies (slow renders, a miscount): for the program's diagnostics only. */
  diagnose(code: string, message: string, meta?: Record<string, unknown>): void;
  live(m: Msg): boolean;
}

const LIVE_MS = 80;
/** The unfinished tail of a streaming answer is kept below this many characters. */
const LIVE_TAIL = 2048;
/** A streaming code block is drawn in pieces of about this many characters, ended at a line break. */
const LIVE_CODE_PIECE = 4096;
/** A piece that reaches this many characters without a line break ends anyway. */
const LIVE_CODE_LONG = 2 * LIVE_CODE_PIECE;

interface LiveCode {
  /** Where the open fence starts in the answer. */
  at: number;
  /** How much of the answer is drawn. */
  shown: number;
  /** The fence's first line has not ended yet: the box shows that line as it comes. */
  head: boolean;
  box: HTMLElement;
  piece: HTMLElement;
  pieceLen: number;
}
/** A reader who scrolls down to within this distance of the end stands at the end. */
const NEAR_BOTTOM = 100;
/**
 * A reader this close to the end stands at it, whichever way they came: a
 * nudge of a few pixels (a touchpad's, a wheel's smallest step) is no leaving.
 */
const AT_END = 16;
const HISTORY_SHOWN = 50;
/** Height of the strip at the top of the chat the pin covers (its CSS height). */
const PIN_COVER = 32;

export class MessageList {
  msgs: Msg[] = [];
  private cursor = 0;
  readonly list: HTMLElement;
  private els = new Map<number, HTMLElement>();
  /**
   * The element each drawn answer's text goes into, by the answer's element:
   * found by identity, as a tool's output inside the work block is Markdown too.
   */
  private answers = new WeakMap<HTMLElement, HTMLElement>();
  private pin: HTMLElement;
  private pinFrame = 0;
  private pinned: Msg | null = null;
  /** Index of the first drawn message. */
  private first = 0;
  /** End (exclusive) of the drawn messages; below it the bottom spacer stands for the rest. */
  private end = 0;
  private heights = new Heights();
  private top: HTMLElement;
  private bottom: HTMLElement;
  private syncFrame = 0;
  /** The window start the top spacer's height was estimated for. */
  private topFor = -1;
  /** The next full rebuild opens another list: it starts at the bottom. */
  private opening = true;
  private live = { pending: null as Msg | null, last: 0, timer: 0 as ReturnType<typeof setTimeout> | 0, key: "", rkey: "", stable: "", code: null as LiveCode | null };
  private renderTurn = { at: 0, count: 0, sum: 0, reported: false };
  private lastReport: Record<string, number> = {};
  /**
   * The reader stands at the end of the conversation. Only the reader moves
   * it: scrolling up leaves the end, scrolling down to it (or opening a
   * conversation) comes back. Text that grows below the view never does, so
   * an answer, a tool card or a footer of any size is followed to its end;
   * a distance measured after the growth would say the reader left.
   */
  private atEnd = true;
  /** The scroll position last seen or set, to tell which way the reader moved. */
  private lastTop = 0;
  /** The frame request that ends the time a click of the reader's may still change the layout. */
  private clicked = 0;

  constructor(readonly chat: HTMLElement, private hooks: ListHooks) {
    this.list = h("div", { class: "msgs" });
    this.top = h("div", { class: "list-spacer top", hidden: true, "aria-hidden": "true" });
    this.bottom = h("div", { class: "list-spacer bottom", hidden: true, "aria-hidden": "true" });
    this.pin = h("button", { class: "pin", type: "button", hidden: true, title: "Перейти к вопросу" });
    this.pin.addEventListener("click", () => this.jumpToPinned());
    // The spacers stand outside the list, so the list holds only messages and the divider.
    chat.append(this.pin, this.top, this.list, this.bottom);
    chat.addEventListener("click", (e) => this.onClick(e));
    chat.addEventListener("scroll", () => {
      this.noteScroll();
      this.scheduleSync();
      if (this.pinFrame) return;
      this.pinFrame = requestAnimationFrame(() => {
        this.pinFrame = 0;
        this.updatePin();
      });
    }, { passive: true });
    // The chat's box changes with the window and with what stands under it
    // (the composer, its bars), its text reflows with its width, and the
    // messages take their real heights a frame after they are drawn (those
    // off screen are laid out later): a reader who stood at the end stays
    // there, so the last answer's lines and buttons stay above the composer.
    // The observers run after layout and before paint, so no frame shows
    // the end out of view.
    // A change the reader made with a click (a card or the work block opened)
    // is theirs to read from its top: it is not followed, and a reader it
    // leaves short of the end no longer stands there.
    chat.addEventListener("click", (e) => {
      if (!(e.target as Element).closest?.("button, a, summary")) return;
      cancelAnimationFrame(this.clicked);
      this.clicked = requestAnimationFrame(() => (this.clicked = requestAnimationFrame(() => (this.clicked = 0))));
    }, { capture: true });
    const keep = () => {
      if (this.clicked) this.atEnd = this.atEnd && this.chat.scrollHeight - this.chat.scrollTop - this.chat.clientHeight <= AT_END;
      else if (this.atEnd) this.follow(true);
    };
    new ResizeObserver(keep).observe(chat);
    new ResizeObserver(keep).observe(this.list);
  }

  /** Reads where the reader's own scrolling left them since the position was last seen. */
  private noteScroll(): boolean {
    // A chat out of the layout (another tab shown) has no position to read.
    if (!this.chat.clientHeight) return this.atEnd;
    const top = this.chat.scrollTop;
    const gap = this.chat.scrollHeight - top - this.chat.clientHeight;
    if (gap <= AT_END) this.atEnd = true;
    else if (top < this.lastTop) this.atEnd = false;
    else if (top > this.lastTop && gap <= NEAR_BOTTOM) this.atEnd = true;
    this.lastTop = top;
    return this.atEnd;
  }

  /** The reader stands at the end of the conversation (see `atEnd`). */
  nearBottom(): boolean {
    return this.noteScroll();
  }

  /** Sets the scroll position for the reader: not a move of theirs. */
  private place(top: number): void {
    this.chat.scrollTop = top;
    this.lastTop = this.chat.scrollTop;
  }

  private follow(was: boolean): void {
    if (!was) return;
    this.place(this.chat.scrollHeight);
    this.atEnd = true;
  }

  /** Long lists are drawn as a window of messages between two spacers. */
  private windowed(): boolean {
    return this.msgs.length > WINDOW_ABOVE;
  }

  reset(msgs: Msg[]): void {
    this.opening = msgs[0]?.key !== this.msgs[0]?.key;
    this.msgs = msgs;
    this.cursor = 0;
    this.first = 0;
    this.end = 0;
    this.resetLive();
    this.render();
  }

  resetLive(): void {
    if (this.live.timer) clearTimeout(this.live.timer);
    this.live = { pending: null, last: 0, timer: 0, key: "", rkey: "", stable: "", code: null };
  }

  /** Draws what is new since the last render; a full rebuild when the cursor is 0. */
  render(): void {
    const t0 = performance.now();
    const was = this.nearBottom();
    if (this.cursor > this.msgs.length) this.cursor = this.msgs.length;
    const drawn = this.list.querySelectorAll(":scope > .msg").length;
    let full = this.cursor === 0 || (this.msgs.length > 0 && this.cursor >= this.msgs.length && drawn === 0);
    if (!full && drawn > this.msgs.length - this.first) {
      this.hooks.diagnose("render_overflow", "more message elements than messages", { drawn, msgs: this.msgs.length });
      full = true;
    }
    const win = this.windowed();
    const keptTop = this.chat.scrollTop;
    const atBottom = was || drawn === 0 || this.opening;
    this.opening = false;
    // Messages drawn again keep the height they had until they are laid
    // out, so the text around the reader does not move while they are.
    const heights = full ? this.drawnHeights() : null;
    const anchor = full && !atBottom ? this.anchorInView() : null;
    if (full) {
      clear(this.list);
      this.els.clear();
      // A long history starts with its tail; earlier messages are drawn on demand.
      const shown = win ? TAIL : this.msgs.length > HISTORY_SHOWN + 4 ? HISTORY_SHOWN : this.msgs.length;
      this.first = Math.max(0, this.msgs.length - shown);
      this.cursor = this.end = this.first;
      this.topFor = -1;
    }
    this.heights.checkFirst(this.msgs[0]?.key);
    this.list.classList.toggle("windowed", win);
    for (const el of [...this.list.children]) if (!el.classList.contains("msg") && !el.classList.contains("history-divider")) el.remove();
    if (this.end >= this.cursor) {
      // The window reaches the tail: new messages are drawn at its end.
      const frag = document.createDocumentFragment();
      for (let i = this.cursor; i < this.msgs.length; i++) frag.append(this.drawMsg(this.msgs[i]));
      this.list.append(frag);
      this.end = this.msgs.length;
    }
    this.cursor = this.msgs.length;
    if (win) this.measure();
    this.placeSpacers();
    this.placeDivider();
    this.empty();
    if (heights) this.keepHeights(heights);
    if (full && !atBottom) {
      const el = anchor && this.els.get(anchor.key);
      this.place(el?.isConnected ? this.chat.scrollTop + el.getBoundingClientRect().top - anchor!.top : keptTop);
      this.scheduleSync();
    } else this.follow(was || full);
    if (win && this.end - this.first > TAIL + GROW) this.scheduleSync();
    this.updatePin();
    void drawDiagrams(this.list);
    this.profile(performance.now() - t0);
  }

  // --- the window ----------------------------------------------------------

  /** The first message that reaches into the view, and where its top stands on screen. */
  private anchorInView(): { key: number; top: number } | null {
    const top = this.chat.getBoundingClientRect().top;
    for (const el of this.list.querySelectorAll<HTMLElement>(":scope > .msg")) {
      if (el.hidden) continue;
      const r = el.getBoundingClientRect();
      if (r.bottom > top) return { key: Number(el.dataset.key), top: r.top };
    }
    return null;
  }

  /** The heights of the drawn messages' content (what the stylesheet's estimate stands for), by message. */
  private drawnHeights(): Map<number, number> {
    const out = new Map<number, number>();
    for (const [key, el] of this.els) {
      if (!el.isConnected || el.hidden) continue;
      const s = getComputedStyle(el);
      const box = [s.paddingTop, s.paddingBottom, s.borderTopWidth, s.borderBottomWidth].reduce((sum, v) => sum + (parseFloat(v) || 0), 0);
      out.set(key, el.offsetHeight - box);
    }
    return out;
  }

  /**
   * A message drawn again stands at its last height until it is laid out:
   * one off screen is laid out only when it comes near the view, and at the
   * stylesheet's estimate it would shift everything below it.
   */
  private keepHeights(heights: Map<number, number>): void {
    for (const [key, px] of heights) {
      const el = this.els.get(key);
      if (el?.isConnected && px > 0) el.style.containIntrinsicHeight = `auto ${px}px`;
    }
  }

  /** Records the heights of the drawn messages. */
  private measure(): void {
    for (let i = this.first; i < this.end; i++) {
      const el = this.els.get(this.msgs[i].key);
      if (el?.isConnected) this.heights.set(i, el.hidden ? 0 : el.offsetHeight + GAP);
    }
  }

  /**
   * The top spacer is re-estimated only when the window's start moves (a
   * remount corrects the position then), so the text in view never shifts
   * because an estimate changed.
   */
  private placeSpacers(): void {
    const withTop = this.topFor !== this.first || !this.windowed();
    this.topFor = this.first;
    const s = this.windowed() ? spacers(this.heights, { from: this.first, to: this.end }, this.msgs.length) : { top: 0, bottom: 0 };
    for (const [el, px] of withTop ? ([[this.top, s.top], [this.bottom, s.bottom]] as const) : ([[this.bottom, s.bottom]] as const)) {
      el.hidden = px <= 0;
      el.style.height = px + "px";
    }
  }

  /** At most once per animation frame, and never under an editor inside the chat. */
  private scheduleSync(): void {
    if (this.syncFrame || !this.windowed()) return;
    this.syncFrame = requestAnimationFrame(() => {
      this.syncFrame = 0;
      const a = document.activeElement as HTMLElement | null;
      if (a && this.chat.contains(a) && (a.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(a.tagName))) return;
      this.syncWindow();
    });
  }

  /** Mounts the messages around the visible area, keeping the anchor message where it is on screen. */
  private syncWindow(): void {
    if (!this.windowed()) return;
    const n = this.msgs.length;
    this.measure();
    const view = this.chat.getBoundingClientRect();
    const vTop = view.top;
    const vBottom = view.top + this.chat.clientHeight;
    let fv = -1;
    let lv = -1;
    for (let i = this.first; i < this.end; i++) {
      const el = this.els.get(this.msgs[i].key);
      if (!el) continue;
      const r = el.getBoundingClientRect();
      if (r.bottom > vTop && r.top < vBottom && r.height > 0) {
        if (fv < 0) fv = i;
        lv = i;
      }
    }
    if (fv < 0 && this.end < n && this.chat.scrollTop + this.chat.clientHeight >= this.chat.scrollHeight - 2) {
      // The scroll bar was taken to the very end: the reader wants the last
      // messages, not those the estimated heights would put there.
      this.mount({ from: Math.max(0, n - TAIL), to: n }, n - 1);
      this.follow(true);
      return;
    }
    const estTop = this.estimatedIndexAt(vTop);
    const estBottom = this.estimatedIndexAt(vBottom);
    let want: Range;
    let anchor: number;
    if (fv >= 0) {
      want = widen(Math.min(fv, estTop), Math.max(lv, estBottom), n);
      anchor = fv;
    } else if (this.end > this.first || n === 0) {
      // Nothing drawn is visible: a jump.
      want = widen(estTop, estBottom, n);
      anchor = estTop;
    } else {
      want = { from: Math.max(0, n - TAIL), to: n };
      anchor = n - 1;
    }
    const next = nextRange({ from: this.first, to: this.end }, want, anchor);
    if (next.from !== this.first || next.to !== this.end) this.mount(next, anchor);
  }

  /** Index of the message estimated at the screen position `y`. */
  private estimatedIndexAt(y: number): number {
    const n = this.msgs.length;
    if (!this.top.hidden) {
      const t = this.top.getBoundingClientRect();
      if (y < t.top) return 0;
      if (y < t.bottom) return Math.min(this.first - 1, this.heights.indexAt(y - t.top, 0, n));
    }
    const b = this.bottom.getBoundingClientRect();
    if (!this.bottom.hidden && y >= b.top) return Math.max(this.end, this.heights.indexAt(y - b.top, this.end, n));
    for (let i = this.first; i < this.end; i++) {
      const el = this.els.get(this.msgs[i].key);
      if (el && el.getBoundingClientRect().bottom > y) return i;
    }
    return Math.max(0, this.end - 1);
  }

  /** Screen position of message `i`'s top, estimated when it is not drawn. */
  private positionOf(i: number): number {
    const el = this.els.get(this.msgs[i]?.key);
    if (el?.isConnected && i >= this.first && i < this.end) return el.getBoundingClientRect().top;
    if (i < this.first) return this.top.getBoundingClientRect().top + this.heights.span(0, i);
    return this.bottom.getBoundingClientRect().top + this.heights.span(this.end, i);
  }

  /** Replaces the drawn messages by those of `r`; message `anchor` stays where it was on screen. */
  private mount(r: Range, anchor: number): void {
    const before = this.positionOf(anchor);
    const old = { from: this.first, to: this.end };
    for (let i = old.from; i < old.to; i++) {
      if (i >= r.from && i < r.to) continue;
      const key = this.msgs[i].key;
      this.els.get(key)?.remove();
      this.els.delete(key);
    }
    const overlap = r.from < old.to && r.to > old.from;
    const draw = (from: number, to: number): DocumentFragment => {
      const frag = document.createDocumentFragment();
      for (let i = from; i < to; i++) frag.append(this.drawMsg(this.msgs[i]));
      return frag;
    };
    if (overlap) {
      if (r.from < old.from) this.els.get(this.msgs[old.from].key)!.before(draw(r.from, old.from));
      if (r.to > old.to) this.list.append(draw(old.to, r.to));
    } else this.list.append(draw(r.from, r.to));
    this.first = r.from;
    this.end = r.to;
    this.measure();
    this.placeSpacers();
    this.placeDivider();
    // Only a real correction is applied: setting the position would stop a smooth scroll.
    const shift = this.positionOf(anchor) - before;
    if (Math.abs(shift) >= 0.5) this.place(this.chat.scrollTop + shift);
    // Estimated heights may leave a spacer in view: the next frame mounts what it hides.
    this.scheduleSync();
    this.updatePin();
    void drawDiagrams(this.list);
  }

  /**
   * Names the question the reader is under (the last user message whose middle
   * is above the middle of the view), but only once it has left the view: a
   * question still on screen needs no second copy above it.
   */
  private updatePin(): void {
    const view = this.chat.getBoundingClientRect();
    const mid = view.top + this.chat.clientHeight / 2;
    let found: Msg | null = null;
    let inView = false;
    for (const el of this.list.querySelectorAll<HTMLElement>(":scope > .msg.user")) {
      const r = el.getBoundingClientRect();
      if (r.height && r.top + r.height / 2 < mid) {
        const m = this.msgs.find((x) => String(x.key) === el.dataset.key);
        if (m) {
          found = m;
          // Seen when some of it shows below the strip the pin would cover.
          inView = r.bottom > view.top + PIN_COVER;
        }
      } else if (r.height) break;
    }
    if (!found) for (let i = this.first - 1; i >= 0 && !found; i--) if (this.msgs[i].role === "user") found = this.msgs[i];
    this.pinned = found;
    this.pin.hidden = !found || inView;
    if (found) {
      // The question the user wrote; a message of files alone is named by them.
      const { text, parts } = readComposed(found.content);
      this.pin.textContent = pinText(text.trim() ? text : parts.map((p) => p.name).join(", "));
    }
  }

  private jumpToPinned(): void {
    const m = this.pinned;
    if (!m) return;
    const i = this.msgs.indexOf(m);
    if (i < 0) return;
    if (this.windowed() && (i < this.first || i >= this.end)) this.mount(jumpRange(i, this.msgs.length), i);
    else while (i < this.first) this.showEarlier();
    this.elementOf(m)?.scrollIntoView({ behavior: "smooth", block: "start" });
  }

  private empty(): void {
    const e = this.chat.querySelector<HTMLElement>(".chat-empty");
    if (e) e.hidden = this.msgs.length > 0;
  }

  private placeDivider(): void {
    let div = this.list.querySelector<HTMLElement>(":scope > .history-divider");
    if (this.first <= 0) {
      div?.remove();
      return;
    }
    if (!div) {
      div = h("button", { class: "history-divider", type: "button" });
      div.addEventListener("click", () => this.showEarlier());
    }
    div.textContent = tn("history.earlier", this.first);
    this.list.prepend(div);
  }

  /** Draws up to 50 earlier messages above, keeping the text under the reader's eyes. */
  showEarlier(): void {
    if (this.first <= 0) return;
    if (this.windowed()) {
      const anchor = this.first;
      this.mount(earlierRange({ from: this.first, to: this.end }), anchor);
      return;
    }
    const from = Math.max(0, this.first - HISTORY_SHOWN);
    const anchor = this.list.querySelector<HTMLElement>(":scope > .msg");
    const before = anchor ? anchor.getBoundingClientRect().top : 0;
    const frag = document.createDocumentFragment();
    for (let i = from; i < this.first; i++) frag.append(this.drawMsg(this.msgs[i]));
    this.first = from;
    if (anchor) anchor.before(frag);
    else this.list.append(frag);
    this.placeDivider();
    if (anchor) this.place(this.chat.scrollTop + anchor.getBoundingClientRect().top - before);
  }

  private profile(ms: number): void {
    const now = Date.now();
    if (ms >= 120) this.report("render_slow", "render took " + Math.round(ms) + " ms", { ms, len: this.msgs.length });
    if (now - this.renderTurn.at > 2000) this.renderTurn = { at: now, count: 0, sum: 0, reported: false };
    this.renderTurn.at = now;
    this.renderTurn.count++;
    this.renderTurn.sum += ms;
    if (this.renderTurn.count >= 2 && this.renderTurn.sum >= 400 && !this.renderTurn.reported) {
      this.renderTurn.reported = true;
      this.report("render_turn_slow", "renders of one turn took " + Math.round(this.renderTurn.sum) + " ms", { ms: this.renderTurn.sum });
    }
  }

  private report(code: string, msg: string, meta: Record<string, unknown>): void {
    const now = Date.now();
    if (now - (this.lastReport[code] ?? 0) < 10_000) return;
    this.lastReport[code] = now;
    this.hooks.diagnose(code, msg, meta);
  }

  /** The drawn element of an answer's text, when the answer is drawn. */
  answerOf(m: Msg): HTMLElement | undefined {
    const el = this.elementOf(m);
    return el && this.answers.get(el);
  }

  elementOf(m: Msg): HTMLElement | undefined {
    const el = this.els.get(m.key);
    return el && el.isConnected ? el : undefined;
  }

  /** Replaces one message's element (a full render when it is missing). */
  redraw(m: Msg): void {
    const el = this.elementOf(m);
    if (!el) {
      const i = this.msgs.indexOf(m);
      if (i >= this.first && (i < this.end || this.end >= this.cursor)) this.render();
      return;
    }
    const was = this.nearBottom();
    const fresh = this.drawMsg(m);
    fresh.hidden = el.hidden;
    el.replaceWith(fresh);
    this.follow(was);
    if (m.done) void drawDiagrams(fresh);
  }

  remove(m: Msg): void {
    const i = this.msgs.indexOf(m);
    if (i < 0) return;
    this.msgs.splice(i, 1);
    this.elementOf(m)?.remove();
    this.els.delete(m.key);
    if (i < this.cursor) this.cursor--;
    if (i < this.first) this.first--;
    if (i < this.end) this.end--;
    this.heights.removeAt(i);
    if (i === 0) this.heights.checkFirst(this.msgs[0]?.key);
    this.placeSpacers();
    this.placeDivider();
    this.empty();
  }

  push(m: Msg): void {
    this.msgs.push(m);
    this.render();
  }

  private drawMsg(m: Msg): HTMLElement {
    let el: HTMLElement;
    if (m.role === "user") el = this.drawUser(m);
    else if (m.role === "thinking") el = h("div", { class: "msg thinking-msg" }, h("div", { class: "thinking" }, h("span", { class: "orb" }), h("span", { class: "t", text: "Думаю…" }), m.notice ? h("span", { class: "muted small", text: "· " + m.notice }) : null));
    else el = this.drawAssistant(m);
    el.dataset.key = String(m.key);
    this.els.set(m.key, el);
    return el;
  }

  private drawUser(m: Msg): HTMLElement {
    const el = h("div", { class: "msg user" });
    // The files' parts under their own headings; the bubble holds the user's words.
    const { text, attached } = userMessageView(m.content);
    if (text.trim() || !attached) el.append(...foldedText(text, "bubble"));
    if (attached) el.append(attached);
    if (m.files?.length) el.append(h("div", { class: "attach-list" }, ...m.files.map((f) => h("span", { class: "attach", text: shownName(f.name) }))));
    if (this.hooks.canRestore(m)) {
      const b = h("button", { class: "icon-btn small restore-btn", type: "button", title: "Вернуться к этому сообщению (вместе с файлами)", "aria-label": "Вернуться к этому сообщению" }, icon("restore"));
      b.addEventListener("click", () => this.hooks.onRestore(m));
      el.append(h("div", { class: "msg-foot" }, b));
    }
    return el;
  }

  private drawAssistant(m: Msg): HTMLElement {
    const el = h("div", { class: "msg assistant" + (m.stopped ? " stopped" : "") });
    const body = h("div", { class: "body" });
    const live = this.hooks.live(m);
    if (m.reasoning || m.toolCalls?.length || m.steers?.length || m.stopped || live) {
      const state = m.stopped ? "stopped" : m.done || !live ? workOutcome(m) : "running";
      const block = workBlock(state, state === "running");
      const reasoning = block.querySelector<HTMLElement>(".reasoning")!;
      reasoning.hidden = !m.reasoning;
      reasoning.textContent = m.reasoning ?? "";
      const wb = block.querySelector<HTMLElement>(".work-body")!;
      for (const call of m.toolCalls ?? []) {
        wb.append(renderToolCard(call, m.toolStatus?.[call.id] ?? (m.done ? "done" : "running"), live ? this.hooks.onSkipStep : undefined));
        const out = m.outputs?.[call.id];
        if (out) {
          const o = renderToolOutput(call.id, out);
          if (o) wb.append(o);
        }
      }
      for (const s of m.steers ?? []) wb.append(h("div", { class: "steer-line" + (s.missed ? " missed" : ""), text: (s.missed ? "Не успело: " : "Уточнение со следующего шага: ") + s.text }));
      // A plain answer has no work to show: the block appears with the first step or thought.
      if (!m.reasoning && !m.toolCalls?.length && !m.steers?.length && !m.stopped) block.hidden = true;
      body.append(block);
    }
    if (m.truncated) body.append(h("div", { class: "notice-line", text: "Ответ восстановлен без начала." }));
    const md = h("div", { class: "md answer" });
    this.answers.set(el, md);
    const creative = state.displayMode === "creative" && !!m.done;
    const artifact = creative && m.content ? detectArtifact(m.content) : null;
    if (artifact) body.append(artifactCard(m.key, artifact));
    if (m.content) {
      md.innerHTML = renderMarkdown(artifact ? artifact.body : m.content.replace(/^\n+/, ""));
      pieceBlocks(md);
    }
    if (creative) showDesignPreviews(md);
    body.append(md);
    if (m.error) {
      const err = h("div", { class: "err-box", text: m.error });
      if (m.errorDetail) err.append(h("div", { class: "err-detail", text: "Технические подробности: " + m.errorDetail }));
      if (m.errorHint) err.append(h("div", null, h("button", { class: "btn small", type: "button", text: "Настроить ключ", onclick: () => this.hooks.onKeyHint() })));
      body.append(err);
    }
    el.append(body);
    if (m.done) el.append(this.footer(m));
    return el;
  }

  private footer(m: Msg): HTMLElement {
    const foot = h("div", { class: "msg-foot" });
    const bits: string[] = [];
    if (m.usage && pref("quorel-show-tokens", true)) bits.push("↑" + (m.usage.input_tokens ?? 0) + " ↓" + (m.usage.output_tokens ?? 0));
    if (m.elapsedMs && pref("quorel-show-timing", true)) bits.push((m.elapsedMs / 1000).toFixed(1) + " с");
    if (m.cost && pref("quorel-show-cost", true)) bits.push("$" + m.cost.toFixed(4));
    bits.forEach((b, i) => {
      if (i) foot.append(h("span", { class: "sep", text: "·" }));
      foot.append(h("span", { text: b }));
    });
    foot.append(h("span", { class: "grow" }));
    const copy = h("button", { class: "icon-btn", type: "button", title: "Копировать ответ", "aria-label": "Копировать ответ" }, icon("copy"));
    copy.addEventListener("click", () => void navigator.clipboard?.writeText(m.content).catch(() => {}));
    foot.append(copy);
    if (m.srcIndex !== undefined) {
      const fork = h("button", { class: "icon-btn fork-btn", type: "button", title: "Ответвить новую сессию отсюда", "aria-label": "Ответвить сессию" }, icon("fork"));
      fork.addEventListener("click", () => this.hooks.onFork(m));
      foot.append(fork);
    }
    return foot;
  }

  // --- live path -------------------------------------------------------

  /** Schedules a live frame for the streaming entry: leading and trailing, 80 ms apart. */
  scheduleLive(m: Msg): void {
    this.live.pending = m;
    if (this.live.timer) return;
    const since = performance.now() - this.live.last;
    if (since >= LIVE_MS) this.applyLive();
    else this.live.timer = setTimeout(() => this.applyLive(), LIVE_MS - since);
  }

  flushLive(): void {
    if (this.live.timer) clearTimeout(this.live.timer);
    this.live.timer = 0;
    if (this.live.pending) this.applyLive();
  }

  private applyLive(): void {
    const t0 = performance.now();
    try {
      this.applyLiveFrame();
    } finally {
      performance.measure("quorel-live-frame", { start: t0, end: performance.now() });
    }
  }

  private applyLiveFrame(): void {
    this.live.timer = 0;
    const m = this.live.pending;
    this.live.pending = null;
    if (!m) return;
    this.live.last = performance.now();
    const el = this.elementOf(m);
    if (!el) {
      this.render();
      return;
    }
    const was = this.nearBottom();
    const text = m.content.replace(/^\n+/, "");
    if (text !== this.live.key) {
      this.live.key = text;
      const md = this.answers.get(el);
      if (md) {
        const t1 = performance.now();
        this.renderLiveMarkdown(md, m, text);
        performance.measure("quorel-live-markdown", { start: t1, end: performance.now() });
      }
    }
    const r = m.reasoning ?? "";
    if (r !== this.live.rkey) {
      const prevR = this.live.rkey;
      this.live.rkey = r;
      const re = el.querySelector<HTMLElement>(".reasoning");
      if (re) {
        re.hidden = !r;
        if (r) (re.closest(".work") as HTMLElement).hidden = false;
        // Streaming reasoning only grows: the new text is appended, not the whole set again.
        if (prevR && r.startsWith(prevR) && re.textContent === prevR) re.append(r.slice(prevR.length));
        else re.textContent = r;
        re.scrollTop = re.scrollHeight;
      }
    }
    this.follow(was);
  }

  /**
   * The streaming answer is drawn as finished blocks plus a tail: blocks that
   * ended at a blank line outside a code fence are rendered once and kept;
   * only the tail is rendered again on each frame, and the tail is kept short
   * (a long text without blank lines is moved to the finished part at a line
   * break, a long open code block is appended as plain text), so a frame
   * costs the same at the end of a long answer as at its start. The final
   * rendering of the answer is always the whole text. Each kept piece is a
   * box of its own that the browser skips while it is off screen, so the
   * layout after a frame does not grow with the answer.
   */
  private renderLiveMarkdown(md: HTMLElement, m: Msg, text: string): void {
    let stable = md.querySelector<HTMLElement>(":scope > .md-stable");
    let tail = md.querySelector<HTMLElement>(":scope > .md-tail");
    const prev = this.live.stable;
    if (!stable || !tail || md.dataset.live !== String(m.key) || !text.startsWith(prev)) {
      md.replaceChildren((stable = h("div", { class: "md-stable" })), (tail = h("div", { class: "md-tail" })));
      md.dataset.live = String(m.key);
      this.live.stable = "";
      this.live.code = null;
    }
    // An open code block that goes on: only its new text is drawn, and the
    // answer before it is not looked at again.
    const code = this.live.code;
    if (code && code.at === this.live.stable.length && text.length > code.shown && text.indexOf("```", Math.max(code.at + 3, code.shown - 2)) < 0) {
      this.liveCode(tail, text);
      return;
    }
    const keep = (to: number) => {
      if (to <= this.live.stable.length) return;
      const piece = h("div", { class: "md-piece" });
      piece.innerHTML = renderMarkdown(text.slice(this.live.stable.length, to));
      stable!.append(piece);
      this.live.stable = text.slice(0, to);
    };
    keep(stableSplit(text, this.live.stable.length));
    let rest = text.slice(this.live.stable.length);
    if (rest.length > LIVE_TAIL) {
      const fence = openFence(rest);
      if (fence < 0) keep(this.live.stable.length + liveCut(rest));
      else {
        keep(this.live.stable.length + fence);
        if (text.length - this.live.stable.length > LIVE_TAIL) {
          this.liveCode(tail, text);
          return;
        }
      }
      rest = text.slice(this.live.stable.length);
    }
    this.live.code = null;
    tail.innerHTML = rest ? renderMarkdown(closeUnclosedConstructs(rest)) : "";
  }

  /**
   * Appends what is new of the open code block at the start of the tail.
   * Until the fence's first line ends, the box shows that line; when it
   * ends, the box starts again with the code after it.
   */
  private liveCode(tail: HTMLElement, text: string): void {
    const at = this.live.stable.length;
    let c = this.live.code;
    if (c && (c.at !== at || (c.head && text.indexOf("\n", c.shown) >= 0))) c = null;
    if (!c) {
      const nl = text.indexOf("\n", at);
      const piece = h("div");
      const box = h("div", { class: "live-code" }, piece);
      tail.replaceChildren(box);
      c = this.live.code = { at, shown: nl < 0 ? at + 3 : nl + 1, head: nl < 0, box, piece, pieceLen: 0 };
    }
    let add = text.slice(c.shown);
    c.shown = text.length;
    while (add) {
      // A piece holds at least LIVE_CODE_PIECE characters and ends at the
      // next line break (dropped: the next piece is a block of its own), or
      // at LIVE_CODE_LONG, so a frame lays out one bounded piece.
      const from = LIVE_CODE_PIECE - c.pieceLen;
      const nl = from < add.length ? add.indexOf("\n", Math.max(0, from)) : -1;
      const room = LIVE_CODE_LONG - c.pieceLen;
      const take = nl >= 0 && nl <= room ? nl : Math.min(add.length, room);
      if (take) c.piece.append(add.slice(0, take));
      c.pieceLen += take;
      if (take === add.length && c.pieceLen < LIVE_CODE_LONG) break;
      add = add.slice(take === nl ? take + 1 : take);
      c.piece = h("div");
      c.pieceLen = 0;
      c.box.append(c.piece);
    }
  }

  // --- work block updates ------------------------------------------------

  workOf(m: Msg): HTMLElement | null {
    const el = this.elementOf(m);
    const wb = el?.querySelector<HTMLElement>(".work");
    if (wb) wb.hidden = false;
    return wb ?? null;
  }

  addCard(m: Msg, call: { id: string; function: { name: string; arguments: string } }, status: string): void {
    const wb = this.workOf(m);
    if (!wb) {
      this.redraw(m);
      return;
    }
    if (wb.querySelector(`.tool-card[data-id="${CSS.escape(call.id)}"]`)) return;
    const was = this.nearBottom();
    wb.querySelector(".work-body")!.append(renderToolCard(call, status, this.hooks.onSkipStep));
    this.follow(was);
  }

  cardStatus(m: Msg, id: string, status: string): void {
    const card = this.elementOf(m)?.querySelector<HTMLElement>(`.tool-card[data-id="${CSS.escape(id)}"]`);
    if (card) setCardStatus(card, status, this.hooks.onSkipStep);
  }

  setOutput(m: Msg, id: string, output: string): void {
    const el = this.elementOf(m);
    const card = el?.querySelector<HTMLElement>(`.tool-card[data-id="${CSS.escape(id)}"]`);
    if (!card) return;
    el!.querySelector(`.tool-output[data-for="${CSS.escape(id)}"]`)?.remove();
    const o = renderToolOutput(id, output);
    if (o) card.after(o);
  }

  addSteerLine(m: Msg, text: string, missed: boolean): void {
    const wb = this.workOf(m);
    if (!wb) return this.redraw(m);
    wb.querySelector(".work-body")!.append(h("div", { class: "steer-line" + (missed ? " missed" : ""), text: (missed ? "Не успело: " : "Уточнение со следующего шага: ") + text }));
  }

  setWork(m: Msg, state: WorkState): void {
    const wb = this.workOf(m);
    if (wb) setWorkState(wb, state);
  }

  collapseFinished(): void {
    for (const wb of this.list.querySelectorAll<HTMLElement>(".work")) if (wb.dataset.state !== "running") setWorkState(wb, wb.dataset.state as WorkState);
  }

  // --- footnotes and card buttons from the rendered Markdown ------------------------
  // Data attributes and the cards' classes are the renderer's own: the
  // sanitiser takes them from any markup of the text (chat/sanitize.ts).

  private onClick(e: Event): void {
    const note = (e.target as HTMLElement).closest<HTMLElement>("a[data-note-ref], a[data-note-back]");
    if (note) {
      // Footnotes and their references are found within their own answer.
      e.preventDefault();
      const md = note.closest(".md");
      const ref = note.dataset.noteRef;
      const to = ref ? md?.querySelector(`a.fn-back[data-note-back="${CSS.escape(ref)}"]`)?.closest("li") : md?.querySelector(`sup.fn-ref[data-note="${CSS.escape(note.dataset.noteBack ?? "")}"]`);
      to?.scrollIntoView({ behavior: "smooth", block: "center" });
      return;
    }
    cardClick(e);
  }
}
