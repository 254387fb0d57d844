// The main window's frame: rail, side panel, tab strip, header strip, views
// area, module bar and the strips above the composer. The chrome follows the
// active tab.
import { call, callOp, currentEnv } from "../data/api";
import { shownName } from "../core/invisible";
import { browserFrame } from "../data/env";
import { h, clear, closeOnOutside } from "../core/dom";
import { icon } from "../core/icons";
import { t, tn } from "../core/i18n";
import { state, sessionLabel, onStateChange, type SessionSummary } from "../core/state";
import { TabRegistry, type TabDescriptor } from "./tabs";
import { toast } from "./dialogs";
import { SessionList, saveName, editInline, onSessionRead } from "./sessions";
import { modulePills } from "./modules";
import { teamChat } from "../teamchat/view-stub";
import { tcShared } from "../teamchat/shared";
import { badgeText } from "../teamchat/format";
import { confirmDialog } from "./dialogs";

export interface ShellHooks {
  newSession(): Promise<void>;
  openSession(id: string): Promise<void>;
  showKeyCard(): void;
}

type PanelMode = "sessions" | "rooms" | "module" | "none";

/** Width of the session name below which the tabs give up their labels. */
const NAME_ROOM = 140;

export interface Shell {
  tabs: TabRegistry;
  chat: HTMLElement;
  inputArea: HTMLElement;
  strips: HTMLElement;
  keyStrip: HTMLElement;
  refreshChrome(): void;
  refreshSessions(): Promise<void>;
  openPanel(): Promise<void>;
  highlight(id: string): Promise<boolean>;
  setTeamChat(available: boolean): void;
}

