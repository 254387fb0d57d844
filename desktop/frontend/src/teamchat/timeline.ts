// The open room's timeline: its messages grouped by day and author, the
// messages still being sent, the assistant's drafts, read marks and delivery
// status, and what can be done with a message (its menu, reactions, editing,
// deleting, retrying, downloading a file).
import { call } from "../data/api";
import { h, clear, closeOnOutside, placeChildren, storage } from "../core/dom";
import { icon } from "../core/icons";
import { shownName } from "../core/invisible";
import { confirmDialog, toast } from "../ui/dialogs";
import { roomVisible } from "./shared";
import { openDecision } from "./keycards";
import { formDialog } from "./dialogs";
import { openFullText } from "./fulltext";
import { FIELD_CHARS } from "./longtext";
import { errText, type RoomState } from "./room";
import {
  REACTIONS,
  PREVIEW_TYPES,
  SENDING_AFTER_MS,
  authorsAfter,
  dayLabel,
  deletedVisible,
  foldTimeline,
  foldedText,
  formatSize,
  mentionPieces,
  presenceOf,
  readToReport,
  safeFileName,
  sendingShown,
  statusOf,
  timeLabel,
  type Folded,
  type StatusView,
  type TcEvent,
  type Watermark,
} from "./format";

const SHOW_DELETED_KEY = "quorel.tc.showDeleted";
export const FILE_PIECE = 1 << 20;

export interface Draft {
  id: string;
  room_id: string;
  text: string;
  created_at?: number;
}

/** A message the user sent that the timeline does not have yet. */
export interface Sending {
  room: string;
  text: string;
  at: number;
  failed: boolean;
  /** Why the program refused it. */
  reason?: string;
  /** The program has it: the next fetch shows it as the room's own entry. */
  sent: boolean;
}

export interface TimelineHooks {
  /** Members whose messages came since the last fetch (they stopped typing them). */
  wrote(users: ReadonlySet<string>): void;
  newRoom(): void;
  joinByCode(): void;
  /** A refused message was taken back: its text goes back to the field. */
  giveBack(text: string): void;
}

/** «Показать полностью» under a folded message: the whole text in a block of its own. */
function foldButton(text: string): HTMLElement {
  return h("button", { class: "btn link tc-fold", type: "button", text: "Показать полностью", onclick: () => openFullText(text) });
}

/** Whether the listing carried only the head of the event's body. */
function headOnly(ev: TcEvent): boolean {
  return typeof ev.body_size === "number";
}

/** A message's text as the timeline shows it: folded when long. */
function textBlock(text: string): HTMLElement[] {
  const { shown, folded } = foldedText(text);
  const el = h("div", { class: "tc-text", text: shown });
  return folded ? [el, foldButton(text)] : [el];
}

export class Timeline {
  readonly el: HTMLElement;
  showDeleted = storage.get(SHOW_DELETED_KEY) === "1";
  private marks = new Map<string, Watermark>();
  private lastKey = "";
  /** The timeline's rows by key, with the inputs each was drawn from. */
  private rows = new Map<string, { node: HTMLElement; inputs: string }>();
  /** What a message row's menu acts on, by row. */
  private menuOf = new WeakMap<Element, { f: Folded; mine: boolean; bubble: HTMLElement }>();
  private lastReported = 0;
  private events: TcEvent[] = [];
  /** The highest sequence number of the open room's last fetch; null before its first. */
  private seenSeq: number | null = null;
  private drafts: Draft[] = [];
  private loadFailed = false;
  private optimistic: Sending[] = [];
  private sendingTimer: ReturnType<typeof setTimeout> | null = null;
  private download: { abort: AbortController } | null = null;
  private fetchSeq = 0;

  constructor(
    private readonly s: RoomState,
    private readonly hooks: TimelineHooks,
  ) {
    this.el = h("div", { class: "tc-timeline", role: "log", "aria-live": "polite" });
    this.listenRows();
  }

  /** A room is being opened; `changed` when it is not the one shown. */
  open(changed: boolean): void {
    this.lastReported = 0;
    if (!changed) return;
    this.seenSeq = null;
    this.events = [];
    this.drafts = [];
    this.lastKey = "";
    clear(this.el);
  }

