// The team-chat tab: one room at a time, put together from its timeline, the
// composer and the side panel, with the room's title, delivery path and
// presence, the hub's notices, and the rooms' list. Every text that comes from
// a room or a peer becomes a text node, never markup.
import { call } from "../data/api";
import { h, storage } from "../core/dom";
import { icon } from "../core/icons";
import { shownName } from "../core/invisible";
import type { View } from "../ui/tabs";
import { subscribeTeamChat, type HubNotice } from "./stream";
import { tcShared } from "./shared";
import { forgetRoomMarks } from "./unread";
import { presenceOf } from "./format";
import { RoomState, type Room } from "./room";
import { Timeline } from "./timeline";
import { Composer } from "./composer";
import { SidePanel } from "./side";
import { joinByCode, newRoom, showInvite, type InviteHooks } from "./invites";

const PRESENCE_REPAINT_MS = 5000;
/** The room open last, opened again when the view comes up after a restart. */
const OPEN_ROOM_KEY = "quorel.tc.openRoom";

class TeamChatViewImpl {
  private readonly s = new RoomState();
  private host: HTMLElement | null = null;
  private titleEl!: HTMLElement;
  private pathEl!: HTMLElement;
  private noticesEl!: HTMLElement;
  private timeline!: Timeline;
  private composer!: Composer;
  private side!: SidePanel;
  private readonly invites: InviteHooks = {
    opened: async (id) => {
      await this.refreshRooms();
      await this.selectRoom(id);
      void this.side.loadMe();
    },
  };

  get roomId(): string {
    return this.s.roomId;
  }

  init(host: HTMLElement): void {
    if (host.dataset.mounted === "1") return;
    this.host = host;
    host.classList.add("tc-host");
    this.build(host);
    host.dataset.mounted = "1";
    void this.side.loadMe();
    const sub = subscribeTeamChat();
    sub.onmessage = (n) => this.onNotice(n);
    sub.onopen = () => {
      if (this.roomId) void this.refetchRoom(false);
    };
    setInterval(() => {
      if (!this.roomId) return;
      void this.timeline.load(false);
      void this.loadPath();
    }, 30000);
    setInterval(() => {
      if (this.roomId) void this.timeline.loadDrafts();
    }, 6000);
    setInterval(() => this.paintPresence(), PRESENCE_REPAINT_MS);
    void this.reopenLastRoom();
    document.addEventListener("visibilitychange", () => {
      if (document.visibilityState === "visible" && this.roomId) void this.timeline.reportRead();
    });
  }

  onactivate(): void {
    if (this.roomId) void this.timeline.load(false).then(() => this.timeline.reportRead());
  }

  // ---- layout ----

  private build(host: HTMLElement): void {
    this.titleEl = h("div", { class: "tc-title" });
    this.pathEl = h("div", { class: "tc-path small muted", hidden: true });
    const sideBtn = h("button", { class: "icon-btn", type: "button", title: "Участники и настройки", "aria-label": "Участники и настройки", onclick: () => this.side.toggle() }, icon("panel"));
    const inviteBtn = h("button", { class: "btn small ghost tc-invite-btn", type: "button", text: "Пригласить", onclick: () => void this.showInvite() });
    const head = h("div", { class: "tc-head" }, h("div", { class: "tc-head-text" }, this.titleEl, this.pathEl), inviteBtn, sideBtn);
    this.timeline = new Timeline(this.s, {
      wrote: (users) => this.composer.stopTyping(users),
      newRoom: () => void this.newRoom(),
      joinByCode: () => void this.joinByCode(),
      giveBack: (text) => this.composer.giveBack(text),
    });
    this.composer = new Composer(this.s, this.timeline);
    this.side = new SidePanel(this.s, this.timeline, host, {
      refreshRooms: () => void this.refreshRooms(),
      loadPath: () => void this.loadPath(),
      nameNotices: (texts) => this.showNameNotices(texts),
    });
    const c = this.composer;
    this.noticesEl = h("div", { class: "tc-notices", role: "status", hidden: true });
    const mainCol = h("div", { class: "tc-main" }, head, this.noticesEl, this.timeline.el, c.typingEl, c.mentionBox, c.el);
    host.append(h("div", { class: "tc-view" }, mainCol, this.side.el));
    this.drawEmpty();
  }

  /** Closes the view's popovers and side panel. */
  closePopovers(): void {
    this.composer.closePopovers();
    this.side.toggle(false);
    document.querySelector(".tc-menu")?.remove();
  }

  private drawEmpty(): void {
    this.titleEl.textContent = "Командный чат";
    this.titleEl.title = "";
    this.timeline.drawEmpty();
  }

  // ---- rooms ----

  async refreshRooms(): Promise<Room[]> {
    try {
      this.s.rooms = ((await call<Room[]>("teamchat.rooms")) ?? []).filter((r) => r && r.id);
    } catch {
      /* the old list stands */
    }
    tcShared.roomsChanged();
    return this.s.rooms;
  }

  roomName(id: string): string {
    const r = this.s.rooms.find((x) => x.id === id);
    return shownName(r?.name) || id;
  }

