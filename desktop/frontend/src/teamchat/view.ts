// The team-chat tab: one room at a time (its timeline, members and presence,
// the delivery path, typing, the room assistant and its drafts), the user's
// profile and privacy settings, invitations and joining. Every text that
// comes from a room or a peer becomes a text node, never markup.
import { call, callWithBytes } from "../data/api";
import { h, clear, closeOnOutside, placeChildren, storage } from "../core/dom";
import { icon } from "../core/icons";
import { shownName } from "../core/invisible";
import { confirmDialog, toast } from "../ui/dialogs";
import type { View } from "../ui/tabs";
import { subscribeTeamChat, type HubNotice } from "./stream";
import { tcShared, roomVisible } from "./shared";
import { forgetRoomMarks } from "./unread";
import { openDecision } from "./keycards";
import { formDialog, infoDialog } from "./dialogs";
import {
  REACTIONS,
  PREVIEW_TYPES,
  SENDING_AFTER_MS,
  authorsAfter,
  avatarOf,
  dayLabel,
  deletedVisible,
  foldTimeline,
  formatSize,
  inviteMessage,
  mentionPieces,
  presenceOf,
  readToReport,
  safeFileName,
  sendingShown,
  statusOf,
  timeLabel,
  typingLine,
  type Folded,
  type StatusView,
  type TcEvent,
  type Watermark,
} from "./format";

const SHOW_DELETED_KEY = "quorel.tc.showDeleted";
const TYPING_TTL_MS = 5000;
const TYPING_EVERY_MS = 2000;
const PRESENCE_REPAINT_MS = 5000;
const ASSISTANT_CAP_MS = 45000;
const FILE_PIECE = 1 << 20;
const INVITE_FILE_MAX = 8 * 1024;

interface Room {
  id: string;
  name?: string;
  relay_url?: string;
  last_seq?: number;
  policy?: { assistant_read?: string };
}
interface Member {
  user_id: string;
  profile?: string;
  identity_pub?: string | null;
  status?: string;
}
interface Me {
  user_id: string;
  profile: string;
  read_receipts: boolean;
  profile_set?: boolean;
}
interface Draft {
  id: string;
  room_id: string;
  text: string;
  created_at?: number;
}

const errText = (e: unknown) => String((e as Error)?.message ?? e);

function reportAnomaly(code: string, message: string): void {
  void call("diag.start", { type: "anomaly", code, message }).catch(() => {});
}

/** Resolves with the promise, or rejects after `ms` with `message`. */
function capped<T>(p: Promise<T>, ms: number, message: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(message)), ms);
    p.then(
      (v) => (clearTimeout(timer), resolve(v)),
      (e) => (clearTimeout(timer), reject(e)),
    );
  });
}

// ---- the view ----

class TeamChatViewImpl {
  roomId = "";
  private host: HTMLElement | null = null;
  private rooms: Room[] = [];
  private members: Member[] = [];
  private names = new Map<string, string>();
  private marks = new Map<string, Watermark>();
  private me: Me = { user_id: "", profile: "", read_receipts: true };
  private transport = "auto";
  private policy = "mentions_only";
  private showDeleted = storage.get(SHOW_DELETED_KEY) === "1";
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
  private optimistic: Array<{ text: string; at: number; failed: boolean }> = [];
  private sending = false;
  private sendingTimer: ReturnType<typeof setTimeout> | null = null;
  private typingSentAt = 0;
  private typing = new Map<string, { name: string; timer: ReturnType<typeof setTimeout> }>();
  private presence = new Map<string, string>();
  private lastOnline = new Map<string, number>();
  private assistantBusy = false;
  private summaries = new Map<string, string>();
  private upload: { abort: AbortController; fileId: string; card: HTMLElement } | null = null;
  private download: { abort: AbortController } | null = null;
  private fetchSeq = 0;

  // elements
  private timeline!: HTMLElement;
  private typingEl!: HTMLElement;
  private pathEl!: HTMLElement;
  private titleEl!: HTMLElement;
  private input!: HTMLTextAreaElement;
  private sendBtn!: HTMLButtonElement;
  private fileInput!: HTMLInputElement;
  private side!: HTMLElement;
  private membersEl!: HTMLElement;
  private profileInput!: HTMLInputElement;
  private receiptsBox!: HTMLInputElement;
  private deletedBox!: HTMLInputElement;
  private channelSel!: HTMLSelectElement;
  private policySel!: HTMLSelectElement;
  private assistantOut!: HTMLElement;
  private mentionBox!: HTMLElement;