  /** No room is open any more. */
  close(): void {
    this.events = [];
  }

  setShowDeleted(on: boolean): void {
    this.showDeleted = on;
    storage.set(SHOW_DELETED_KEY, on ? "1" : "0");
    this.draw(true);
  }

  /** Shows `text` as being sent until the timeline has it; the caller marks it sent or failed. */
  addSending(room: string, text: string): Sending {
    const entry = { room, text, at: Date.now(), failed: false, sent: false };
    this.optimistic.push(entry);
    return entry;
  }

  drawEmpty(): void {
    clear(this.el);
    this.el.append(
      h(
        "div",
        { class: "empty-state tc-noroom" },
        h("div", { class: "empty-icon" }, icon("chat", "ic big")),
        h("h2", { text: "Начните с комнаты" }),
        h("p", { class: "muted", text: "Создайте комнату и пригласите коллег или войдите по коду приглашения." }),
        h("div", { class: "dialog-actions" }, h("button", { class: "btn ghost", type: "button", text: "Войти по коду", onclick: () => void this.hooks.joinByCode() }), h("button", { class: "btn primary", type: "button", text: "Новая комната", onclick: () => void this.hooks.newRoom() })),
      ),
    );
  }

  async loadMarks(): Promise<void> {
    const room = this.s.roomId;
    if (!room) return;
    try {
      const list = (await call<Watermark[]>("teamchat.watermarks", { room_id: room })) ?? [];
      if (room !== this.s.roomId) return;
      this.marks.clear();
      for (const m of list) this.marks.set(m.user_id, m);
      this.draw(false);
    } catch {
      /* keep the old marks */
    }
  }

  async loadDrafts(): Promise<void> {
    try {
      const all = (await call<Draft[]>("teamchat.drafts")) ?? [];
      const mine = all.filter((d) => d.room_id === this.s.roomId);
      if (JSON.stringify(mine) !== JSON.stringify(this.drafts)) {
        this.drafts = mine;
        this.draw(true);
      }
    } catch {
      /* drafts stay as they were */
    }
  }

  async load(force: boolean): Promise<void> {
    const room = this.s.roomId;
    if (!room) return;
    const seq = ++this.fetchSeq;
    try {
      const list = (await call<TcEvent[]>("teamchat.messages", { room_id: room })) ?? [];
      if (room !== this.s.roomId || seq !== this.fetchSeq) return;
      const seen = this.seenSeq;
      this.events = Array.isArray(list) ? list : [];
      this.seenSeq = this.events.reduce((top, e) => Math.max(top, e.seq || 0), 0);
      // A member whose message came is no longer typing it (the room's first
      // fetch shows what was written before anyone was seen typing).
      if (seen !== null) this.hooks.wrote(authorsAfter(this.events, seen));
      this.loadFailed = false;
      // The real entries replace the optimistic ones that went through; those
      // still waiting their turn stay.
      this.optimistic = this.optimistic.filter((o) => o.failed || !o.sent);
    } catch {
      if (room !== this.s.roomId) return;
      this.loadFailed = true;
    }
    this.draw(force);
    void this.reportRead();
  }

  async reportRead(): Promise<void> {
    const room = this.s.roomId;
    const top = readToReport(this.events, this.lastReported, this.s.me.read_receipts, roomVisible(room));
    if (!top) return;
    this.lastReported = top;
    try {
      await call("teamchat.read", { room_id: room, seq: top });
    } catch {
      /* ignored: the next look reports again */
    }
  }

  private key(folded: Folded[], now: number): string {
    const parts: unknown[] = [this.s.roomId, [...this.s.names], [...this.marks.values()], this.s.me.read_receipts, this.showDeleted, this.loadFailed, this.drafts.map((d) => d.id), this.sendingHere().map((o) => [o.text.length, o.at, o.failed, o.reason, now - o.at >= SENDING_AFTER_MS])];
    for (const f of folded) parts.push([f.ev.id, f.ev.seq, f.ev.status, f.ev.path, f.ev.key_state, sendingShown(f.ev, now), f.text, f.edited, f.deleted && deletedVisible(f, now, this.showDeleted), [...f.reactions]]);
    return JSON.stringify(parts);
  }