export function buildShell(hooks: ShellHooks): Shell {
  const rail = h("nav", { class: "rail", "aria-label": "Разделы" });
  const panelBtn = h("button", { class: "icon-btn rail-btn", type: "button", "aria-expanded": "false" }, icon("panel"));
  const helpBtn = h("button", { class: "icon-btn rail-btn", type: "button", title: t("help.open"), "aria-label": t("help.open"), onclick: () => void import("./help").then((m) => m.toggleHelp()) }, icon("book"));
  const settingsBtn = h("button", { class: "icon-btn rail-btn", type: "button", title: t("settings.open"), "aria-label": t("settings.open"), onclick: () => void import("./settings").then((m) => m.toggleSettings(tabs)) }, icon("gear"));
  const railTabs = h("div", { class: "rail-tabs" });
  rail.append(h("div", { class: "rail-logo", title: "Quorel" }, icon("spark")), panelBtn, railTabs, h("span", { class: "grow" }), helpBtn, settingsBtn);

  const panelContent = h("div", { class: "panel-content" });
  const sidepanel = h("aside", { class: "sidepanel", id: "sidepanel", "aria-label": "Боковая панель" }, h("div", { class: "panel-title" }), panelContent);
  const backdrop = h("div", { class: "panel-backdrop", onclick: () => setPanelOpen(false) });

  const strip = h("div", { class: "tabstrip", role: "tablist" });
  const pluginsBox = h("div", { class: "tabstrip-plugins" });
  strip.append(pluginsBox);

  const nameStrip = h("div", { class: "name-strip" });
  // The window manager draws the window's title bar with its own minimise,
  // maximise and close buttons; the page adds only what it lacks, hiding to
  // the tray. A page opened in a browser has no window of ours to act on.
  const winBtns = h("div", { class: "win-btns" });
  if (currentEnv() === "desktop" && !browserFrame(location.search)) {
    winBtns.append(h("button", { class: "icon-btn", type: "button", title: t("window.hide"), "aria-label": t("window.hide"), onclick: () => callOp("HideToTray").catch(() => {}) }, icon("tray")));
  } else winBtns.hidden = true;
  const topbar = h("header", { class: "topbar" }, strip, h("div", { class: "topbar-drag" }), nameStrip, winBtns);

  // The tabs keep their whole labels while the header also has room for a
  // readable piece of the session name; with less room (a narrow window, the
  // side panel open) the tabs other than the active one show their icons
  // alone, their labels as tooltips. No tab is ever cut or scrolled away.
  let fitFrame = 0;
  function fitTabs(): void {
    fitFrame = 0;
    topbar.classList.remove("compact-tabs");
    const name = nameStrip.querySelector<HTMLElement>(".name");
    const nameShort = !!name && name.clientWidth < Math.min(NAME_ROOM, name.scrollWidth);
    const over = strip.scrollWidth > strip.clientWidth + 1 || topbar.scrollWidth > topbar.clientWidth + 1;
    if (nameShort || over) topbar.classList.add("compact-tabs");
  }
  const scheduleFit = () => {
    if (!fitFrame) fitFrame = requestAnimationFrame(fitTabs);
  };
  new ResizeObserver(scheduleFit).observe(topbar);
  new MutationObserver(scheduleFit).observe(strip, { subtree: true, childList: true, characterData: true, attributes: true, attributeFilter: ["hidden", "class"] });

  const chat = h("div", { class: "chat", id: "chat", role: "log", "aria-live": "polite" });
  const keyStrip = h(
    "div",
    { class: "strip warn", id: "key-strip", hidden: true },
    icon("key"),
    h("span", { text: t("keystrip.text") }),
    h("button", { class: "btn small", type: "button", text: t("keystrip.button"), onclick: () => hooks.showKeyCard() }),
  );
  const strips = h("div", { class: "strips" }, keyStrip);
  const inputArea = h("div", { class: "input-area", id: "input-area" });
  const viewsArea = h("div", { class: "views-area", id: "views-area", hidden: true });
  const addLabel = h("span", { class: "add-label" });
  const addBtn = h("button", { class: "add-btn", type: "button" }, icon("plus"), addLabel);
  const pills = h("div", { class: "pills" });
  watchPillEdges(pills);
  const modbar = h("div", { class: "modbar" }, addBtn, pills);
  const main = h("main", { class: "main" }, topbar, chat, viewsArea, h("div", { class: "bottom" }, strips, modbar, inputArea));
  document.body.append(h("div", { class: "app", id: "app" }, rail, sidepanel, backdrop, main));

  const tabs = new TabRegistry({ rail: railTabs, strip, plugins: pluginsBox, chatArea: [chat, inputArea, strips], viewsArea });

  let panelOpen = false;
  let teamchat = false;

  const modeOf = (id: string): PanelMode => {
    if (id === "chat") return "sessions";
    if (id === "teamchat") return "rooms";
    const side = tabs.get(id)?.sidebar;
    return side && side.shown?.() !== false ? "module" : "none";
  };
  const modeLabel = (id: string): string => {
    const m = modeOf(id);
    if (m === "sessions") return t("sidebar.sessions");
    if (m === "rooms") return t("sidebar.teamchat");
    const d = tabs.get(id);
    return t(d?.sidebar?.label ?? d?.label ?? id);
  };

  // The user opens and closes the panel; a tab without a panel of its own
  // shows none, and the panel comes back with the next tab that has one.
  let panelWanted = false;
  const hasPanel = () => modeOf(tabs.currentId()) !== "none";

  function showPanel(open: boolean): void {
    panelOpen = open;
    document.body.classList.toggle("panel-open", open);
    panelBtn.setAttribute("aria-expanded", String(open));
    panelBtn.classList.toggle("active", open);
  }
  function setPanelOpen(open: boolean): void {
    panelWanted = open;
    showPanel(open && hasPanel());
  }
  panelBtn.addEventListener("click", () => {
    if (panelOpen) setPanelOpen(false);
    else void openPanel();
  });

  const sessions = new SessionList({
    openSession: (id) => hooks.openSession(id),
    newSession: () => hooks.newSession(),
    renamed: () => {
      drawNameStrip();
      void drawModbar();
    },
  });
  const renderSessions = () => sessions.render(panelContent);

  function openRoom(id: string): void {
    tabs.activate("teamchat");
    void teamChat.selectRoom(id);
  }

  async function deleteRoom(id: string, name: string): Promise<void> {
    const ok = await confirmDialog({ title: "Удалить комнату с этого устройства?", text: "Комната «" + name + "» и её переписка исчезнут только здесь; у остальных участников всё останется.", confirm: "Удалить" });
    if (!ok) return;
    try {
      await call("teamchat.roomDelete", { room_id: id });
      teamChat.forgetRoom(id);
      if (panelOpen && modeOf(tabs.currentId()) === "rooms") void drawPanel();
      void drawModbar();
    } catch (e) {
      toast("Не удалось удалить комнату: " + (e as Error).message, "error");
    }
  }

  async function renderRooms(): Promise<void> {
    const list = h("ul", { class: "list tc-rooms" }, h("li", { class: "muted small pad", text: t("panel.loading") }));
    clear(panelContent);
    panelContent.append(list);
    try {
      const rooms = (await call<Array<{ id: string; name?: string }>>("teamchat.rooms")) ?? [];
      list.replaceChildren();
      if (!rooms.length) list.append(h("li", { class: "muted small pad", text: t("panel.empty") }));
      for (const r of rooms) {
        if (!r?.id) continue;
        const n = tcShared.counts.get(r.id) ?? 0;
        const badge = badgeText(n);
        const name = shownName(r.name) || r.id;
        list.append(
          h(
            "li",
            { class: "row" + (r.id === teamChat.roomId ? " active" : ""), "data-id": r.id, onclick: () => openRoom(r.id) },
            h("span", { class: "dot" }),
            h("span", { class: "row-name", title: name, text: name }),
            badge ? h("span", { class: "tc-unread", title: tn("unread", n), text: badge }) : null,
            h("button", { class: "icon-btn small tc-room-del", type: "button", title: "Удалить с этого устройства", "aria-label": "Удалить комнату " + name, onclick: (e: Event) => (e.stopPropagation(), void deleteRoom(r.id, name)) }, icon("close")),
          ),
        );
      }
    } catch {
      list.replaceChildren(h("li", { class: "muted small pad", text: t("panel.failed") }));
    }
  }

  // The unread counts changed, or the rooms did.
  tcShared.roomsChanged = () => {
    if (panelOpen && modeOf(tabs.currentId()) === "rooms") void drawPanel();
    if (modeOf(tabs.currentId()) === "rooms") void drawModbar();
  };
  tcShared.highlightRoom = (id) => {
    if (panelOpen && modeOf(tabs.currentId()) === "rooms") {
      if (panelRow(id)) void highlight(id);
      else void drawPanel();
    }
    if (modeOf(tabs.currentId()) === "rooms") void drawModbar();
  };
  tcShared.tabActive = () => tabs.currentId() === "teamchat";

  function roomMenu(): void {
    const open = document.querySelector(".tc-add-menu");
    if (open) {
      open.remove();
      return;
    }
    void openPanel();
    const menu = h(
      "div",
      { class: "tc-add-menu", role: "menu" },
      h("button", { class: "tc-menu-item", type: "button", role: "menuitem", text: t("add.room"), onclick: () => (menu.remove(), void teamChat.newRoom()) }),
      h("button", { class: "tc-menu-item", type: "button", role: "menuitem", text: t("add.join"), onclick: () => (menu.remove(), void teamChat.joinByCode()) }),
    );
    document.body.append(menu);
    const r = addBtn.getBoundingClientRect();
    menu.style.width = "260px";
    menu.style.left = Math.max(8, Math.min(window.innerWidth - 268, r.left)) + "px";
    menu.style.top = Math.min(window.innerHeight - menu.offsetHeight - 8, r.bottom + 6) + "px";
    if (r.bottom + 6 + menu.offsetHeight > window.innerHeight) menu.style.top = Math.max(8, r.top - 6 - menu.offsetHeight) + "px";
    closeOnOutside(menu, [addBtn]);
  }

  async function drawPanel(): Promise<void> {
    const id = tabs.currentId();
    const mode = modeOf(id);
    (sidepanel.querySelector(".panel-title") as HTMLElement).textContent = modeLabel(id);
    if (mode === "sessions") return renderSessions();
    if (mode === "rooms") return renderRooms();
    clear(panelContent);
    const d = tabs.get(id)!;
    if (mode === "module") {
      if (d.sidebar?.render) {
        try {
          await d.sidebar.render(panelContent, d);
        } catch (e) {
          console.error("[panel]", e);
        }
        return;
      }
      panelContent.append(h("div", { class: "section-label", text: t(d.sidebar?.section ?? d.label) }), h("button", { class: "row", type: "button", text: t(d.label), onclick: () => tabs.activate(id) }));
      return;
    }
  }

  async function openPanel(): Promise<void> {
    setPanelOpen(true);
    if (panelOpen) return drawPanel();
  }

  // A session's or room's row in the panel, found by comparing ids: an id
  // never becomes part of a selector.
  function panelRow(id: string): HTMLElement | null {
    for (const row of panelContent.querySelectorAll<HTMLElement>(".list .row[data-id]")) if (row.dataset.id === id) return row;
    return null;
  }

  async function highlight(id: string): Promise<boolean> {
    for (let i = 0; i < 15; i++) {
      const row = panelRow(id);
      if (row) {
        for (const r of panelContent.querySelectorAll(".list .row.active")) r.classList.remove("active");
        row.classList.add("active");
        row.scrollIntoView({ block: "nearest" });
        return true;
      }
      await new Promise((r) => setTimeout(r, 40));
    }
    return false;
  }

  function drawNameStrip(): void {
    scheduleFit();
    clear(nameStrip);
    const id = tabs.currentId();
    if (id !== "chat") {
      nameStrip.append(h("span", { class: "name", text: t(tabs.get(id)?.label ?? id) }));
      return;
    }
    const label = state.sessionId ? state.sessionName || state.sessionId.slice(0, 8) : "Новая сессия";
    nameStrip.append(
      h("span", { class: "name", title: label, text: label }),
      h("button", { class: "icon-btn small", type: "button", title: t("header.rename"), "aria-label": t("header.rename"), disabled: !state.sessionId, onclick: () => rename() }, icon("edit")),
      h("button", { class: "icon-btn small", type: "button", title: t("header.randomName"), "aria-label": t("header.randomName"), disabled: !state.sessionId, onclick: () => void randomName() }, icon("dice")),
    );
  }

  // The name may change elsewhere (the store renames a session after its
  // first message): the header follows unless the user is editing it, and so
  // does the session's row in the panel.
  onStateChange(() => {
    followInRow();
    if (tabs.currentId() !== "chat" || nameStrip.querySelector("input")) return;
    const label = state.sessionId ? state.sessionName || state.sessionId.slice(0, 8) : "Новая сессия";
    if (nameStrip.querySelector(".name")?.textContent !== label) drawNameStrip();
  });

  const listShown = () => panelOpen && modeOf(tabs.currentId()) === "sessions";
  const editingRow = () => !!panelContent.querySelector(".rename-field");

  function followInRow(): void {
    if (!listShown() || !state.sessionId || !state.sessionName || editingRow()) return;
    const name = panelRow(state.sessionId)?.querySelector<HTMLElement>(".row-name");
    const label = sessionLabel({ id: state.sessionId, name: state.sessionName });
    if (name && name.textContent !== label) name.textContent = label;
  }

  // A read of the current session (after each turn) may bring a new name and
  // more messages: the list is read again for the row's meta line.
  let rowsFrame = 0;
  onSessionRead((s) => {
    if (s.id !== state.sessionId || !listShown() || rowsFrame) return;
    rowsFrame = requestAnimationFrame(() => {
      rowsFrame = 0;
      if (listShown() && !editingRow()) sessions.redraw();
    });
  });

  async function applyName(name: string): Promise<void> {
    const sid = state.sessionId;
    if (!sid) return;
    const r = saveName(sid, state.sessionName, name);
    if (!r.changed) return;
    drawNameStrip();
    await r.sent;
    void drawModbar();
    if (panelOpen) void drawPanel();
  }
  function rename(): void {
    const el = nameStrip.querySelector<HTMLElement>(".name");
    if (!el || !state.sessionId) return;
    editInline(el, state.sessionName, (v) => void applyName(v));
  }
  async function randomName(): Promise<void> {
    try {
      const r = await call<unknown>("session.name");
      const name = typeof r === "string" ? r : String((r as { name?: string })?.name ?? "");
      if (name) await applyName(name);
    } catch (e) {
      toast("Не удалось придумать имя: " + (e as Error).message, "error");
    }
  }

  let barSeq = 0;
  async function drawModbar(): Promise<void> {
    const id = tabs.currentId();
    const mode = modeOf(id);
    const seq = ++barSeq;
    modbar.hidden = mode === "none";
    document.body.classList.toggle("outside-chat", id !== "chat");
    document.body.classList.toggle("merged", mode === "sessions" || mode === "rooms");
    const action = addActionOf(id);
    addBtn.hidden = !action;
    if (action) {
      addBtn.title = action.label;
      addBtn.setAttribute("aria-label", action.label);
      addLabel.textContent = action.label;
    }
    clear(pills);
    if (mode === "sessions") {
      try {
        const rows = (await call<SessionSummary[]>("sessions.list", { archived: "0" })) ?? [];
        for (const r of rows) state.sessionNames.set(r.id, (r.name || r.title || "").trim());
        if (seq !== barSeq) return;
        for (const s of rows.filter((r) => r.id !== state.sessionId).slice(0, 12))
          pills.append(h("button", { class: "pill", type: "button", title: sessionLabel(s), text: sessionLabel(s), onclick: () => (tabs.activate("chat"), void hooks.openSession(s.id)) }));
      } catch {
        if (seq === barSeq) clear(pills);
      }
    } else if (mode === "module" && id === "mods") {
      pills.append(...modulePills());
    } else if (mode === "rooms") {
      try {
        const rooms = (await call<Array<{ id: string; name?: string }>>("teamchat.rooms")) ?? [];
        if (seq !== barSeq) return;
        pills.append(h("button", { class: "pill tc-invite-pill", type: "button", text: "Пригласить", onclick: () => void teamChat.showInvite() }));
        for (const r of rooms) pills.append(h("button", { class: "pill" + (r.id === teamChat.roomId ? " active" : ""), type: "button", title: shownName(r.name) || r.id, text: shownName(r.name) || r.id, onclick: () => openRoom(r.id) }));
      } catch {
        if (seq === barSeq) clear(pills);
      }
    }
  }

  function addActionOf(id: string): { label: string; run: () => void } | null {
    if (id === "chat") return { label: t("add.session"), run: () => void hooks.newSession().then(() => openPanel()).then(() => highlight(state.sessionId)) };
    if (id === "teamchat") return { label: t("add.room"), run: () => roomMenu() };
    if (id === "editor") return { label: t("add.editor"), run: () => document.querySelector<HTMLElement>("#plugin-editor [data-open]")?.click() };
    if (id === "viewer") return { label: t("add.viewer"), run: () => document.querySelector<HTMLElement>("#plugin-viewer [data-open]")?.click() };
    const p = tabs.get(id)?.primary;
    return p ? { label: t(p.label), run: p.run } : null;
  }
  addBtn.addEventListener("click", () => addActionOf(tabs.currentId())?.run());

  function refreshChrome(): void {
    const id = tabs.currentId();
    const label = modeLabel(id);
    panelBtn.title = label;
    panelBtn.setAttribute("aria-label", label);
    panelBtn.disabled = !hasPanel();
    showPanel(panelWanted && hasPanel());
    drawNameStrip();
    void drawModbar();
    if (panelOpen) void drawPanel();
    tcShared.scheduleRefresh();
  }
  tabs.onChange(() => refreshChrome());

  function setTeamChat(available: boolean): void {
    teamchat = available;
    if (!available) tabs.remove("teamchat");
    refreshChrome();
  }

  return {
    tabs,
    chat,
    inputArea,
    strips,
    keyStrip,
    refreshChrome,
    refreshSessions: async () => {
      drawNameStrip();
      void drawModbar();
      if (panelOpen && modeOf(tabs.currentId()) === "sessions") await drawPanel();
    },
    openPanel,
    highlight,
    setTeamChat,
  };
  void teamchat;
}

export type { TabDescriptor };

/**
 * Marks the edges of the pill strip beyond which more pills stand (the
 * stylesheet fades them), as it scrolls, resizes or is drawn anew; a turn of
 * the wheel scrolls it sideways.
 */
function watchPillEdges(strip: HTMLElement): void {
  const mark = () => {
    const more = strip.scrollWidth - strip.clientWidth;
    strip.classList.toggle("more-left", more > 1 && strip.scrollLeft > 1);
    strip.classList.toggle("more-right", more > 1 && strip.scrollLeft < more - 1);
  };
  strip.addEventListener("scroll", mark, { passive: true });
  strip.addEventListener("wheel", (e) => {
    if (strip.scrollWidth <= strip.clientWidth || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
    strip.scrollLeft += e.deltaY;
    e.preventDefault();
  }, { passive: false });
  new ResizeObserver(mark).observe(strip);
  new MutationObserver(mark).observe(strip, { childList: true, subtree: true, characterData: true });
}
