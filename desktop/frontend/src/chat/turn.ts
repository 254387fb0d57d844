// The turn controller of the chat view: the send path (a turn, a chat
// command, a steer, the queue), which frame belongs to the shown turn and what
// each frame does, stop, the turn watchdog and the pickup after a lost stream.
import { call, currentEnv } from "../data/api";
import { openChatStream, type ChatStreamHandle, type Frame } from "../data/chat-stream";
import { onReconnect } from "../data/bridge";
import { state, notifyState, onStateChange } from "../core/state";
import { storage } from "../core/dom";
import { toast } from "../ui/dialogs";
import type { Shell } from "../ui/shell";
import { pref } from "../ui/prefs";
import { wordError } from "../ui/status-format";
import { toolResultText } from "./cards-dom";
import { coreText } from "../core/i18n";
import type { Composer } from "./composer";
import { newMsg, type Attachment, type Msg, type ToolCall } from "./model";
import type { StreamMonitor } from "./monitor";
import { PermissionWindow } from "./permission";
import { QuestionCards, type QuestionRecord } from "./questions";
import { SendQueue } from "./queue";
import type { MessageList } from "./render";
import { Steering } from "./steering";
import { argsFromAction } from "./tools";
import { forgetFrom, lastUserPlace, rememberTurn } from "./turn-marks";

/** The core ends a turn after 30 minutes; the page waits a minute longer. */
export const TURN_WAIT_MS = 31 * 60_000;
export const TURN_WAIT_CLOSED_MS = 30_000;
const STUCK_CHECK_MS = 60_000;
const TERMINAL = new Set(["done", "error"]);
const STEP_STOP_REASON = "остановлено пользователем";
const PICKUP_WAIT_MS = 4_000;

const NOTICE_TEXT: Record<string, string> = {
  perm_window_closed: "Окно разрешения закрыто: вызов отклонён.",
  question_window_closed: "Вопрос закрыт без ответа.",
  perm_answer_no_id: "Ответ на разрешение без идентификатора отклонён.",
  pickup_truncated: "Ход подхвачен без начала: первые события уже вытеснены.",
};

interface Waiter {
  gen: number;
  settled: boolean;
  reason: string;
  resolve: (reason: string) => void;
}

export interface TurnDeps {
  shell: Shell;
  list: MessageList;
  monitor: StreamMonitor;
  composer: Composer;
  /** Hosts of the question cards and of the send queue. */
  questionBox: HTMLElement;
  queueStrip: HTMLElement;
  ops: { reread(): Promise<void>; syncStored(): Promise<void>; createSession(): Promise<void> };
  /** Resolves once a session being created for the shown chat exists. */
  pendingCreate(): Promise<void>;
  openSession(id: string): Promise<void>;
}

export interface TurnController {
  enter(): void;
  stop(): void;
  queueNow(): void;
  skipStep(id: string): Promise<void>;
  isSending(): boolean;
  /** The session of the turn in flight ("" when none ran yet). */
  turnSid(): string;
  liveEntry(): Msg | undefined;
  /** Asks the program to replay a running or just finished turn of `sid`. */
  resume(sid: string): void;
  /** Closes the permission and question windows of the shown session. */
  dismissWindows(): void;
  /** The shown chat moves on (a new session): the live turn goes on in the program, unseen here. */
  abandon(): void;
}

