// Boot: reads the window address, wires the transport, builds the window.
import { call, currentEnv } from "./data/api";
import { takeToken, setEventWindow } from "./data/bridge";
import { windowKind } from "./data/env";
import { installFetchShim } from "./data/fetch-shim";
import { openChatStream } from "./data/chat-stream";
import { startVisibilityReports } from "./data/visibility";
import { h } from "./core/dom";
import { icon } from "./core/icons";
import { state } from "./core/state";
import { applyTheme } from "./ui/prefs";
import { buildShell, type Shell } from "./ui/shell";
import { startOnboarding, showCard } from "./ui/onboarding";
import { placeholderViews } from "./ui/placeholder-views";
import { startChat } from "./ui/chat";
import { listenShellEvents } from "./ui/shell-events";
import { buildStatusBar } from "./ui/statusbar";
import { startUpdates } from "./ui/updates";
import { startModules } from "./ui/modules";
import { startVoice } from "./chat/voice";
import { loadPreferences, applyPageSettings } from "./ui/prefs";
import { settingsHooks } from "./ui/settings-hooks";
import { artifactHooks } from "./chat/artifact-card";
import type { SidebarDecl, View } from "./ui/tabs";
import { editorView, openInEditor } from "./ui/editor-stub";
import { trayHooks } from "./attach/tray";
import { installContextMenu } from "./spell/menu";
import { teamChatView } from "./teamchat/view-stub";
import { startUnread } from "./teamchat/unread";
import { keepFocusInDialogs } from "./ui/focus-keeper";
import { showTrustStrip } from "./ui/workspace-trust";

declare global {
  interface Window {
    quorelData?: { call: typeof call; openChatStream: typeof openChatStream };
    quorel?: Record<string, unknown>;
  }
}

function readAddress(): void {
  const q = new URLSearchParams(location.search);
  state.windowKind = windowKind(location.search, window.__QUOREL_BRIDGE__);
  state.fx = q.get("fx") || "full";
  document.body.classList.add(state.windowKind === "welcome" ? "welcome-view" : "main-view");
  document.body.dataset.fx = state.fx;
  document.body.setAttribute("data-file-drop-target", "");
}

let unreadStarted = false;

async function loadPlugins(shell: Shell): Promise<void> {
  let list: Array<Record<string, unknown>>;
  try {
    const r = await call<unknown>("plugins.list");
    list = Array.isArray(r) ? r : Array.isArray((r as { plugins?: unknown })?.plugins) ? (r as { plugins: Array<Record<string, unknown>> }).plugins : [];
  } catch {
    // A program without plugins has no team chat either: its tab stays hidden.
    shell.setTeamChat(false);
    return;
  }
  const pos = (p: Record<string, unknown>) => {
    const tab = (p.tab ?? {}) as Record<string, unknown>;
    const n = Number(tab.position ?? p.position);
    return Number.isFinite(n) && (tab.position ?? p.position) !== undefined ? n : 100;
  };
  list.sort((a, b) => pos(a) - pos(b));
  let teamchat = false;
  for (const p of list) {
    const id = String(p.id ?? "");
    if (!id) continue;
    if (id === "team-chat") {
      teamchat = true;
      continue;
    }
    const tab = (p.tab ?? {}) as Record<string, unknown>;
    const view = p.view && typeof p.view === "object" ? (p.view as Record<string, unknown>) : null;
    let mount = typeof p.view === "string" ? p.view : typeof view?.mount === "string" && view.mount ? (view.mount as string) : typeof tab.mount === "string" ? (tab.mount as string) : null;
    // The contacts registry's view is built into the page.
    if (id === "mailing.registry" && (!mount || !shell.tabs.views[mount])) mount = "ContactsView";
    shell.tabs.register({
      id,
      label: String(tab.label || p.name || id),
      icon: String(tab.icon || "folder"),
      order: pos(p),
      mount,
      pinned: false,
      sidebar: pluginSidebar(p.sidebar),
    });
  }
  shell.setTeamChat(teamchat);
  // The list is read again once the workspace is trusted: the counter starts once.
  if (teamchat && !unreadStarted) {
    unreadStarted = true;
    startUnread({ setBadge: (n) => shell.tabs.setBadge("teamchat", n) });
  }
}

/**
 * A plugin's panel declaration. The program lists the member for every
 * plugin, empty when the manifest declares no panel: that one is none, or the
 * tab's panel would hold its own name alone.
 */
function pluginSidebar(v: unknown): SidebarDecl | null {
  if (!v || typeof v !== "object") return null;
  const d = v as Record<string, unknown>;
  const said = (k: string) => typeof d[k] === "string" && (d[k] as string).trim() !== "";
  return said("label") || said("section") ? (d as SidebarDecl) : null;
}