  draw(force: boolean): void {
    if (!this.s.roomId) return;
    const t0 = performance.now();
    const now = Date.now();
    const folded = foldTimeline(this.events);
    const key = this.key(folded, now);
    if (!force && key === this.lastKey) return;
    this.lastKey = key;
    const stick = this.el.scrollHeight - this.el.scrollTop - this.el.clientHeight < 40;
    // Rows are kept by key with what they were drawn from; only those whose
    // inputs changed are built again, the rest stay in place untouched.
    const old = this.rows;
    this.rows = new Map();
    const want: HTMLElement[] = [];
    const keep = (rowKey: string, inputs: string, build: () => HTMLElement) => {
      const prev = old.get(rowKey);
      const node = prev && prev.inputs === inputs ? prev.node : build();
      this.rows.set(rowKey, { node, inputs });
      want.push(node);
    };
    if (this.loadFailed && !this.events.length) {
      keep("error", "", () => h("div", { class: "tc-error muted", text: "Не удалось загрузить сообщения" }));
      placeChildren(this.el, want);
      return;
    }
    const shown = folded.filter((f) => deletedVisible(f, now, this.showDeleted));
    const sending = this.sendingHere();
    if (!shown.length && !sending.length && !this.drafts.length) {
      keep("empty", "", () => h("div", { class: "empty-state tc-emptyroom" }, h("p", { class: "muted", text: "В комнате пока тихо. Напишите первым или пригласите коллегу." })));
    }
    let lastDay = "";
    let lastAuthor = "";
    let nextQueuedDue = Infinity;
    const me = this.s.me;
    for (const f of shown) {
      const at = f.ev.created_at || now;
      const day = dayLabel(at, now);
      const author = f.ev.author_user_id ?? "";
      if (day !== lastDay) {
        keep("day:" + day, "", () => h("div", { class: "tc-day", text: day }));
        lastDay = day;
        lastAuthor = "";
      }
      const first = author !== lastAuthor;
      lastAuthor = author;
      const mine = !!author && author === me.user_id;
      const st = mine ? statusOf({ ev: f.ev, now, me: me.user_id, marks: [...this.marks.values()], names: (u) => this.s.nameOf(u), readReceipts: me.read_receipts }) : null;
      keep("msg:" + f.ev.id, this.messageInputs(f, first, mine, st, now), () => this.message(f, first, mine, st, now));
      if (f.ev.status === "queued" && !sendingShown(f.ev, now)) nextQueuedDue = Math.min(nextQueuedDue, at + SENDING_AFTER_MS);
    }
    sending.forEach((o, i) => {
      const status = o.failed ? "не отправлено" + (o.reason ? ": " + o.reason : "") : now - o.at >= SENDING_AFTER_MS ? "отправляется…" : "";
      if (!o.failed && now - o.at < SENDING_AFTER_MS) nextQueuedDue = Math.min(nextQueuedDue, o.at + SENDING_AFTER_MS);
      const author = me.profile || "Я";
      keep("sending:" + i, JSON.stringify([o.text.length, o.at, o.failed, status, author]), () => {
        const line = h("div", { class: "tc-status small" + (o.failed ? " failed" : ""), text: status });
        if (o.failed) line.append(h("button", { class: "link small tc-discard", type: "button", text: " Удалить", onclick: () => this.takeBack(o) }));
        return h("div", { class: "tc-msg mine first optimistic" }, h("div", { class: "tc-bubble" }, h("div", { class: "tc-meta" }, h("span", { class: "tc-author", text: author })), ...textBlock(o.text), line));
      });
    });
    for (const d of this.drafts) keep("draft:" + d.id, JSON.stringify([d.text]), () => this.draftCard(d));
    placeChildren(this.el, want);
    // A queued message says it is being sent once 5 s have passed, even with no news.
    if (this.sendingTimer) clearTimeout(this.sendingTimer);
    this.sendingTimer = null;
    if (nextQueuedDue !== Infinity) this.sendingTimer = setTimeout(() => this.draw(false), Math.max(0, nextQueuedDue - Date.now()) + 20);
    if (stick || force) {
      this.el.scrollTop = this.el.scrollHeight;
      // Rows well above the end get their real height once first seen, a
      // frame later: the end stays in view unless the user has scrolled away.
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const t = this.el;
          if (t.scrollHeight - t.scrollTop - t.clientHeight < 120) t.scrollTop = t.scrollHeight;
        }),
      );
    }
    performance.measure("quorel-tc-draw", { start: t0, end: performance.now() });
  }

  /** The open room's messages not yet in its timeline. */
  private sendingHere(): Sending[] {
    return this.optimistic.filter((o) => o.room === this.s.roomId);
  }

  /** A refused message is taken off the timeline and its text given back to the field. */
  private takeBack(o: Sending): void {
    this.optimistic = this.optimistic.filter((x) => x !== o);
    this.hooks.giveBack(o.text);
    this.draw(true);
  }

  /** Everything a message row is drawn from; the row is built again only when this changes. */
  private messageInputs(f: Folded, first: boolean, mine: boolean, st: StatusView | null, now: number): string {
    const ev = f.ev;
    const s = this.s;
    const author = ev.author_user_id ?? "";
    const head = first ? [s.names.get(author) ?? "", s.nameOf(ev.on_behalf_of_user_id || author), timeLabel(ev.created_at || now), presenceOf(s.presence.get(author), s.lastOnline.get(author) ?? 0, now)] : null;
    const reactions = [...f.reactions].map(([emoji, who]) => [emoji, who, who.map((u) => s.nameOf(u))]);
    return JSON.stringify([ev, f.text, f.from.id, f.from.body_size, f.edited, f.deleted, first, mine, s.me.user_id, head, reactions, st, [...s.names.values()]]);
  }

  private message(f: Folded, first: boolean, mine: boolean, st: StatusView | null, now: number): HTMLElement {
    const ev = f.ev;
    const s = this.s;
    const author = ev.author_user_id ?? "";
    const isFile = ev.kind === "file";
    const row = h("div", { class: "tc-msg" + (mine ? " mine" : "") + (first ? " first" : ""), "data-id": ev.id, "data-seq": String(ev.seq) });
    if (first) row.append(s.avatar(author, now));
    const bubble = h("div", { class: "tc-bubble" });
    if (first) {
      const who = ev.kind === "assistant" ? "Ассистент · " + s.nameOf(ev.on_behalf_of_user_id || author) : s.nameOf(author);
      bubble.append(h("div", { class: "tc-meta" }, h("span", { class: "tc-author", text: who }), h("span", { class: "tc-time muted small", text: timeLabel(ev.created_at || now) })));
    }
    const locked = !mine && (ev.key_state === "pending" || ev.key_state === "rejected");
    if (locked) {
      bubble.append(
        h(
          "div",
          { class: "tc-locked" },
          h("span", { class: "tc-lock", "aria-hidden": "true", text: "🔒" }),
          h("span", { text: ev.key_state === "rejected" ? " Ключ автора отклонён — сообщение не показывается." : " Ключ автора ждёт решения — текст скрыт." }),
          h("button", { class: "btn small ghost tc-decide", type: "button", text: "Решить", onclick: () => void openDecision(s.roomId, author) }),
        ),
      );
    } else if (f.deleted) {
      bubble.append(h("div", { class: "tc-deleted muted", text: isFile ? "файл удалён" : "сообщение удалено" }));
    } else if (isFile) {
      bubble.append(this.fileCard(ev));
    } else if (f.text === null || f.text === "") {
      bubble.append(h("div", { class: "tc-unavailable muted", text: "Текст недоступен" }));
    } else {
      const { shown, folded } = foldedText(f.text);
      const text = h("div", { class: "tc-text" });
      for (const p of mentionPieces(shown, [...s.names.values()])) text.append(p.mention ? h("span", { class: "tc-mention", text: p.text }) : document.createTextNode(p.text));
      bubble.append(text);
      if (headOnly(f.from)) {
        // The rest is fetched when asked for: the timeline holds only the head.
        const btn = h("button", { class: "btn link tc-fold", type: "button", text: "Показать полностью" }) as HTMLButtonElement;
        btn.addEventListener("click", () => {
          btn.disabled = true;
          void this.wholeText(f)
            .then(openFullText, (e) => toast("Не удалось загрузить сообщение: " + errText(e), "error"))
            .finally(() => (btn.disabled = false));
        });
        bubble.append(btn, h("span", { class: "tc-fold-size muted small", text: " " + formatSize(f.from.body_size ?? 0) }));
      } else if (folded) bubble.append(foldButton(f.text));
      if (f.edited) bubble.append(h("span", { class: "tc-edited muted small", text: "изменено" }));
    }
    if (ev.path === "direct" || ev.path === "lan") bubble.append(h("span", { class: "tc-direct muted small", text: "напрямую" }));
    if (f.reactions.size && !f.deleted) {
      const chips = h("div", { class: "tc-reactions" });
      for (const [emoji, who] of f.reactions) {
        const own = who.includes(s.me.user_id);
        chips.append(
          h("button", { class: "tc-chip" + (own ? " own" : ""), type: "button", title: who.map((u) => s.nameOf(u)).join(", "), "data-emoji": emoji, onclick: () => void this.react(ev.id, own ? null : emoji) }, emoji + " " + who.length),
        );
      }
      bubble.append(chips);
    }
    if (st) {
      if (st.text) {
        const line = h("div", { class: "tc-status small" + (st.failed ? " failed" : ""), text: st.text });
        if (st.retry && ev.outbox_id) line.append(h("button", { class: "link small tc-retry", type: "button", text: " Повторить", onclick: () => void this.retry(ev.outbox_id!) }));
        if (st.discard && ev.outbox_id) line.append(h("button", { class: "link small tc-discard", type: "button", text: " Удалить", onclick: () => void this.remove(ev) }));
        if (st.decide) line.append(h("button", { class: "link small tc-decide", type: "button", text: " Решить", onclick: () => void openDecision(s.roomId, st.decide!) }));
        bubble.append(line);
      }
    }
    // The menu's ways in (the corner button, a right click, a long touch) are
    // listened for once on the timeline, for every row (listenRows).
    if (!f.deleted && !locked) {
      bubble.append(h("button", { class: "icon-btn small tc-actions", type: "button", title: "Действия", "aria-label": "Действия с сообщением" }, "⋯"));
      this.menuOf.set(row, { f, mine, bubble });
    }
    row.append(bubble);
    return row;
  }

  /** A message's whole text: what the listing carried, else fetched from the program. */
  private async wholeText(f: Folded): Promise<string> {
    if (!headOnly(f.from)) return f.text ?? "";
    const r = await call<{ text?: string }>("teamchat.messageText", { room_id: this.s.roomId, event_id: f.from.id });
    return typeof r?.text === "string" ? r.text : "";
  }

  /** The message menu from any row of the timeline: its button, a right click, a 500 ms touch that stays put. */
  private listenRows(): void {
    const rowOf = (e: Event) => {
      const row = (e.target as Element | null)?.closest?.(".tc-msg");
      return row && this.el.contains(row) ? row : null;
    };
    this.el.addEventListener("click", (e) => {
      const btn = (e.target as Element | null)?.closest?.(".tc-actions") as HTMLElement | null;
      const row = btn && rowOf(e);
      const m = row && this.menuOf.get(row);
      if (m) this.openMenu(m.f, m.mine, btn!);
    });
    this.el.addEventListener("contextmenu", (e) => {
      const row = rowOf(e);
      const m = row && this.menuOf.get(row);
      if (!m) return;
      const sel = window.getSelection();
      if (sel && !sel.isCollapsed && row!.contains(sel.anchorNode)) return;
      e.preventDefault();
      this.openMenu(m.f, m.mine, m.bubble);
    });
    let press: { timer: ReturnType<typeof setTimeout>; x: number; y: number } | null = null;
    const cancelPress = () => press && (clearTimeout(press.timer), (press = null));
    this.el.addEventListener("pointerdown", (e) => {
      const row = e.pointerType === "touch" ? rowOf(e) : null;
      const m = row && this.menuOf.get(row);
      if (!m) return;
      cancelPress();
      press = { x: e.clientX, y: e.clientY, timer: setTimeout(() => this.openMenu(m.f, m.mine, m.bubble), 500) };
    });
    this.el.addEventListener("pointermove", (e) => {
      if (press && Math.hypot(e.clientX - press.x, e.clientY - press.y) > 12) cancelPress();
    });
    this.el.addEventListener("pointerup", cancelPress);
    this.el.addEventListener("pointercancel", cancelPress);
  }

  private fileCard(ev: TcEvent): HTMLElement {
    const name = shownName(ev.file_name) || "файл";
    const btn = h("button", { class: "btn small tc-download", type: "button", text: "Скачать" }) as HTMLButtonElement;
    const out = h("div", { class: "tc-file-out" });
    btn.addEventListener("click", () => void this.downloadFile(ev, btn, out));
    return h("div", { class: "tc-file" }, h("span", { class: "tc-file-icon", "aria-hidden": "true", text: (ev.file_mime ?? "").startsWith("image/") ? "🖼" : "📄" }), h("div", { class: "tc-file-text" }, h("div", { class: "tc-file-name", text: name }), h("div", { class: "muted small", text: formatSize(ev.file_size ?? 0) })), btn, out);
  }

  private draftCard(d: Draft): HTMLElement {
    return h(
      "div",
      { class: "tc-draft", "data-draft": d.id },
      h("div", { class: "small muted", text: "Черновик ассистента" }),
      h("div", { class: "tc-text", text: d.text }),
      h(
        "div",
        { class: "dialog-actions" },
        h("button", { class: "btn small ghost", type: "button", text: "Отклонить", onclick: () => void this.rejectDraft(d.id) }),
        h("button", { class: "btn small primary", type: "button", text: "Отправить", onclick: () => void this.approveDraft(d.id) }),
      ),
    );
  }

  private openMenu(f: Folded, mine: boolean, anchor: HTMLElement): void {
    document.querySelector(".tc-menu")?.remove();
    const ev = f.ev;
    const menu = h("div", { class: "tc-menu", role: "menu" });
    const item = (text: string, fn: () => void) => menu.append(h("button", { class: "tc-menu-item", type: "button", role: "menuitem", text, onclick: () => (menu.remove(), fn()) }));
    if (f.text) item("Копировать текст", () => void this.wholeText(f).then((t) => navigator.clipboard?.writeText(t)).catch(() => toast("Не удалось скопировать", "error")));
    if (ev.kind === "file") item("Скачать файл", () => (anchor.closest(".tc-msg")?.querySelector<HTMLButtonElement>(".tc-download"))?.click());
    const emojis = h("div", { class: "tc-emoji-row" });
    for (const e of REACTIONS) emojis.append(h("button", { class: "tc-emoji", type: "button", text: e, "aria-label": "Реакция " + e, onclick: () => (menu.remove(), void this.react(ev.id, e)) }));
    menu.append(emojis);
    if (mine && ev.kind !== "file") item("Изменить", () => void this.wholeText(f).then((t) => this.edit(ev, t), (e) => toast("Не удалось загрузить сообщение: " + errText(e), "error")));
    if (mine) item("Удалить", () => void this.remove(ev));
    document.body.append(menu);
    const r = anchor.getBoundingClientRect();
    menu.style.top = Math.min(window.innerHeight - menu.offsetHeight - 8, r.bottom + 4) + "px";
    menu.style.left = Math.max(8, Math.min(window.innerWidth - menu.offsetWidth - 8, r.left)) + "px";
    closeOnOutside(menu);
  }

  private async downloadFile(ev: TcEvent, btn: HTMLButtonElement, out: HTMLElement): Promise<void> {
    if (this.download) {
      toast("Дождитесь конца прошлого скачивания", "info");
      return;
    }
    const abort = new AbortController();
    this.download = { abort };
    btn.disabled = true;
    btn.textContent = "0%";
    let token = "";
    try {
      const prep = await call<{ token: string; size: number; mime: string }>("teamchat.filesDownloadPrep", { room_id: this.s.roomId, file_id: ev.file_id });
      token = prep.token;
      const parts: Uint8Array[] = [];
      let offset = 0;
      for (;;) {
        // The bytes come unencoded, as the body of the call's answer.
        const r = await call<{ data: Uint8Array; read: number; eof: boolean }>("teamchat.filesReadBytes", { token, offset, length: FILE_PIECE });
        const bytes = r?.data instanceof Uint8Array ? r.data : new Uint8Array();
        parts.push(bytes);
        offset = r?.read ?? offset + bytes.length;
        if (prep.size) btn.textContent = Math.floor((100 * offset) / prep.size) + "%";
        if (r?.eof || !bytes.length || (prep.size && offset >= prep.size)) break;
      }
      const mime = String(prep.mime || ev.file_mime || "application/octet-stream").toLowerCase();
      const safeType = PREVIEW_TYPES.has(mime) ? mime : "application/octet-stream";
      const url = URL.createObjectURL(new Blob(parts as BlobPart[], { type: safeType }));
      const name = safeFileName(ev.file_name);
      clear(out);
      if (PREVIEW_TYPES.has(mime)) out.append(h("img", { class: "tc-preview", src: url, alt: name }));
      const link = h("a", { class: "tc-save link small", href: url, download: name, text: "Сохранить " + name }) as HTMLAnchorElement;
      out.append(link);
      link.click();
      btn.textContent = "Скачать";
    } catch (e) {
      toast("Не удалось скачать: " + errText(e), "error");
      btn.textContent = "Скачать";
    } finally {
      btn.disabled = false;
      if (token) void call("teamchat.filesDrop", { token }).catch(() => {});
      this.download = null;
    }
  }

  // ---- what a message's menu and status line do ----

  private async retry(id: string): Promise<void> {
    try {
      await call("teamchat.retry", { id });
      await this.load(true);
    } catch (e) {
      toast("Не удалось повторить: " + errText(e), "error");
    }
  }

  private async react(eventId: string, emoji: string | null): Promise<void> {
    const room = this.s.roomId;
    try {
      await call("teamchat.react", emoji ? { room_id: room, event_id: eventId, emoji } : { room_id: room, event_id: eventId, remove: true });
      await this.load(false);
    } catch (e) {
      toast("Реакция не сохранена: " + errText(e), "error");
    }
  }

  private async edit(ev: TcEvent, current: string): Promise<void> {
    // A field lays out its whole text: one this long would hold the page for seconds.
    if (current.length > FIELD_CHARS) {
      toast("Такое длинное сообщение здесь не правится: удалите его и отправьте исправленный текст заново", "error", 8000);
      return;
    }
    await formDialog({
      title: "Изменить сообщение",
      fields: [{ name: "text", placeholder: "текст сообщения", value: current, multiline: true, required: true }],
      confirm: "Сохранить",
      submit: async (v) => {
        try {
          await call("teamchat.edit", { room_id: this.s.roomId, event_id: ev.id, text: v.text });
          void this.load(false);
        } catch (e) {
          return "Не удалось изменить: " + errText(e);
        }
      },
    });
  }

  private async remove(ev: TcEvent): Promise<void> {
    const unsent = ev.status === "failed" || ev.status === "retrying";
    const ok = await confirmDialog(
      unsent
        ? { title: "Удалить неотправленное сообщение?", text: "Его никто не получит, а сообщения, написанные после него, уйдут.", confirm: "Удалить" }
        : { title: "Удалить сообщение?", text: "Оно будет помечено удалённым у всех участников.", confirm: "Удалить" },
    );
    if (!ok) return;
    try {
      await call("teamchat.delete", { room_id: this.s.roomId, event_id: ev.id });
      await this.load(false);
    } catch (e) {
      toast("Не удалось удалить: " + errText(e), "error");
    }
  }

  private async approveDraft(id: string): Promise<void> {
    try {
      await call("teamchat.draftApprove", id);
      await this.loadDrafts();
      await this.load(true);
    } catch (e) {
      toast("Не удалось отправить черновик: " + errText(e), "error");
    }
  }

  private async rejectDraft(id: string): Promise<void> {
    try {
      await call("teamchat.draftReject", id);
      this.drafts = this.drafts.filter((d) => d.id !== id);
      this.draw(true);
    } catch (e) {
      toast("Не удалось отклонить черновик: " + errText(e), "error");
    }
  }
}
