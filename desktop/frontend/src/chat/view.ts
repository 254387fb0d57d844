// The chat view: its layout, and the parts it joins: the message list, the
// composer, the turn controller and the session operations (opening a
// session, a new one, the one shown at start).
import { call } from "../data/api";
import { h, storage } from "../core/dom";
import { icon } from "../core/icons";
import { t } from "../core/i18n";
import { state, notifyState } from "../core/state";
import { toast } from "../ui/dialogs";
import type { Shell } from "../ui/shell";
import { SESSION_KEY, sessionRead } from "../ui/sessions";
import { Composer } from "./composer";
import { fromStored } from "./model";
import { StreamMonitor } from "./monitor";
import { MessageList } from "./render";
import { placeOf, rememberPlace } from "./scroll-memory";
import { sessionOps } from "./session-ops";
import { turnController, type TurnController } from "./turn";
import { withMarks } from "./turn-marks";

export interface ChatApi {
  newSession(): Promise<void>;
  openSession(id: string): Promise<void>;
  refreshProviders(): void;
  /** Empties the chat and takes a fresh id without asking the store (after deleting all). */
  resetTo(id: string): void;
}

export function startChatView(shell: Shell, showKeyCard: () => void): ChatApi {
  // --- layout -------------------------------------------------------------
  shell.chat.append(
    h("div", { class: "empty-state chat-empty" }, h("div", { class: "empty-icon" }, icon("spark", "ic big")), h("h2", { text: t("chat.empty.title") }), h("p", { class: "muted", text: t("chat.empty.text") })),
  );
  const qbox = h("div", { class: "qcards" });
  const queueStrip = h("div", { class: "queue-strip" });
  shell.strips.append(qbox, queueStrip);
  // The parts call each other only after start, through these late bindings.
  let turn: TurnController;
  const composer = new Composer(shell.inputArea, {
    enter: () => turn.enter(),
    stop: () => turn.stop(),
    queue: () => turn.queueNow(),
  });
  shell.chat.parentElement!.style.position = "relative";
  composer.tray.listen(shell.chat.parentElement!, composer.input);

  // Faults of the stream are counted in the status bar, in the flow of its line.
  const monitor = new StreamMonitor(() => document.querySelector<HTMLElement>(".statusbar") ?? shell.strips);
  const checkpoints = new Map<number, string>();
  const list = new MessageList(shell.chat, {
    onSkipStep: (id) => void turn.skipStep(id),
    onRestore: (m) => void ops.restore(m),
    onFork: (m) => void ops.fork(m),
    onKeyHint: showKeyCard,
    canRestore: (m) => m.srcIndex !== undefined && checkpoints.has(m.srcIndex) && !turn.isSending(),
    diagnose: (c, msg, meta) => monitor.internal(c, msg, meta),
    live: (m) => m === turn.liveEntry(),
  });

  // The reader's place in each session, noted at most once per frame.
  let opening = false;
  let placeFrame = 0;
  shell.chat.addEventListener("scroll", () => {
    if (placeFrame || !state.sessionId || opening) return;
    placeFrame = requestAnimationFrame(() => {
      placeFrame = 0;
      if (!opening) rememberPlace(state.sessionId, { top: shell.chat.scrollTop, bottom: list.nearBottom() });
    });
  }, { passive: true });

  // --- sessions ---------------------------------------------------------------
  let pendingCreate: Promise<void> | null = null;
  const ops = sessionOps({
    list,
    checkpoints,
    isSending: () => turn.isSending(),
    setComposer: (text) => {
      composer.set(text);
      composer.focus();
    },
    openSession: (id) => openSession(id),
    refreshSessions: () => void shell.refreshSessions(),
  });

  async function openSession(id: string): Promise<void> {
    performance.mark("quorel-session-open");
    // A turn of the session left keeps running; its frames are no longer drawn here.
    const place = placeOf(id);
    opening = true;
    state.sessionId = id;
    state.sessionName = "";
    turn.dismissWindows();
    list.reset([]);
    try {
      const s = await call<{ id: string; name?: string; title?: string; messages?: unknown[] }>("sessions.get", id);
      if (state.sessionId !== id) return;
      sessionRead(s);
      state.sessionName = s.name || s.title || state.sessionNames.get(id) || "";
      await ops.loadCheckpoints(id);
      const t0 = performance.now();
      list.reset(withMarks(id, fromStored((s.messages ?? []) as never[])));
      if (place && !place.bottom) shell.chat.scrollTop = place.top;
      performance.measure("quorel-session-render", { start: t0, end: performance.now() });
      performance.measure("quorel-session-shown", "quorel-session-open");
    } catch (e) {
      toast("Не удалось открыть сессию: " + (e as Error).message, "error");
    } finally {
      if (state.sessionId === id) opening = false;
    }
    notifyState();
    await shell.refreshSessions();
    turn.resume(id);
  }

  // --- turns ------------------------------------------------------------------
  turn = turnController({
    shell,
    list,
    monitor,
    composer,
    questionBox: qbox,
    queueStrip,
    ops,
    pendingCreate: async () => {
      if (pendingCreate) await pendingCreate;
    },
    openSession,
  });

  // Settings that change how answers are drawn.
  window.addEventListener("quorel-redraw", () => list.reset([...list.msgs]));

  // --- start ------------------------------------------------------------------
  void (async () => {
    try {
      const rows = (await call<Array<{ id: string; name?: string; title?: string }>>("sessions.list", { archived: "0" })) ?? [];
      for (const r of rows) state.sessionNames.set(r.id, (r.name || r.title || "").trim());
      const stored = storage.get(SESSION_KEY);
      const pick = rows.find((r) => r.id === stored) ?? rows[0];
      if (pick && !state.sessionId) await openSession(pick.id);
    } catch {
      /* an empty chat */
    }
  })();

  return {
    newSession: async () => {
      // The live turn ends on this page; it goes on in the program.
      turn.abandon();
      list.reset([]);
      checkpoints.clear();
      state.sessionName = t("add.session");
      pendingCreate = ops.createSession();
      try {
        await pendingCreate;
        await ops.loadCheckpoints(state.sessionId);
      } catch {
        void shell.refreshSessions();
      } finally {
        pendingCreate = null;
        composer.focus();
      }
    },
    openSession,
    refreshProviders: () => {},
    resetTo: (id) => {
      turn.dismissWindows();
      list.reset([]);
      checkpoints.clear();
      state.sessionId = id;
      state.sessionName = "";
      notifyState();
      void shell.refreshSessions();
    },
  };
}