function bootMain(): void {
  const shell = buildShell({
    newSession: () => chat.newSession(),
    openSession: (id) => chat.openSession(id),
    showKeyCard: () => showCard(true),
  });
  const tabs = shell.tabs;
  Object.assign(tabs.views, placeholderViews);
  // The contacts registry's code loads when its tab is first shown.
  let contactsCode: Promise<View> | null = null;
  const contacts = () => (contactsCode ??= import("./ui/contacts").then((m) => m.contactsView()));
  tabs.views.ContactsView = {
    init(host) {
      // The registry marks the host as mounted as soon as this returns; the
      // view's own start looks for that mark.
      void contacts().then((v) => {
        delete host.dataset.mounted;
        v.init(host);
      });
    },
    onactivate(host) {
      void contacts().then((v) => v.onactivate?.(host));
    },
  };
  tabs.views.TeamChatView = teamChatView;
  tabs.views.EditorView = editorView;
  // The image viewer's code loads when its tab or a picture is first opened.
  let viewerCode: Promise<typeof import("./viewer/image-viewer")> | null = null;
  const viewerModule = () =>
    (viewerCode ??= import("./viewer/image-viewer").then((m) => {
      m.imageViewer.bind(() => tabs.activate("viewer"), () => tabs.activate("chat"));
      return m;
    }));
  tabs.views.ViewerView = {
    init(host) {
      // The registry marks the host as mounted as soon as this returns.
      void viewerModule().then((m) => host.append(m.imageViewer.el));
    },
    onactivate() {
      void viewerModule().then((m) => m.imageViewer.fit());
    },
  };
  tabs.seedDisabled(["editor"]);
  tabs.register({ id: "chat", label: "view.assistant", icon: "spark", order: 0, pinned: true });
  tabs.register({ id: "editor", label: "view.editor", icon: "doc", order: 1, pinned: true, mount: "EditorView" });
  tabs.register({ id: "viewer", label: "view.viewer", icon: "eye", order: 2, pinned: true, mount: "ViewerView" });
  tabs.register({ id: "teamchat", label: "view.teamchat", icon: "chat", order: 3, pinned: true, mount: "TeamChatView" });
  const chat = startChat(shell);
  const bar = buildStatusBar(shell.inputArea);
  trayHooks.vision = () => bar.currentVision();
  trayHooks.view = (files, index) => void viewerModule().then((m) => m.imageViewer.open(files, index));
  installContextMenu();
  const composer = shell.inputArea.querySelector<HTMLElement>(".composer");
  const composerInput = document.getElementById("composer-input") as HTMLTextAreaElement | null;
  if (composer && composerInput) startVoice(composer, composerInput, composer.querySelector(".queue-btn"));
  applyPageSettings();
  void loadPreferences();
  startUpdates();
  startModules(tabs, () => shell.refreshChrome());
  artifactHooks.openMailSettings = () => void import("./ui/settings").then((m) => m.openSettings(tabs, "mail"));
  settingsHooks.languageChanged = () => void shell.refreshSessions();
  settingsHooks.clearedAll = (id) => chat.resetTo(id);
  settingsHooks.keySaved = () => void bar.refreshMenus();
  shell.refreshChrome();
  window.quorel = { tabs, showView: (n: string) => tabs.activate(n), mountPlugin: (id: string) => tabs.activate(id), chat };
  window.quorel.editor = { open: openInEditor, close: () => tabs.deactivate("editor"), isOpen: () => tabs.currentId() === "editor", view: editorView };
  void loadPlugins(shell);
  void showTrustStrip(shell.strips, () => void loadPlugins(shell));
  listenShellEvents(tabs);
  startOnboarding({
    keyStrip: (show) => (shell.keyStrip.hidden = !show),
    refreshProviders: () => void bar.refreshMenus(),
  });
}

function bootWelcome(): void {
  document.body.append(
    h("div", { class: "welcome-bg" }, h("div", { class: "glow a" }), h("div", { class: "glow b" })),
    h("div", { class: "welcome-brand" }, icon("spark"), h("span", { text: "Quorel" })),
  );
  startOnboarding({ keyStrip: () => {}, refreshProviders: () => {} });
}

function boot(): void {
  applyTheme();
  applyPageSettings();
  readAddress();
  takeToken();
  setEventWindow(state.windowKind);
  if (currentEnv() === "desktop") {
    installFetchShim();
    startVisibilityReports();
  }
  window.quorelData = { call, openChatStream };
  keepFocusInDialogs();
  if (state.windowKind === "welcome") bootWelcome();
  else bootMain();
  document.body.classList.add("ready");
  performance.mark("quorel-interactive");
}

if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", boot);
else boot();