  /** Opens the room that was open when the program last ran, unless the user already chose one. */
  private async reopenLastRoom(): Promise<void> {
    const last = storage.get(OPEN_ROOM_KEY);
    if (!last) return;
    const rooms = await this.refreshRooms();
    if (this.roomId) return;
    if (rooms.some((r) => r.id === last)) await this.selectRoom(last);
  }

  async selectRoom(id: string): Promise<void> {
    if (!id) return;
    const s = this.s;
    const changed = id !== s.roomId;
    s.roomId = id;
    tcShared.openRoom = id;
    storage.set(OPEN_ROOM_KEY, id);
    this.timeline.open(changed);
    if (changed) {
      this.composer.reset();
      s.presence.clear();
      s.lastOnline.clear();
      this.pathEl.hidden = true;
      this.showNameNotices([]);
      this.side.reset();
    }
    if (!s.rooms.some((r) => r.id === id)) await this.refreshRooms();
    const room = s.rooms.find((r) => r.id === id);
    this.titleEl.textContent = shownName(room?.name) || id;
    this.titleEl.title = this.titleEl.textContent;
    this.side.showRoom(room);
    this.composer.showRoom(room);
    tcShared.highlightRoom(id);
    tcShared.scheduleRefresh();
    await Promise.all([this.side.loadMembers(), this.loadPath(), changed ? this.timeline.loadMarks() : null, changed ? this.timeline.loadDrafts() : null, this.loadPresence()]);
    await this.timeline.load(true);
  }

  forgetRoom(id: string): void {
    forgetRoomMarks(id);
    this.s.rooms = this.s.rooms.filter((r) => r.id !== id);
    if (storage.get(OPEN_ROOM_KEY) === id) storage.remove(OPEN_ROOM_KEY);
    if (this.roomId !== id) return;
    this.s.roomId = "";
    tcShared.openRoom = "";
    this.timeline.close();
    this.pathEl.hidden = true;
    this.showNameNotices([]);
    this.drawEmpty();
  }

  private async refetchRoom(withMembers: boolean): Promise<void> {
    if (withMembers) await Promise.all([this.side.loadMembers(), this.timeline.loadMarks(), this.timeline.loadDrafts()]);
    await this.timeline.load(false);
  }

  private showNameNotices(texts: string[]): void {
    this.noticesEl.replaceChildren(...texts.map((t) => h("div", { class: "tc-notice small", text: t })));
    this.noticesEl.hidden = !texts.length;
  }

  // ---- presence and the delivery path ----

  private async loadPresence(): Promise<void> {
    const s = this.s;
    const room = s.roomId;
    if (!room) return;
    try {
      const list = (await call<Array<{ user_id: string; status: string }>>("teamchat.presence", { room_id: room })) ?? [];
      if (room !== s.roomId) return;
      const now = Date.now();
      for (const [u, st] of s.presence) if (st === "online") s.lastOnline.set(u, now);
      s.presence.clear();
      for (const p of list) {
        s.presence.set(p.user_id, p.status);
        if (p.status === "online") s.lastOnline.set(p.user_id, now);
      }
      this.paintPresence();
    } catch {
      /* dots stay */
    }
  }

  private paintPresence(): void {
    if (!this.host) return;
    const s = this.s;
    const now = Date.now();
    for (const dot of this.host.querySelectorAll<HTMLElement>(".tc-avatar")) {
      const u = dot.dataset.user ?? "";
      const state = presenceOf(s.presence.get(u), s.lastOnline.get(u) ?? 0, now);
      const d = dot.querySelector(".tc-dot");
      if (d) d.className = "tc-dot " + state;
    }
  }

  private async loadPath(): Promise<void> {
    const room = this.roomId;
    if (!room) return;
    try {
      const p = await call<{ mode?: string; path?: string; peers?: number; lost?: boolean; relay_error?: string }>("teamchat.path", { room_id: room });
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
      // What the sync loop met at the room's relay last time, when it did not get through.
      if (p?.relay_error && p.path !== "direct") text = p.relay_error.charAt(0).toUpperCase() + p.relay_error.slice(1);
      this.pathEl.textContent = text;
      this.pathEl.hidden = false;
    } catch {
      this.pathEl.hidden = true;
    }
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
        void this.timeline.loadMarks();
        return;
      case "path":
        void this.loadPath();
        return;
      case "message":
        void this.timeline.load(false);
        void this.loadPath();
        void this.timeline.loadDrafts();
        return;
      case "typing":
        this.composer.onTyping(n.user_id ?? "");
        return;
      case "presence":
        void this.loadPresence();
        return;
      case "summary":
        this.side.onSummary(n.stream_id ?? "", !!n.done, n.text, n.final, n.error);
        return;
      default:
        void this.side.loadMembers();
        void this.timeline.load(false);
    }
  }

  // ---- new room, invitation, joining ----

  newRoom(): Promise<void> {
    return newRoom(this.s, this.invites);
  }

  showInvite(): Promise<void> {
    return showInvite(this.s);
  }

  joinByCode(): Promise<void> {
    return joinByCode(this.invites);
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