  init(host: HTMLElement): void {
    if (host.dataset.mounted === "1") return;
    this.host = host;
    host.classList.add("tc-host");
    this.build(host);
    host.dataset.mounted = "1";
    void this.loadMe();
    const sub = subscribeTeamChat();
    sub.onmessage = (n) => this.onNotice(n);
    sub.onopen = () => {
      if (this.roomId) void this.refetchRoom(false);
    };
    setInterval(() => {
      if (!this.roomId) return;
      void this.loadTimeline(false);
      void this.loadPath();
    }, 30000);
    setInterval(() => {
      if (this.roomId) void this.loadDrafts();
    }, 6000);
    setInterval(() => this.paintPresence(), PRESENCE_REPAINT_MS);
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible" && this.roomId) void this.reportRead();
    });
  }

  onactivate(): void {
    if (this.roomId) void this.loadTimeline(false).then(() => this.reportRead());
  }

  // ---- layout ----

  private build(host: HTMLElement): void {
    this.titleEl = h("div", { class: "tc-title" });
    this.pathEl = h("div", { class: "tc-path small muted", hidden: true });
    const sideBtn = h("button", { class: "icon-btn", type: "button", title: "Участники и настройки", "aria-label": "Участники и настройки", onclick: () => this.toggleSide() }, icon("panel"));
    const inviteBtn = h("button", { class: "btn small ghost tc-invite-btn", type: "button", text: "Пригласить", onclick: () => void this.showInvite() });
    const head = h("div", { class: "tc-head" }, h("div", { class: "tc-head-text" }, this.titleEl, this.pathEl), inviteBtn, sideBtn);
    this.timeline = h("div", { class: "tc-timeline", role: "log", "aria-live": "polite" });
    this.listenRows();
    this.typingEl = h("div", { class: "tc-typing small muted", "aria-live": "polite" });
    this.mentionBox = h("ul", { class: "tc-mentions", role: "listbox", hidden: true });
    this.input = h("textarea", { class: "tc-input", rows: 1, placeholder: "Сообщение", "aria-label": "Сообщение" }) as HTMLTextAreaElement;
    this.sendBtn = h("button", { class: "icon-btn tc-send", type: "button", title: "Отправить", "aria-label": "Отправить", onclick: () => void this.send() }, icon("send")) as HTMLButtonElement;
    this.fileInput = h("input", { type: "file", hidden: true, class: "tc-file-input" }) as HTMLInputElement;
    this.fileInput.addEventListener("change", () => {
      const f = this.fileInput.files?.[0];
      this.fileInput.value = "";
      if (f) void this.uploadFile(f);
    });
    const attach = h("button", { class: "icon-btn tc-attach", type: "button", title: "Файл", "aria-label": "Прикрепить файл", onclick: () => this.roomId && this.fileInput.click() }, icon("clip"));
    const composer = h("div", { class: "tc-composer" }, attach, this.fileInput, this.input, this.sendBtn);
    this.input.addEventListener("keydown", (e) => this.onKey(e));
    this.input.addEventListener("input", () => this.onInput());
    const mainCol = h("div", { class: "tc-main" }, head, this.timeline, this.typingEl, this.mentionBox, composer);

    this.profileInput = h("input", { class: "field", type: "text", placeholder: "Ваше имя в комнатах", "aria-label": "Ваше имя" }) as HTMLInputElement;
    this.profileInput.addEventListener("blur", () => void this.saveProfile());
    this.membersEl = h("ul", { class: "tc-members list" });
    this.policySel = h("select", { class: "field", "aria-label": "Что ассистент читает" }, h("option", { value: "mentions_only", text: "Только упоминания" }), h("option", { value: "enabled", text: "Всё" }), h("option", { value: "disabled", text: "Ничего" })) as HTMLSelectElement;
    this.policySel.addEventListener("change", () => void this.savePolicy());
    this.assistantOut = h("div", { class: "tc-assistant-out small", "aria-live": "polite" });
    const aBtn = (text: string, fn: () => void, cls: string) => h("button", { class: "btn small ghost " + cls, type: "button", text, onclick: fn });
    this.receiptsBox = h("input", { type: "checkbox" }) as HTMLInputElement;
    this.receiptsBox.addEventListener("change", () => void this.saveReceipts());
    this.deletedBox = h("input", { type: "checkbox" }) as HTMLInputElement;
    this.deletedBox.checked = this.showDeleted;
    this.deletedBox.addEventListener("change", () => {
      this.showDeleted = this.deletedBox.checked;
      storage.set(SHOW_DELETED_KEY, this.showDeleted ? "1" : "0");
      this.draw(true);
    });
    this.channelSel = h("select", { class: "field", "aria-label": "Канал доставки" }, h("option", { value: "auto", text: "Автоматически" }), h("option", { value: "lan", text: "Локальная сеть" }), h("option", { value: "relay", text: "Через сервер обмена" })) as HTMLSelectElement;
    this.channelSel.addEventListener("change", () => void this.saveChannel());
    this.side = h(
      "aside",
      { class: "tc-side", hidden: true, "aria-label": "Комната" },
      h("div", { class: "section-label", text: "Профиль" }),
      this.profileInput,
      h("div", { class: "section-label", text: "Участники" }),
      this.membersEl,
      h("div", { class: "section-label", text: "Ассистент комнаты" }),
      h("div", { class: "tc-assistant-btns" }, aBtn("Сводка", () => void this.summarize(), "tc-summary-btn"), aBtn("Вопрос", () => void this.ask(), "tc-qa-btn"), aBtn("Черновик ответа", () => void this.draft(), "tc-draft-btn")),
      h("label", { class: "field-label small" }, h("span", { text: "Ассистент читает" }), this.policySel),
      this.assistantOut,
      h("div", { class: "section-label", text: "Приватность" }),
      h("label", { class: "check small" }, this.receiptsBox, h("span", { text: "Отчёты о прочтении" })),
      h("label", { class: "check small" }, this.deletedBox, h("span", { text: "Показывать удалённые" })),
      h("label", { class: "field-label small" }, h("span", { text: "Канал доставки" }), this.channelSel),
    );
    host.append(h("div", { class: "tc-view" }, mainCol, this.side));
    this.drawEmpty();
  }

  private toggleSide(open?: boolean): void {
    this.side.hidden = open === undefined ? !this.side.hidden : !open;
  }

  /** Closes the view's popovers and side panel. */
  closePopovers(): void {
    this.mentionBox.hidden = true;
    this.toggleSide(false);
    document.querySelector(".tc-menu")?.remove();
  }

  private drawEmpty(): void {
    clear(this.timeline);
    this.titleEl.textContent = "Командный чат";
    this.timeline.append(
      h(
        "div",
        { class: "empty-state tc-noroom" },
        h("div", { class: "empty-icon" }, icon("chat", "ic big")),
        h("h2", { text: "Начните с комнаты" }),
        h("p", { class: "muted", text: "Создайте комнату и пригласите коллег или войдите по коду приглашения." }),
        h("div", { class: "dialog-actions" }, h("button", { class: "btn ghost", type: "button", text: "Войти по коду", onclick: () => void this.joinByCode() }), h("button", { class: "btn primary", type: "button", text: "Новая комната", onclick: () => void this.newRoom() })),
      ),
    );
  }

  // ---- user and settings ----

  private async loadMe(): Promise<void> {
    try {
      const m = await call<Me>("teamchat.me");
      this.me = { user_id: m?.user_id ?? "", profile: m?.profile ?? "", read_receipts: m?.read_receipts !== false, profile_set: !!m?.profile_set };
    } catch {
      /* the settings fetch below may still work */
    }
    try {
      const s = await call<{ read_receipts?: boolean; profile?: string; profile_set?: boolean; chat_transport?: string }>("teamchat.settings");
      this.me.read_receipts = s?.read_receipts !== false;
      this.me.profile_set = !!s?.profile_set;
      if (typeof s?.profile === "string") this.me.profile = s.profile;
      this.transport = s?.chat_transport || "auto";
    } catch {
      /* defaults stand */
    }
    this.profileInput.value = this.me.profile_set ? this.me.profile : "";
    this.receiptsBox.checked = this.me.read_receipts;
    this.channelSel.value = this.transport;
  }

  private async saveProfile(): Promise<void> {
    const v = this.profileInput.value.trim();
    const had = this.me.profile_set ? this.me.profile : "";
    if (v === had) return;
    if (!v) {
      if (had) {
        toast("Имя не может быть пустым", "error");
        this.profileInput.value = had;
      }
      return;
    }
    try {
      const s = await call<{ profile?: string; profile_set?: boolean }>("teamchat.settingsUpdate", { profile: v });
      this.me.profile = s?.profile ?? v;
      this.me.profile_set = true;
      toast("Имя сохранено", "ok");
      void this.loadMembers();
      void this.refreshRooms();
    } catch (e) {
      toast("Не удалось сохранить имя: " + errText(e), "error");
      this.profileInput.value = had;
    }
  }

  private async saveReceipts(): Promise<void> {
    const on = this.receiptsBox.checked;
    try {
      await call("teamchat.settingsUpdate", { read_receipts: on });
      this.me.read_receipts = on;
      this.draw(true);
    } catch (e) {
      this.receiptsBox.checked = !on;
      toast("Не удалось сохранить: " + errText(e), "error");
    }
  }

  private async saveChannel(): Promise<void> {
    const prev = this.transport;
    const v = this.channelSel.value;
    try {
      await call("teamchat.settingsUpdate", { chat_transport: v });
      this.transport = v;
    } catch (e) {
      this.channelSel.value = prev;
      toast("Не удалось сменить канал: " + errText(e), "error");
    }
    void this.loadPath();
  }

  private async savePolicy(): Promise<void> {
    const prev = this.policy;
    const v = this.policySel.value;
    if (!this.roomId) return;
    try {
      await call("teamchat.roomPolicy", { room_id: this.roomId, assistant_read: v });
      this.policy = v;
    } catch (e) {
      this.policySel.value = prev;
      toast("Не удалось сохранить: " + errText(e), "error");
    }
  }

  // ---- rooms ----

  async refreshRooms(): Promise<Room[]> {
    try {
      this.rooms = ((await call<Room[]>("teamchat.rooms")) ?? []).filter((r) => r && r.id);
    } catch {
      /* the old list stands */
    }
    tcShared.roomsChanged();
    return this.rooms;
  }

  roomName(id: string): string {
    const r = this.rooms.find((x) => x.id === id);
    return shownName(r?.name) || id;
  }

  async selectRoom(id: string): Promise<void> {
    if (!id) return;
    const changed = id !== this.roomId;
    this.roomId = id;
    tcShared.openRoom = id;
    this.lastReported = 0;
    if (changed) {
      for (const t of this.typing.values()) clearTimeout(t.timer);
      this.typing.clear();
      this.typingSentAt = 0;
      this.seenSeq = null;
      this.presence.clear();
      this.lastOnline.clear();
      this.pathEl.hidden = true;
      clear(this.assistantOut);
      this.events = [];
      this.optimistic = [];
      this.drafts = [];
      this.lastKey = "";
      clear(this.timeline);
      this.paintTyping();
    }
    if (!this.rooms.some((r) => r.id === id)) await this.refreshRooms();
    const room = this.rooms.find((r) => r.id === id);
    this.titleEl.textContent = shownName(room?.name) || id;
    this.policy = room?.policy?.assistant_read || "mentions_only";
    this.policySel.value = this.policy;
    tcShared.highlightRoom(id);
    tcShared.scheduleRefresh();
    await Promise.all([this.loadMembers(), this.loadPath(), changed ? this.loadMarks() : null, changed ? this.loadDrafts() : null, this.loadPresence()]);
    await this.loadTimeline(true);
  }

  forgetRoom(id: string): void {
    forgetRoomMarks(id);
    this.rooms = this.rooms.filter((r) => r.id !== id);
    if (this.roomId !== id) return;
    this.roomId = "";
    tcShared.openRoom = "";
    this.events = [];
    this.pathEl.hidden = true;
    this.drawEmpty();
  }

  private async refetchRoom(withMembers: boolean): Promise<void> {
    if (withMembers) await Promise.all([this.loadMembers(), this.loadMarks(), this.loadDrafts()]);
    await this.loadTimeline(false);
  }

  private async loadMembers(): Promise<void> {
    const room = this.roomId;
    if (!room) return;
    try {
      const list = (await call<Member[]>("teamchat.members", { room_id: room })) ?? [];
      if (room !== this.roomId) return;
      this.members = list;
      this.names.clear();
      // Names from peers are shown, mentioned and typed as the page shows them.
      for (const m of list) if (shownName(m.profile)) this.names.set(m.user_id, shownName(m.profile));
      if (this.me.user_id && shownName(this.me.profile)) this.names.set(this.me.user_id, shownName(this.me.profile));
      this.drawMembers();
    } catch (e) {
      clear(this.membersEl);
      this.membersEl.append(h("li", { class: "muted small", text: "Не удалось загрузить участников: " + errText(e) }));
    }
  }

  private nameOf(userId: string): string {
    return this.names.get(userId) || "Nemo";
  }

  private drawMembers(): void {
    clear(this.membersEl);
    const now = Date.now();
    for (const m of this.members) {
      const name = this.nameOf(m.user_id) + (m.user_id === this.me.user_id ? " (вы)" : "");
      this.membersEl.append(h("li", { class: "row tc-member", "data-user": m.user_id }, this.avatar(m.user_id, now), h("span", { class: "row-name", text: name })));
    }
  }

  private avatar(userId: string, now: number): HTMLElement {
    const a = avatarOf(this.names.get(userId) ?? "", userId);
    const state = presenceOf(this.presence.get(userId), this.lastOnline.get(userId) ?? 0, now);
    return h("span", { class: "tc-avatar c" + a.colour, "data-user": userId, "aria-hidden": "true" }, a.letter, h("span", { class: "tc-dot " + state }));
  }

  private async loadMarks(): Promise<void> {
    const room = this.roomId;
    if (!room) return;
    try {
      const list = (await call<Watermark[]>("teamchat.watermarks", { room_id: room })) ?? [];
      if (room !== this.roomId) return;
      this.marks.clear();
      for (const m of list) this.marks.set(m.user_id, m);
      this.draw(false);
    } catch {
      /* keep the old marks */
    }
  }

  private async loadPresence(): Promise<void> {
    const room = this.roomId;
    if (!room) return;
    try {
      const list = (await call<Array<{ user_id: string; status: string }>>("teamchat.presence", { room_id: room })) ?? [];
      if (room !== this.roomId) return;
      const now = Date.now();
      for (const [u, s] of this.presence) if (s === "online") this.lastOnline.set(u, now);
      this.presence.clear();
      for (const p of list) {
        this.presence.set(p.user_id, p.status);
        if (p.status === "online") this.lastOnline.set(p.user_id, now);
      }
      this.paintPresence();
    } catch {
      /* dots stay */
    }
  }

  private paintPresence(): void {
    if (!this.host) return;
    const now = Date.now();
    for (const dot of this.host.querySelectorAll<HTMLElement>(".tc-avatar")) {
      const u = dot.dataset.user ?? "";
      const state = presenceOf(this.presence.get(u), this.lastOnline.get(u) ?? 0, now);
      const d = dot.querySelector(".tc-dot");
      if (d) d.className = "tc-dot " + state;
    }
  }

  private async loadPath(): Promise<void> {
    const room = this.roomId;
    if (!room) return;
    try {
      const p = await call<{ mode?: string; path?: string; peers?: number; lost?: boolean }>("teamchat.path", { room_id: room });
      if (room !== this.roomId) return;
      let text: string;
      switch (p?.path) {
        case "direct":
          text = "Прямое соединение · участников: " + (p.peers ?? 0);
          break;
        case "waiting":
          text = p.lost ? "Прямое соединение потеряно, ждём нового" : "Ждём прямого соединения";
          break;
        case "relay":
          text = p.lost ? "Прямое соединение потеряно — через сервер обмена" : "Через сервер обмена";
          break;
        default:
          text = "Прямое соединение выключено";
      }
      this.pathEl.textContent = text;
      this.pathEl.hidden = false;
    } catch {
      this.pathEl.hidden = true;
    }
  }

  private async loadDrafts(): Promise<void> {
    try {
      const all = (await call<Draft[]>("teamchat.drafts")) ?? [];
      const mine = all.filter((d) => d.room_id === this.roomId);
      if (JSON.stringify(mine) !== JSON.stringify(this.drafts)) {
        this.drafts = mine;
        this.draw(true);
      }
    } catch {
      /* drafts stay as they were */
    }
  }

  // ---- timeline ----

  async loadTimeline(force: boolean): Promise<void> {
    const room = this.roomId;
    if (!room) return;
    const seq = ++this.fetchSeq;
    try {
      const list = (await call<TcEvent[]>("teamchat.messages", { room_id: room })) ?? [];
      if (room !== this.roomId || seq !== this.fetchSeq) return;
      const seen = this.seenSeq;
      this.events = Array.isArray(list) ? list : [];
      this.seenSeq = this.events.reduce((top, e) => Math.max(top, e.seq || 0), 0);
      // A member whose message came is no longer typing it (the room's first
      // fetch shows what was written before anyone was seen typing).
      if (seen !== null && this.typing.size) this.stopTyping(authorsAfter(this.events, seen));
      this.loadFailed = false;
      // The real entries replace the optimistic ones that went through.
      this.optimistic = this.optimistic.filter((o) => o.failed);
    } catch {
      if (room !== this.roomId) return;
      this.loadFailed = true;
    }
    this.draw(force);
    void this.reportRead();
  }

  private async reportRead(): Promise<void> {
    const room = this.roomId;
    const top = readToReport(this.events, this.lastReported, this.me.read_receipts, roomVisible(room));
    if (!top) return;
    this.lastReported = top;
    try {
      await call("teamchat.read", { room_id: room, seq: top });
    } catch {
      /* ignored: the next look reports again */
    }
  }

  private key(folded: Folded[], now: number): string {
    const parts: unknown[] = [this.roomId, [...this.names], [...this.marks.values()], this.me.read_receipts, this.showDeleted, this.loadFailed, this.drafts.map((d) => d.id), this.optimistic.map((o) => [o.text, o.failed, now - o.at >= SENDING_AFTER_MS])];
    for (const f of folded) parts.push([f.ev.id, f.ev.seq, f.ev.status, f.ev.path, f.ev.key_state, sendingShown(f.ev, now), f.text, f.edited, f.deleted && deletedVisible(f, now, this.showDeleted), [...f.reactions]]);
    return JSON.stringify(parts);
  }

  draw(force: boolean): void {
    if (!this.roomId || !this.host) return;
    const t0 = performance.now();
    const now = Date.now();
    const folded = foldTimeline(this.events);
    const key = this.key(folded, now);
    if (!force && key === this.lastKey) return;
    this.lastKey = key;
    const stick = this.timeline.scrollHeight - this.timeline.scrollTop - this.timeline.clientHeight < 40;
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
      placeChildren(this.timeline, want);
      return;
    }
    const shown = folded.filter((f) => deletedVisible(f, now, this.showDeleted));
    if (!shown.length && !this.optimistic.length && !this.drafts.length) {
      keep("empty", "", () => h("div", { class: "empty-state tc-emptyroom" }, h("p", { class: "muted", text: "В комнате пока тихо. Напишите первым или пригласите коллегу." })));
    }
    let lastDay = "";
    let lastAuthor = "";
    let nextQueuedDue = Infinity;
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
      const mine = !!author && author === this.me.user_id;
      const st = mine ? statusOf({ ev: f.ev, now, me: this.me.user_id, marks: [...this.marks.values()], names: (u) => this.nameOf(u), readReceipts: this.me.read_receipts }) : null;
      keep("msg:" + f.ev.id, this.messageInputs(f, first, mine, st, now), () => this.message(f, first, mine, st, now));
      if (f.ev.status === "queued" && !sendingShown(f.ev, now)) nextQueuedDue = Math.min(nextQueuedDue, at + SENDING_AFTER_MS);
    }
    this.optimistic.forEach((o, i) => {
      const status = o.failed ? "не отправлено" : now - o.at >= SENDING_AFTER_MS ? "отправляется…" : "";
      if (!o.failed && now - o.at < SENDING_AFTER_MS) nextQueuedDue = Math.min(nextQueuedDue, o.at + SENDING_AFTER_MS);
      const author = this.me.profile || "Я";
      keep("sending:" + i, JSON.stringify([o.text, o.failed, status, author]), () =>
        h("div", { class: "tc-msg mine first optimistic" }, h("div", { class: "tc-bubble" }, h("div", { class: "tc-meta" }, h("span", { class: "tc-author", text: author })), h("div", { class: "tc-text", text: o.text }), h("div", { class: "tc-status small" + (o.failed ? " failed" : ""), text: status }))),
      );
    });
    for (const d of this.drafts) keep("draft:" + d.id, JSON.stringify([d.text]), () => this.draftCard(d));
    placeChildren(this.timeline, want);
    // A queued message says it is being sent once 5 s have passed, even with no news.
    if (this.sendingTimer) clearTimeout(this.sendingTimer);
    this.sendingTimer = null;
    if (nextQueuedDue !== Infinity) this.sendingTimer = setTimeout(() => this.draw(false), Math.max(0, nextQueuedDue - Date.now()) + 20);
    if (stick || force) {
      this.timeline.scrollTop = this.timeline.scrollHeight;
      // Rows well above the end get their real height once first seen, a
      // frame later: the end stays in view unless the user has scrolled away.
      requestAnimationFrame(() =>
        requestAnimationFrame(() => {
          const t = this.timeline;
          if (t.scrollHeight - t.scrollTop - t.clientHeight < 120) t.scrollTop = t.scrollHeight;
        }),
      );
    }
    performance.measure("quorel-tc-draw", { start: t0, end: performance.now() });
  }

  /** Everything a message row is drawn from; the row is built again only when this changes. */
  private messageInputs(f: Folded, first: boolean, mine: boolean, st: StatusView | null, now: number): string {
    const ev = f.ev;
    const author = ev.author_user_id ?? "";
    const head = first ? [this.names.get(author) ?? "", this.nameOf(ev.on_behalf_of_user_id || author), timeLabel(ev.created_at || now), presenceOf(this.presence.get(author), this.lastOnline.get(author) ?? 0, now)] : null;
    const reactions = [...f.reactions].map(([emoji, who]) => [emoji, who, who.map((u) => this.nameOf(u))]);
    return JSON.stringify([ev, f.text, f.edited, f.deleted, first, mine, this.me.user_id, head, reactions, st, [...this.names.values()]]);
  }

  private message(f: Folded, first: boolean, mine: boolean, st: StatusView | null, now: number): HTMLElement {
    const ev = f.ev;
    const author = ev.author_user_id ?? "";
    const isFile = ev.kind === "file";
    const row = h("div", { class: "tc-msg" + (mine ? " mine" : "") + (first ? " first" : ""), "data-id": ev.id, "data-seq": String(ev.seq) });
    if (first) row.append(this.avatar(author, now));
    const bubble = h("div", { class: "tc-bubble" });
    if (first) {
      const who = ev.kind === "assistant" ? "Ассистент · " + this.nameOf(ev.on_behalf_of_user_id || author) : this.nameOf(author);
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
          h("button", { class: "btn small ghost tc-decide", type: "button", text: "Решить", onclick: () => void openDecision(this.roomId, author) }),
        ),
      );
    } else if (f.deleted) {
      bubble.append(h("div", { class: "tc-deleted muted", text: isFile ? "файл удалён" : "сообщение удалено" }));
    } else if (isFile) {
      bubble.append(this.fileCard(ev));
    } else if (f.text === null || f.text === "") {
      bubble.append(h("div", { class: "tc-unavailable muted", text: "Текст недоступен" }));
    } else {
      const text = h("div", { class: "tc-text" });
      for (const p of mentionPieces(f.text, [...this.names.values()])) text.append(p.mention ? h("span", { class: "tc-mention", text: p.text }) : document.createTextNode(p.text));
      bubble.append(text);
      if (f.edited) bubble.append(h("span", { class: "tc-edited muted small", text: "изменено" }));
    }
    if (ev.path === "direct" || ev.path === "lan") bubble.append(h("span", { class: "tc-direct muted small", text: "напрямую" }));
    if (f.reactions.size && !f.deleted) {
      const chips = h("div", { class: "tc-reactions" });
      for (const [emoji, who] of f.reactions) {
        const own = who.includes(this.me.user_id);
        chips.append(
          h("button", { class: "tc-chip" + (own ? " own" : ""), type: "button", title: who.map((u) => this.nameOf(u)).join(", "), "data-emoji": emoji, onclick: () => void this.react(ev.id, own ? null : emoji) }, emoji + " " + who.length),
        );
      }
      bubble.append(chips);
    }
    if (st) {
      if (st.text) {
        const line = h("div", { class: "tc-status small" + (st.failed ? " failed" : ""), text: st.text });
        if (st.retry && ev.outbox_id) line.append(h("button", { class: "link small tc-retry", type: "button", text: " Повторить", onclick: () => void this.retry(ev.outbox_id!) }));
        if (st.decide) line.append(h("button", { class: "link small tc-decide", type: "button", text: " Решить", onclick: () => void openDecision(this.roomId, st.decide!) }));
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

  /** The message menu from any row of the timeline: its button, a right click, a 500 ms touch that stays put. */
  private listenRows(): void {
    const rowOf = (e: Event) => {
      const row = (e.target as Element | null)?.closest?.(".tc-msg");
      return row && this.timeline.contains(row) ? row : null;
    };
    this.timeline.addEventListener("click", (e) => {
      const btn = (e.target as Element | null)?.closest?.(".tc-actions") as HTMLElement | null;
      const row = btn && rowOf(e);
      const m = row && this.menuOf.get(row);
      if (m) this.openMenu(m.f, m.mine, btn!);
    });
    this.timeline.addEventListener("contextmenu", (e) => {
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
    this.timeline.addEventListener("pointerdown", (e) => {
      const row = e.pointerType === "touch" ? rowOf(e) : null;
      const m = row && this.menuOf.get(row);
      if (!m) return;
      cancelPress();
      press = { x: e.clientX, y: e.clientY, timer: setTimeout(() => this.openMenu(m.f, m.mine, m.bubble), 500) };
    });
    this.timeline.addEventListener("pointermove", (e) => {
      if (press && Math.hypot(e.clientX - press.x, e.clientY - press.y) > 12) cancelPress();
    });
    this.timeline.addEventListener("pointerup", cancelPress);
    this.timeline.addEventListener("pointercancel", cancelPress);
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
    if (f.text) item("Копировать текст", () => void navigator.clipboard?.writeText(f.text!).catch(() => {}));
    if (ev.kind === "file") item("Скачать файл", () => (anchor.closest(".tc-msg")?.querySelector<HTMLButtonElement>(".tc-download"))?.click());
    const emojis = h("div", { class: "tc-emoji-row" });
    for (const e of REACTIONS) emojis.append(h("button", { class: "tc-emoji", type: "button", text: e, "aria-label": "Реакция " + e, onclick: () => (menu.remove(), void this.react(ev.id, e)) }));
    menu.append(emojis);
    if (mine && ev.kind !== "file") item("Изменить", () => void this.edit(ev, f.text ?? ""));
    if (mine) item("Удалить", () => void this.remove(ev));
    document.body.append(menu);
    const r = anchor.getBoundingClientRect();
    menu.style.top = Math.min(window.innerHeight - menu.offsetHeight - 8, r.bottom + 4) + "px";
    menu.style.left = Math.max(8, Math.min(window.innerWidth - menu.offsetWidth - 8, r.left)) + "px";
    closeOnOutside(menu);
  }

  // ---- actions ----

  private async send(): Promise<void> {
    const text = this.input.value;
    if (this.sending || !this.roomId || !text.trim()) return;
    this.sending = true;
    const room = this.roomId;
    const entry = { text, at: Date.now(), failed: false };
    this.optimistic.push(entry);
    this.input.value = "";
    this.autosize();
    this.typingSentAt = 0;
    this.draw(true);
    try {
      await call("teamchat.send", { room_id: room, text });
      await this.loadTimeline(true);
    } catch (e) {
      entry.failed = true;
      toast("Не отправлено: " + errText(e), "error");
      this.draw(true);
    } finally {
      this.sending = false;
    }
  }

  private async retry(id: string): Promise<void> {
    try {
      await call("teamchat.retry", { id });
      await this.loadTimeline(true);
    } catch (e) {
      toast("Не удалось повторить: " + errText(e), "error");
    }
  }

  private async react(eventId: string, emoji: string | null): Promise<void> {
    try {
      await call("teamchat.react", emoji ? { room_id: this.roomId, event_id: eventId, emoji } : { room_id: this.roomId, event_id: eventId, remove: true });
      await this.loadTimeline(false);
    } catch (e) {
      toast("Реакция не сохранена: " + errText(e), "error");
    }
  }

  private async edit(ev: TcEvent, current: string): Promise<void> {
    await formDialog({
      title: "Изменить сообщение",
      fields: [{ name: "text", placeholder: "текст сообщения", value: current, multiline: true, required: true }],
      confirm: "Сохранить",
      submit: async (v) => {
        try {
          await call("teamchat.edit", { room_id: this.roomId, event_id: ev.id, text: v.text });
          void this.loadTimeline(false);
        } catch (e) {
          return "Не удалось изменить: " + errText(e);
        }
      },
    });
  }

  private async remove(ev: TcEvent): Promise<void> {
    const ok = await confirmDialog({ title: "Удалить сообщение?", text: "Оно будет помечено удалённым у всех участников.", confirm: "Удалить" });
    if (!ok) return;
    try {
      await call("teamchat.delete", { room_id: this.roomId, event_id: ev.id });
      await this.loadTimeline(false);
    } catch (e) {
      toast("Не удалось удалить: " + errText(e), "error");
    }
  }

  private async approveDraft(id: string): Promise<void> {
    try {
      await call("teamchat.draftApprove", id);
      await this.loadDrafts();
      await this.loadTimeline(true);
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

  // ---- composer: typing and mentions ----

  private autosize(): void {
    this.input.style.height = "auto";
    this.input.style.height = Math.min(120, this.input.scrollHeight) + "px";
  }

  private onInput(): void {
    this.autosize();
    this.updateMentions();
    const now = Date.now();
    if (!this.roomId || !this.input.value || now - this.typingSentAt < TYPING_EVERY_MS) return;
    // The signal goes through the room's relay; a room without one has no way to send it.
    if (!this.rooms.find((r) => r.id === this.roomId)?.relay_url) return;
    this.typingSentAt = now;
    void call("teamchat.typing", { room_id: this.roomId }).catch(() => {});
  }

  private mentionPrefix(): { start: number; prefix: string } | null {
    const pos = this.input.selectionStart ?? this.input.value.length;
    const m = /(^|\s)@([^\s@]*)$/.exec(this.input.value.slice(0, pos));
    return m ? { start: pos - m[2].length - 1, prefix: m[2] } : null;
  }

  private updateMentions(): void {
    const p = this.mentionPrefix();
    clear(this.mentionBox);
    if (!p) {
      this.mentionBox.hidden = true;
      return;
    }
    const names = [...new Set(this.names.values())].filter((n) => n !== "Nemo" && n.toLowerCase().startsWith(p.prefix.toLowerCase()));
    if (!names.length) {
      this.mentionBox.hidden = true;
      return;
    }
    names.forEach((n, i) => this.mentionBox.append(h("li", { class: "tc-mention-item" + (i === 0 ? " active" : ""), role: "option", text: n, onmousedown: (e: Event) => (e.preventDefault(), this.pickMention(n)) })));
    this.mentionBox.hidden = false;
  }

  private pickMention(name: string): void {
    const p = this.mentionPrefix();
    if (!p) return;
    const pos = this.input.selectionStart ?? this.input.value.length;
    this.input.value = this.input.value.slice(0, p.start) + "@" + name + " " + this.input.value.slice(pos);
    const at = p.start + name.length + 2;
    this.input.setSelectionRange(at, at);
    this.mentionBox.hidden = true;
  }

  private onKey(e: KeyboardEvent): void {
    if (!this.mentionBox.hidden) {
      const items = [...this.mentionBox.querySelectorAll<HTMLElement>(".tc-mention-item")];
      const i = items.findIndex((x) => x.classList.contains("active"));
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        items[i]?.classList.remove("active");
        items[(i + (e.key === "ArrowDown" ? 1 : items.length - 1)) % items.length]?.classList.add("active");
        return;
      }
      if (e.key === "Enter" || e.key === "Tab") {
        e.preventDefault();
        this.pickMention(items[i]?.textContent ?? "");
        return;
      }
      if (e.key === "Escape") {
        this.mentionBox.hidden = true;
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      void this.send();
    }
  }

  private onTyping(userId: string): void {
    if (!userId || userId === this.me.user_id) return;
    const old = this.typing.get(userId);
    if (old) clearTimeout(old.timer);
    this.typing.set(userId, {
      name: this.nameOf(userId),
      timer: setTimeout(() => {
        this.typing.delete(userId);
        this.paintTyping();
      }, TYPING_TTL_MS),
    });
    this.paintTyping();
  }

  private stopTyping(users: ReadonlySet<string>): void {
    let changed = false;
    for (const u of users) {
      const t = this.typing.get(u);
      if (!t) continue;
      clearTimeout(t.timer);
      this.typing.delete(u);
      changed = true;
    }
    if (changed) this.paintTyping();
  }

  private paintTyping(): void {
    this.typingEl.textContent = typingLine([...this.typing.values()].map((t) => t.name));
  }

  // ---- notices ----

  private onNotice(n: HubNotice): void {
    if (!n.room_id) return;
    if (n.kind === "members") {
      if (n.room_id === this.roomId) void this.refetchRoom(true);
      return;
    }
    if (n.room_id !== this.roomId) return; // the unread counter has it
    switch (n.kind) {
      case "watermark":
        void this.loadMarks();
        return;
      case "path":
        void this.loadPath();
        return;
      case "message":
        void this.loadTimeline(false);
        void this.loadPath();
        void this.loadDrafts();
        return;
      case "typing":
        this.onTyping(n.user_id ?? "");
        return;
      case "presence":
        void this.loadPresence();
        return;
      case "summary": {
        const id = n.stream_id ?? "";
        if (n.done) this.summaries.set(id, n.final ?? n.error ?? this.summaries.get(id) ?? "");
        else this.summaries.set(id, (this.summaries.get(id) ?? "") + (n.text ?? ""));
        this.showAssistant(this.summaries.get(id) ?? "");
        return;
      }
      default:
        void this.loadMembers();
        void this.loadTimeline(false);
    }
  }

  // ---- room assistant ----

  private showAssistant(text: string, notice?: string, error = false): void {
    clear(this.assistantOut);
    this.assistantOut.append(h("div", { class: error ? "tc-assistant-err" : "tc-assistant-text", text }));
    if (notice) this.assistantOut.append(h("div", { class: "muted small tc-coverage", text: notice }));
  }

  private assistantError(e: unknown, code: string, draft: boolean): void {
    const msg = errText(e);
    const status = Number((e as { status?: number })?.status ?? 0);
    let text: string;
    if (status === 429 || msg.includes("rate-limited")) text = "Слишком часто: ассистент отвечает раз в 10 секунд на комнату";
    else if (status === 503 || msg.includes("LLM не настроен")) text = "Ассистент недоступен: модель не настроена";
    else if (draft && (msg.includes("нет сообщений") || msg.includes("assistant_read"))) text = "В комнате пока нет сообщений, из которых можно составить ответ";
    else text = "Не удалось: " + msg;
    this.showAssistant(text, undefined, true);
    reportAnomaly(code, msg);
  }

  private async runAssistant<T>(op: string, req: Record<string, unknown>, code: string, draft: boolean, take: (r: T) => string): Promise<void> {
    if (this.assistantBusy || !this.roomId) return;
    this.assistantBusy = true;
    this.host?.classList.add("tc-assistant-busy");
    this.showAssistant("Ассистент думает…");
    try {
      const r = await capped(call<T>(op, req), ASSISTANT_CAP_MS, "Ассистент не ответил за 45 с");
      const cov = (r as { coverage?: { transcript_partial?: boolean; transcript_notice?: string } } | null)?.coverage;
      this.showAssistant(take(r), cov?.transcript_partial ? cov.transcript_notice : undefined);
      if (draft) {
        await this.loadDrafts();
        await this.loadTimeline(true);
      }
    } catch (e) {
      this.assistantError(e, code, draft);
    } finally {
      this.assistantBusy = false;
      this.host?.classList.remove("tc-assistant-busy");
    }
  }

  private async summarize(): Promise<void> {
    await this.runAssistant<{ summary?: string }>("teamchat.summarize", { room_id: this.roomId }, "teamchat_summarize", false, (r) => r?.summary || "Сводка пуста: в комнате нечего пересказать");
  }

  private async ask(): Promise<void> {
    if (this.assistantBusy || !this.roomId) return;
    let question = "";
    const ok = await formDialog({ title: "Вопрос ассистенту", fields: [{ name: "q", placeholder: "вопрос о переписке", required: true }], confirm: "Спросить", submit: async (v) => void (question = v.q) });
    if (!ok) return;
    await this.runAssistant<{ answer?: string }>("teamchat.qa", { room_id: this.roomId, question }, "teamchat_qa", false, (r) => r?.answer || "Ответа нет");
  }

  private async draft(): Promise<void> {
    await this.runAssistant<{ draft?: string }>("teamchat.drafts.generate", { room_id: this.roomId }, "teamchat_draft", true, (r) => r?.draft || "");
  }

  // ---- files ----

  private async uploadFile(file: File): Promise<void> {
    if (this.upload || !this.roomId) {
      if (this.upload) toast("Дождитесь конца прошлой передачи", "info");
      return;
    }
    const room = this.roomId;
    const abort = new AbortController();
    const progress = h("span", { class: "small muted tc-progress", text: "передача… 0%" });
    const card = h("div", { class: "tc-msg mine first optimistic tc-upload" }, h("div", { class: "tc-bubble" }, h("div", { class: "tc-file-name", text: shownName(file.name) }), progress, h("button", { class: "btn small ghost tc-cancel", type: "button", text: "Отмена", onclick: () => abort.abort() })));
    let fileId = "";
    this.upload = { abort, fileId, card };
    this.timeline.append(card);
    this.timeline.scrollTop = this.timeline.scrollHeight;
    try {
      const init = await call<{ file_id: string }>("teamchat.filesInit", { room_id: room, name: file.name, size: file.size, mime: file.type || "application/octet-stream" });
      fileId = init.file_id;
      this.upload.fileId = fileId;
      // The pieces go one after another (the program appends them in call
      // order), each a slice of the file sent unencoded as the call's body;
      // an empty file sends one empty piece.
      let offset = 0;
      do {
        if (abort.signal.aborted) throw new DOMException("aborted", "AbortError");
        const piece = file.slice(offset, offset + FILE_PIECE);
        offset = Math.min(offset + FILE_PIECE, file.size);
        const r = await callWithBytes<{ received: number; total: number }>("teamchat.filesChunkBytes", piece, { room_id: room, file_id: fileId });
        const pct = r?.total ? Math.floor((100 * r.received) / r.total) : 100;
        progress.textContent = "передача… " + pct + "%";
      } while (offset < file.size);
      if (abort.signal.aborted) throw new DOMException("aborted", "AbortError");
      await call("teamchat.filesFinish", { room_id: room, file_id: fileId });
      card.remove();
      await this.loadTimeline(true);
    } catch (e) {
      card.remove();
      if (abort.signal.aborted) {
        if (fileId) void call("teamchat.filesCancel", { room_id: room, file_id: fileId }).catch(() => {});
      } else toast("Файл не отправлен: " + errText(e), "error");
    } finally {
      this.upload = null;
    }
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
      const prep = await call<{ token: string; size: number; mime: string }>("teamchat.filesDownloadPrep", { room_id: this.roomId, file_id: ev.file_id });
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

  // ---- new room, invitation, joining ----

  async newRoom(): Promise<void> {
    let created: (Room & { relay_ok?: boolean }) | null = null;
    const ok = await formDialog({
      title: "Новая комната",
      fields: [
        { name: "name", placeholder: "название комнаты", value: "Наша комната", required: true },
        { name: "relay_url", placeholder: "адрес сервера обмена (wss://…)", behind: "Свой сервер обмена" },
      ],
      confirm: "Создать",
      submit: async (v) => {
        try {
          created = await call<Room & { relay_ok?: boolean }>("teamchat.createRoom", { name: v.name.trim(), relay_url: v.relay_url.trim() });
        } catch (e) {
          return "Не удалось создать комнату: " + errText(e);
        }
      },
    });
    const room = created as (Room & { relay_ok?: boolean }) | null;
    if (!ok || !room) return;
    await this.refreshRooms();
    await this.selectRoom(room.id);
    void this.loadMe();
    if (!room.relay_url) {
      // No relay at all: the room lives on the local network, where an invitation lets others in.
      toast("Комната работает в локальной сети: войти в неё можно по приглашению, находясь в той же сети", "info", 6000);
      return;
    }
    if (room.relay_ok === false) {
      toast("Комната создана только на этом устройстве: сервер обмена недоступен, приглашение пока не отправить", "info", 6000);
      return;
    }
    toast("Комната создана", "ok");
    void this.showInvite();
  }

  async showInvite(): Promise<void> {
    if (!this.roomId) {
      await infoDialog("Пригласить", (close) => [h("p", { class: "muted", text: "Сначала выберите или создайте комнату." }), h("div", { class: "dialog-actions" }, h("button", { class: "btn primary", type: "button", text: "Понятно", onclick: close }))]);
      return;
    }
    const room = this.roomId;
    const name = shownName(this.rooms.find((r) => r.id === room)?.name);
    await infoDialog("Приглашение", (close) => {
      const body = h("div", { class: "tc-invite" }, h("p", { class: "muted", text: "Создаём приглашение…" }));
      const load = async () => {
        clear(body);
        body.append(h("p", { class: "muted", text: "Создаём приглашение…" }));
        let code: string;
        try {
          code = (await call<{ code: string }>("teamchat.invite", { room_id: room })).code;
        } catch (e) {
          const msg = errText(e);
          reportAnomaly("teamchat_invite", msg);
          clear(body);
          body.append(h("p", { class: "tc-dialog-err", role: "alert", text: msg.includes("relay недоступен") ? "Сервер обмена недоступен — приглашение не создано." : "Приглашение не создано." }), h("button", { class: "btn small", type: "button", text: "Повторить", onclick: () => void load() }));
          return;
        }
        const message = inviteMessage(name, code);
        const copy = (text: string, btn: HTMLButtonElement, label: string) => {
          const done = (ok: boolean) => (btn.textContent = ok ? "Скопировано" : "Не скопировано");
          const fallback = () => {
            const ta = h("textarea", {}) as HTMLTextAreaElement;
            ta.value = text;
            document.body.append(ta);
            ta.select();
            let ok = false;
            try {
              ok = document.execCommand("copy");
            } catch {
              ok = false;
            }
            ta.remove();
            done(ok);
          };
          if (navigator.clipboard?.writeText) navigator.clipboard.writeText(text).then(() => done(true), fallback);
          else fallback();
          setTimeout(() => (btn.textContent = label), 2500);
        };
        const copyAll = h("button", { class: "btn primary small tc-copy-all", type: "button", text: "Копировать сообщение" }) as HTMLButtonElement;
        copyAll.addEventListener("click", () => copy(message, copyAll, "Копировать сообщение"));
        const copyCode = h("button", { class: "btn small tc-copy-code", type: "button", text: "Копировать код" }) as HTMLButtonElement;
        copyCode.addEventListener("click", () => copy(code, copyCode, "Копировать код"));
        const save = h("button", {
          class: "btn small ghost",
          type: "button",
          text: "Сохранить файл",
          onclick: () => {
            const url = URL.createObjectURL(new Blob([code + "\n"], { type: "application/octet-stream" }));
            const a = h("a", { href: url, download: "quorel-join.quorel-invite" }) as HTMLAnchorElement;
            a.click();
            setTimeout(() => URL.revokeObjectURL(url), 10000);
          },
        });
        clear(body);
        const pre = h("textarea", { class: "field mono tc-invite-text", readonly: true, rows: 9 }) as HTMLTextAreaElement;
        pre.value = message;
        body.append(pre, h("div", { class: "dialog-actions" }, save, copyCode, copyAll));
      };
      void load();
      return [body, h("div", { class: "dialog-actions" }, h("button", { class: "btn ghost", type: "button", text: "Закрыть", onclick: close }))];
    });
  }

  async joinByCode(): Promise<void> {
    let joined: Room | null = null;
    const ok = await formDialog({
      title: "Войти по коду",
      text: "Вставьте код или всё сообщение-приглашение целиком.",
      fields: [{ name: "code", placeholder: "код приглашения", multiline: true, required: true }],
      confirm: "Войти",
      extra: (inputs, err) => {
        const pick = h("input", { type: "file", accept: ".quorel-invite,text/plain", hidden: true, class: "tc-invite-file" }) as HTMLInputElement;
        pick.addEventListener("change", async () => {
          const f = pick.files?.[0];
          pick.value = "";
          if (!f) return;
          if (f.size > INVITE_FILE_MAX) {
            err.textContent = "Файл приглашения больше 8 КБ — это не приглашение";
            return;
          }
          inputs.get("code")!.value = (await f.text()).trim();
        });
        return h("div", {}, pick, h("button", { class: "link small", type: "button", text: "Открыть файл приглашения", onclick: () => pick.click() }));
      },
      submit: async (v) => {
        try {
          joined = await call<Room>("teamchat.join", { code: v.code.trim() });
        } catch (e) {
          return "Не удалось войти: " + errText(e);
        }
      },
    });
    const room = joined as Room | null;
    if (!ok || !room) return;
    await this.refreshRooms();
    await this.selectRoom(room.id);
    void this.loadMe();
    toast("Комната добавлена", "ok");
  }
}

export const teamChat = new TeamChatViewImpl();

/** The view object the tab registry mounts. */
export const teamChatView: View = {
  init: (host) => teamChat.init(host),
  onactivate: () => teamChat.onactivate(),
};

tcShared.roomTouched = (id) => {
  if (id === teamChat.roomId) void teamChat.selectRoom(id);
};