export function turnController(deps: TurnDeps): TurnController {
  const { list, monitor, composer, ops } = deps;

  // --- state ----------------------------------------------------------------
  let handle: ChatStreamHandle | null = null;
  let gen = 0;
  let token: { gen: number; sid: string; notifyParent?: string } | null = null;
  let replaceAnswer = false;
  let replaceReasoning = false;
  let stopMark = false;
  let sending = false;
  let turnSid = "";
  let waiter: Waiter | null = null;
  let watchdog: ReturnType<typeof setTimeout> | 0 = 0;
  let stuckTimer: ReturnType<typeof setTimeout> | 0 = 0;
  let pickupTimer: ReturnType<typeof setTimeout> | 0 = 0;
  let afterTurn: (() => Promise<void>) | null = null;
  let turnStarted = 0;
  let turnCost = 0;
  // Receipts of calls that were refused or failed, by call id, until their last status.
  const receipts = new Map<string, string>();

  const queue = new SendQueue(deps.queueStrip, {
    shown: () => state.sessionId,
    giveBack: (text) => {
      if (!composer.text) composer.set(text);
    },
    sendNow: () => {
      queue.setPaused(state.sessionId, false);
      drainQueue();
    },
  });
  // Another session on screen: its own waiting texts show, and go out if nothing runs.
  let queueShown = state.sessionId;
  onStateChange(() => {
    if (state.sessionId === queueShown) return;
    queueShown = state.sessionId;
    drainQueue();
  });
  const perms = new PermissionWindow((a) => {
    if (!handle) return;
    handle.send("perm_response", { ...a }).catch((e) => toast("Ответ на разрешение не отправлен: " + e.message, "error"));
  }, () => stop());
  const questions = new QuestionCards(deps.questionBox, async (p) => {
    if (!handle || handle.readyState !== "open") throw new Error("нет потока");
    await handle.send("question_response", p);
  });

  const msgs = () => list.msgs;
  const lastMsg = () => msgs()[msgs().length - 1];
  function liveEntry(): Msg | undefined {
    const m = lastMsg();
    return m && m.role === "assistant" && !m.done ? m : undefined;
  }
  const thinkingEntry = () => msgs().find((m) => m.role === "thinking");

  const steering = new Steering({
    list,
    monitor,
    send: async (sid, text) => {
      if (!handle || handle.readyState !== "open") throw new Error("нет потока");
      await handle.send("steer", { session_id: sid, text });
    },
    liveEntry,
    thinkingEntry,
    remember,
    giveBack: (text, missed, sid) => {
      queue.push({ text, files: [], missed, sid });
      if (!sending) drainQueue();
      return queue.isPaused(sid) ? "paused" : "next";
    },
  });

  // --- send path --------------------------------------------------------------
  function enter(): void {
    const text = composer.text;
    if (!text && !composer.files.length) return;
    if (sending) {
      if (turnSid && turnSid !== state.sessionId) {
        queue.push({ ...composer.takeMessage(text), sid: state.sessionId });
        composer.set("");
        toast("Сообщение уйдёт после ответа в другой сессии.");
        return;
      }
      composer.set("");
      // A steer carries text only: with attachments waiting, the text waits in the queue.
      if (composer.files.length) queue.push({ ...composer.takeMessage(text), sid: state.sessionId });
      else void steering.steer(text);
      return;
    }
    composer.set("");
    if (/^\/[^\s/]/.test(text) && !composer.files.length) {
      void runCommand(text);
      return;
    }
    const out = composer.takeMessage(text);
    void startTurn(out.text, out.files);
  }

  /** The queue button: the text (and attachments) go after the running answer. */
  function queueNow(): void {
    const text = composer.text;
    if (!text && !composer.files.length) return;
    queue.setPaused(state.sessionId, false);
    queue.push({ ...composer.takeMessage(text), sid: state.sessionId });
    composer.set("");
  }

  // A chat command ("/help", "/trace 50") is answered by the program without
  // a model call; a text naming no command goes to the model as usual.
  async function runCommand(text: string): Promise<void> {
    if (sending) return;
    sending = true;
    let answer: { text: string; reload: boolean } | null = null;
    try {
      await deps.pendingCreate();
      if (!state.sessionId) await ops.createSession();
      answer = await call<{ text: string; reload: boolean } | null>("chat.command", state.sessionId, text);
    } catch (e) {
      toast("Команда не выполнена: " + (e as Error).message, "error");
      composer.set(text);
      return;
    } finally {
      sending = false;
    }
    if (!answer) {
      void startTurn(text, []);
      return;
    }
    if (answer.reload) await deps.openSession(state.sessionId);
    // The program's answer is complete when it arrives: it ends like a finished turn.
    list.msgs.push(newMsg("user", text, { local: true }), newMsg("assistant", answer.text, { done: true, local: true }));
    list.render();
  }

  // --- turn -------------------------------------------------------------------
  function ensureHandle(): ChatStreamHandle {
    if (handle && handle.readyState !== "closed") return handle;
    handle = openChatStream();
    handle.onmessage = (f) => onFrame(f);
    handle.onopen = () => {
      if (state.sessionId) handle!.send("resume", { session_id: state.sessionId }).catch(() => {});
    };
    handle.onclose = () => {
      if (sending) {
        monitor.note("stream_closed", "the chat stream closed during a turn");
        endSending();
        release("stream_closed");
      }
    };
    return handle;
  }

  function armWatchdog(): void {
    if (watchdog) clearTimeout(watchdog);
    const ms = handle && handle.readyState === "open" ? TURN_WAIT_MS : TURN_WAIT_CLOSED_MS;
    watchdog = setTimeout(() => {
      watchdog = 0;
      monitor.anomaly("no_done_timeout", "no closing frame within " + ms / 1000 + " s");
      release("no_done_timeout");
    }, ms);
  }

  function release(reason: string): void {
    const w = waiter;
    if (!w || w.settled) return;
    w.settled = true;
    w.reason = reason;
    w.resolve(reason);
  }

  async function startTurn(text: string, files: Attachment[]): Promise<void> {
    if (sending) return;
    sending = true;
    composer.setSending(true);
    try {
      await deps.pendingCreate();
      if (!state.sessionId) await ops.createSession();
    } catch (e) {
      sending = false;
      composer.setSending(false);
      composer.set(text);
      toast("Не удалось создать сессию: " + (e as Error).message, "error");
      return;
    }
    turnSid = state.sessionId;
    monitor.start();
    const th = thinkingEntry();
    if (th) list.remove(th);
    list.collapseFinished();
    list.msgs.push(newMsg("user", text, { files: files.length ? files : undefined }));
    forgetFrom(turnSid, lastUserPlace(list.msgs));
    list.msgs.push(newMsg("thinking"));
    list.render();
    stopMark = false;
    gen++;
    token = { gen, sid: turnSid };
    replaceAnswer = replaceReasoning = false;
    turnStarted = Date.now();
    turnCost = 0;
    const myGen = gen;
    const released = new Promise<string>((resolve) => (waiter = { gen: myGen, settled: false, reason: "", resolve }));
    armWatchdog();
    const h0 = ensureHandle();
    void h0.send("chat", { session_id: turnSid, message: text, display_mode: state.displayMode, intent: "", files: files.length ? files : undefined }).catch((e) => {
      onFrame({ type: "error", session_id: turnSid, error: String(e?.message ?? e), synthetic: true });
    });
    const reason = await released;
    afterRelease(reason, myGen);
  }

  function afterRelease(reason: string, myGen: number): void {
    if (watchdog) clearTimeout(watchdog);
    watchdog = 0;
    const abnormal = reason === "no_done_timeout" || reason === "sendbtn_stuck" || reason === "foreign";
    if (abnormal) {
      monitor.note(reason, "turn released by " + reason);
      if (sending) endSending();
    }
    const th = thinkingEntry();
    if (th) list.remove(th);
    if (abnormal) {
      const live = liveEntry();
      if (live) closeStopped(live, "Ход прерван: ответ не завершился.");
      else if (lastMsg()?.role !== "assistant") {
        const m = newMsg("assistant", "", { done: true, stopped: true, error: "Ход прерван: ответ не завершился." });
        list.push(m);
        remember(m);
      }
    }
    list.render();
    composer.setSending(false);
    composer.focus();
    if (myGen === gen) waiter = null;
    sending = false;
    composer.setSending(false);
    runAfterTurn();
    drainQueue();
  }

  /** The store is read after a turn only once it is released: a read while sending is skipped. */
  function runAfterTurn(): void {
    const f = afterTurn;
    afterTurn = null;
    if (f) void f();
  }

  /** The one path of every turn end. */
  function endSending(): void {
    perms.dismissAll();
    questions.dismissAll();
    steering.settleLeftovers();
    composer.setSending(false);
  }

  function closeStopped(m: Msg, text?: string): void {
    m.done = true;
    m.stopped = true;
    if (text) m.content = (m.content ? m.content + "\n\n" : "") + text;
    list.redraw(m);
    remember(m);
  }

  /** What the store will not hold of the answer (stopped, its error, steering lines) is kept by the page. */
  function remember(m: Msg): void {
    rememberTurn(state.sessionId, msgs(), m);
  }

  function drainQueue(): void {
    queue.draw();
    if (sending || queue.isPaused(state.sessionId) || !queue.items.length) return;
    const it = queue.shift()!;
    void startTurn(it.text, it.files);
  }

  function stop(): void {
    stopMark = true;
    const sid = token?.sid || state.sessionId;
    // What waits for this session's answer waits for the user now.
    queue.setPaused(sid, true);
    queue.draw();
    // The stop is a call of its own: it goes out also while the event stream is
    // still connecting or has just been lost (the turn runs on regardless).
    if (sid) ensureHandle().send("stop", { session_id: sid }).catch(() => {});
    composer.stopBtn.hidden = true;
    endSending();
    const live = liveEntry();
    if (live) {
      live.done = true;
      live.stopped = true;
      list.redraw(live);
      remember(live);
    } else {
      const th = thinkingEntry();
      if (th) list.remove(th);
    }
    release("stop");
  }

  async function skipStep(id: string): Promise<void> {
    if (!handle || handle.readyState !== "open") {
      toast("Шаг нельзя остановить: нет связи с ходом.", "error");
      return;
    }
    try {
      await handle.send("skip_step", { session_id: token?.sid || state.sessionId, step_id: id, reason: STEP_STOP_REASON });
      toast("Запрос на остановку шага отправлен.");
    } catch (e) {
      toast("Не удалось остановить шаг: " + (e as Error).message, "error");
    }
  }

  // --- frames -----------------------------------------------------------------
  function onFrame(f: Frame): void {
    try {
      handleFrame(f);
    } catch (e) {
      monitor.anomaly("frame_failed", String((e as Error)?.message ?? e), { type: f?.type });
    }
  }

  const sidOf = (f: Frame) => (typeof f.session_id === "string" ? f.session_id : "");

  function passesGate(f: Frame): boolean {
    const sid = sidOf(f);
    return !!token && token.gen === gen && (!sid || sid === token.sid);
  }

  function handleFrame(f: Frame): void {
    const sid = sidOf(f);
    monitor.event(f.type);
    switch (f.type) {
      case "session_forked": {
        const fk = (f.fork ?? {}) as { session_id?: string; parent_id?: string; name?: string };
        if (token && token.gen === gen && fk.session_id) {
          if (storage.get("quorel-auto-fork") === "notify") {
            token = { gen, sid: fk.session_id, notifyParent: state.sessionId };
            toast("Сессия продолжилась в ответвлении «" + (fk.name || fk.session_id.slice(0, 8)) + "».");
          } else {
            token = { gen, sid: fk.session_id };
            turnSid = fk.session_id;
            state.sessionId = fk.session_id;
            state.sessionName = fk.name ?? "";
            notifyState();
            void deps.shell.refreshSessions();
            toast("Длинная сессия ответвлена: продолжаю в новой.");
          }
        }
        return;
      }
      case "skip_ack":
      case "skip_missed": {
        const step = (f.step ?? {}) as { id?: string; reason?: string };
        if (f.type === "skip_missed") {
          toast("Останавливать нечего: шаг уже завершён.");
          return;
        }
        toast(step.reason === "cancelled" ? "Шаг отменён." : "Шаг будет пропущен.");
        perms.dismissAll();
        const owner = [...msgs()].reverse().find((m) => m.toolCalls?.some((c) => c.id === step.id));
        if (owner && step.id) {
          (owner.toolStatus ??= {})[step.id] = "skipped";
          list.cardStatus(owner, step.id, "skipped");
        }
        return;
      }
      case "steer_ack":
      case "steer_leftover": {
        const texts = ((f.steer ?? {}) as { texts?: string[] }).texts ?? [];
        for (const x of texts) steering.settle(x, f.type === "steer_ack" ? "ack" : "leftover");
        return;
      }
      case "pickup": {
        if (sid && sid !== state.sessionId) return;
        clearPickup();
        const known = !!token && token.gen === gen && token.sid === sid;
        token = { gen, sid: sid || state.sessionId };
        // A replay starts from the turn's beginning, also when this page is already
        // showing the turn (another tab of the browser asked for it): it replaces.
        replaceAnswer = replaceReasoning = true;
        if (!known) {
          // The stored answer of this turn (saved so far) becomes the live one the replay replaces.
          const last = lastMsg();
          if (last && last.role === "assistant" && last.done && !sending) {
            last.done = false;
            list.redraw(last);
          }
          if (!sending) {
            sending = true;
            turnCost = 0;
            turnSid = token.sid;
            composer.setSending(true);
            const myGen = gen;
            void new Promise<string>((resolve) => (waiter = { gen: myGen, settled: false, reason: "", resolve })).then((r) => afterRelease(r, myGen));
            armWatchdog();
          }
        }
        return;
      }
      case "perm_request":
      case "question_request":
      case "question_answer": {
        const accepted = sid ? sid === state.sessionId || token?.notifyParent === state.sessionId : passesGate(f);
        if (!accepted) {
          if (f.type === "perm_request" && handle) handle.send("perm_response", { id: String(f.id ?? ""), approved: false, modified: false, text: "" }).catch(() => {});
          return;
        }
        if (f.type === "perm_request") perms.request({ id: String(f.id ?? ""), tool: String(f.tool ?? ""), args: String(f.args ?? "") });
        else if (f.type === "question_request") questions.request(String(f.id ?? ""), (f.question ?? {}) as QuestionRecord);
        else questions.outcome(String(f.id ?? ""), (f.question ?? {}) as QuestionRecord);
        return;
      }
      case "session_stats": {
        // The frame carries the session's figures and this turn's own share.
        const turn = (f.turn ?? {}) as { cost?: { total_cost?: number } };
        if (passesGate(f)) turnCost = Number(turn.cost?.total_cost ?? 0) || 0;
        return;
      }
      case "notice":
        if (f.code === "perm_answer_no_id" || f.code === "perm_window_closed" || f.code === "question_window_closed") {
          toast(NOTICE_TEXT[String(f.code)] ?? String(f.message ?? ""));
          return;
        }
    }

    if (!passesGate(f)) {
      if (TERMINAL.has(f.type) && !liveTurn()) release("foreign");
      monitor.note(TERMINAL.has(f.type) ? "foreign_terminal" : "foreign_frame", "frame of another stream dropped", { type: f.type, sid });
      return;
    }
    if (sid && sid !== state.sessionId && token!.notifyParent !== state.sessionId) {
      if (TERMINAL.has(f.type)) {
        token = null;
        endSending();
        release(f.type);
      }
      return;
    }
    clearPickup();
    if (sending && !TERMINAL.has(f.type)) armWatchdog();

    switch (f.type) {
      case "thinking":
        if (!liveEntry() && !thinkingEntry()) list.push(newMsg("thinking"));
        return;
      case "delta":
      case "thinking_delta":
        return onText(f.type === "delta" ? "content" : "reasoning", String((f.type === "delta" ? f.delta : f.reasoning) ?? ""));

      case "notice": {
        const code = String(f.code ?? "");
        const text = NOTICE_TEXT[code] ?? coreText(String(f.message ?? ""));
        if (code === "pickup_truncated") {
          const live = liveEntry();
          if (live) {
            live.truncated = true;
            list.redraw(live);
          }
        }
        if (text) toast(text);
        const th = thinkingEntry();
        if (th && text) {
          th.notice = text;
          list.redraw(th);
        }
        return;
      }
      case "tool_run":
        return onToolRun(f);
      case "tool_output": {
        const id = String(f.tool_call_id ?? "");
        const out = toolResultText(String(f.output ?? ""), String(f.error ?? ""));
        const owner = [...msgs()].reverse().find((m) => m.toolCalls?.some((c) => c.id === id)) ?? liveEntry();
        if (!owner || !id) return;
        (owner.outputs ??= {})[id] = out;
        list.setOutput(owner, id, out);
        return;
      }
      case "tool_calls":
        if (stopMark) return;
        return onToolCalls((f.tool_calls as ToolCall[]) ?? []);
      case "usage": {
        const last = [...msgs()].reverse().find((m) => m.role === "assistant");
        if (last) last.usage = f.usage as Msg["usage"];
        return;
      }
      case "tool_receipt": {
        // The receipt comes before the call's last status: a refusal or a failure outranks "done".
        const r = (f.tool_receipt ?? {}) as { id?: string; status?: string };
        if (r.id && (r.status === "error" || r.status === "skipped")) receipts.set(r.id, r.status);
        return;
      }
      case "cache_diag":
        return;
      case "error":
        return onError(f);
      case "done":
        return onDone(f);
      default:
        monitor.note("unknown_frame", "frame of unknown type " + f.type);
    }
  }

  const liveTurn = () => !!token && token.gen === gen && sending;

  function ensureLive(): Msg {
    const live = liveEntry();
    if (live) return live;
    const th = thinkingEntry();
    const m = newMsg("assistant", "", { toolCalls: [], toolStatus: {}, outputs: {} });
    if (th) list.remove(th);
    list.resetLive();
    list.push(m);
    return m;
  }

  function onText(kind: "content" | "reasoning", text: string): void {
    if (stopMark) return;
    const m = ensureLive();
    if (kind === "content") {
      if (replaceAnswer) {
        m.content = text;
        replaceAnswer = false;
      } else m.content += text;
    } else if (replaceReasoning) {
      m.reasoning = text;
      replaceReasoning = false;
    } else m.reasoning = (m.reasoning ?? "") + text;
    if (list.answerOf(m)) list.scheduleLive(m);
    else list.render();
  }

  function onToolRun(f: Frame): void {
    const id = String(f.id ?? "");
    const status = String(f.status ?? "");
    const tool = String(f.tool ?? "");
    let owner = [...msgs()].reverse().find((m) => m.toolCalls?.some((c) => c.id === id));
    if (!owner) {
      if (status !== "running" || stopMark) return;
      owner = ensureLive();
      const call: ToolCall = { id, type: "function", function: { name: tool, arguments: JSON.stringify(argsFromAction(tool, String(f.action ?? ""))) } };
      (owner.toolCalls ??= []).push(call);
      (owner.toolStatus ??= {})[id] = "running";
      list.addCard(owner, call, "running");
      return;
    }
    const st = owner.toolStatus ??= {};
    let shown = status;
    if (status === "done" && receipts.has(id)) shown = receipts.get(id) === "error" ? "failed" : "refused";
    receipts.delete(id);
    if (!["skipped", "refused", "failed"].includes(st[id] ?? "")) st[id] = shown;
    list.cardStatus(owner, id, st[id]);
  }

  function onToolCalls(calls: ToolCall[]): void {
    const m = ensureLive();
    const st = (m.toolStatus ??= {});
    for (const c of calls) {
      if (!c?.id) continue;
      if (!m.toolCalls!.some((x) => x.id === c.id)) {
        m.toolCalls!.push(c);
        st[c.id] ??= "running";
        list.addCard(m, c, st[c.id]);
      } else {
        const i = m.toolCalls!.findIndex((x) => x.id === c.id);
        m.toolCalls![i] = c;
      }
    }
  }

  function isKeyError(f: Frame): boolean {
    return /key|ключ/i.test(String(f.code ?? "")) || /api[- _]?key|api-ключ|ключ api|no api key/i.test(String(f.error ?? ""));
  }

  function onError(f: Frame): void {
    token = null;
    replaceAnswer = replaceReasoning = false;
    if (!stopMark && !f.synthetic) monitor.anomaly("error_without_done", String(f.error ?? ""), { code: f.code });
    list.flushLive();
    const worded = wordError({ status: Number(f.status ?? 0) || undefined, code: String(f.code ?? ""), error: String(f.error ?? "") });
    const keyMissing = worded.kind === "key" || isKeyError(f);
    const text = keyMissing ? "Не настроен API-ключ: ассистенту нечем отвечать." : worded.text;
    const th = thinkingEntry();
    let m = liveEntry();
    if (th) list.remove(th);
    if (!m) {
      m = newMsg("assistant", "", { done: true });
      list.push(m);
    }
    m.done = true;
    m.stopped = true;
    m.error = text;
    m.errorDetail = keyMissing ? "" : worded.detail;
    m.errorHint = keyMissing;
    list.redraw(m);
    remember(m);
    endSending();
    release("error");
  }

  function onDone(f: Frame): void {
    const stopped = stopMark;
    stopMark = false;
    token = null;
    replaceAnswer = replaceReasoning = false;
    list.flushLive();
    if (f.reload) {
      void ops.reread();
      endSending();
      release("done");
      return;
    }
    const th = thinkingEntry();
    if (th) list.remove(th);
    let m = [...msgs()].reverse().find((x) => x.role === "assistant");
    const last = lastMsg();
    if (!m || last?.role === "user") {
      m = newMsg("assistant", "");
      list.msgs.push(m);
    }
    const content = typeof f.content === "string" ? f.content : undefined;
    const reasoning = typeof f.reasoning === "string" ? f.reasoning : "";
    if (!m.content && !m.toolCalls?.length && !content) m.content = "_Модель вернула пустой ответ._";
    if (reasoning.length > (m.reasoning ?? "").length) m.reasoning = reasoning;
    let reread_ = false;
    if (!stopped && content !== undefined && content !== m.content && !m.content.startsWith("_Модель")) {
      monitor.anomaly("content_mismatch", "final content differs from the streamed text", { streamed: m.content.length, final: content.length });
      if (content.length > m.content.length) reread_ = true;
    }
    m.done = true;
    if (turnCost > 0) m.cost = turnCost;
    m.elapsedMs = Number(f.elapsed_ms ?? 0) || Date.now() - turnStarted;
    if (Date.now() - turnStarted > 30_000 && pref("quorel-notify-done", true)) chime();
    list.reset([...list.msgs]);
    afterTurn = reread_ ? ops.reread : ops.syncStored;
    const willRelease = !!waiter && !waiter.settled;
    endSending();
    release("done");
    if (!willRelease) runAfterTurn();
    const myGen = gen;
    if (stuckTimer) clearTimeout(stuckTimer);
    stuckTimer = setTimeout(() => {
      if (gen !== myGen) return;
      if (composer.sendBtn.disabled) {
        monitor.anomaly("sendbtn_stuck", "send button still disabled 60 s after done");
        composer.sendBtn.disabled = false;
        composer.stopBtn.hidden = true;
        release("sendbtn_stuck");
      }
    }, STUCK_CHECK_MS);
  }

  function chime(): void {
    try {
      const ctx = new AudioContext();
      const o = ctx.createOscillator();
      const g = ctx.createGain();
      o.frequency.value = 880;
      g.gain.setValueAtTime(0.05, ctx.currentTime);
      g.gain.exponentialRampToValueAtTime(0.0001, ctx.currentTime + 0.4);
      o.connect(g).connect(ctx.destination);
      o.start();
      o.stop(ctx.currentTime + 0.4);
    } catch {
      /* no audio */
    }
  }


  // --- recovery after a lost event stream --------------------------------------
  function clearPickup(): void {
    if (pickupTimer) clearTimeout(pickupTimer);
    pickupTimer = 0;
  }

  onReconnect(() => {
    if (!state.sessionId || !handle || handle.readyState !== "open") return;
    if (sending) {
      // The replay of the running turn replaces what is shown instead of doubling it.
      replaceAnswer = replaceReasoning = true;
      toast("Связь восстановлена: ход продолжается, ответ будет подхвачен.");
      clearPickup();
      pickupTimer = setTimeout(() => {
        pickupTimer = 0;
        replaceAnswer = replaceReasoning = false;
        const live = liveEntry();
        if (live) closeStopped(live, "Связь вернулась, но продолжения хода не пришло.");
        endSending();
        release("no_pickup");
        void ops.reread();
      }, PICKUP_WAIT_MS);
    }
    handle.send("resume", { session_id: state.sessionId }).catch(() => {});
  });


  // --- start ------------------------------------------------------------------
  composer.setSending(false);
  if (currentEnv() === "desktop") ensureHandle();

  return {
    enter,
    stop,
    queueNow,
    skipStep,
    isSending: () => sending,
    turnSid: () => turnSid,
    liveEntry,
    resume: (sid) => {
      if (handle && handle.readyState === "open") handle.send("resume", { session_id: sid }).catch(() => {});
    },
    dismissWindows: () => {
      perms.dismissAll();
      questions.dismissAll();
      queue.draw();
    },
    abandon: () => {
      gen++;
      token = null;
      replaceAnswer = replaceReasoning = false;
      clearPickup();
      list.flushLive();
      endSending();
      release("new_session");
    },
  };
}
