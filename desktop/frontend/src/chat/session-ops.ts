// Session operations of the chat view: reading the store again, checkpoints,
// creating, restoring to a message and forking.
import { call } from "../data/api";
import { state, notifyState } from "../core/state";
import { toast, confirmDialog } from "../ui/dialogs";
import { fromStored, type Msg } from "./model";
import { withMarks } from "./turn-marks";
import { newSessionMode, rememberForkParent, sessionRead } from "../ui/sessions";
import type { MessageList } from "./render";

export interface SessionOpsContext {
  list: MessageList;
  /** Position of a user message in the store → the turn id of its checkpoint. */
  checkpoints: Map<number, string>;
  isSending(): boolean;
  setComposer(text: string): void;
  openSession(id: string): Promise<void>;
  refreshSessions(): void;
}

export function sessionOps(ctx: SessionOpsContext) {
  const { list, checkpoints } = ctx;
  const msgs = () => list.msgs;
  /** Turn ids of points that hold no snapshot of the files (the chat alone goes back). */
  const withoutFiles = new Set<string>();

  async function loadCheckpoints(sid: string): Promise<void> {
    checkpoints.clear();
    withoutFiles.clear();
    try {
      const cps = (await call<Array<{ turn_id?: string; message_idx?: number; has_snapshot?: boolean }>>("sessions.checkpoints", sid)) ?? [];
      for (const c of cps) {
        if (typeof c.message_idx !== "number" || !c.turn_id) continue;
        checkpoints.set(c.message_idx, c.turn_id);
        if (c.has_snapshot !== true) withoutFiles.add(c.turn_id);
      }
    } catch {
      /* restore buttons stay hidden */
    }
  }

  /** Reads the stored session again, replacing what is shown. */
  async function reread(): Promise<void> {
    const sid = state.sessionId;
    if (!sid) return;
    try {
      const s = await call<{ id: string; name?: string; messages?: unknown[] }>("sessions.get", sid);
      if (state.sessionId !== sid) return;
      sessionRead(s);
      await loadCheckpoints(sid);
      list.reset(withMarks(sid, fromStored((s.messages ?? []) as never[])));
    } catch (e) {
      toast("Не удалось перечитать сессию: " + (e as Error).message, "error");
    }
  }

  /** After a turn: positions of the shown messages in the store, for restore and fork. */
  async function syncStored(): Promise<void> {
    const sid = state.sessionId;
    if (!sid || ctx.isSending()) return;
    try {
      const s = await call<{ messages?: unknown[] }>("sessions.get", sid);
      if (state.sessionId !== sid) return;
      sessionRead(s);
      if (ctx.isSending()) return;
      await loadCheckpoints(sid);
      const stored = fromStored((s.messages ?? []) as never[]);
      // A chat command's entries are the page's own: the store has no place for them.
      const shown = msgs().filter((m) => m.role !== "thinking" && !m.local);
      const users = shown.filter((m) => m.role === "user");
      const storedUsers = stored.filter((m) => m.role === "user");
      if (users.length === storedUsers.length) users.forEach((m, i) => (m.srcIndex = storedUsers[i].srcIndex));
      const as = shown.filter((m) => m.role === "assistant");
      const sa = stored.filter((m) => m.role === "assistant");
      if (as.length === sa.length) as.forEach((m, i) => (m.srcIndex = sa[i].srcIndex));
      list.reset([...list.msgs]);
    } catch {
      /* positions stay unknown */
    }
  }

  async function createSession(): Promise<void> {
    const s = await call<{ id: string; name?: string }>("sessions.create", { mode: newSessionMode() });
    if (!s?.id) throw new Error("программа не вернула новую сессию");
    state.sessionId = s.id;
    state.sessionName = s.name || "Новая сессия";
    sessionRead(s);
    notifyState();
    ctx.refreshSessions();
  }

  async function restore(m: Msg): Promise<void> {
    const turnId = m.srcIndex !== undefined ? checkpoints.get(m.srcIndex) : undefined;
    if (!turnId || ctx.isSending()) return;
    const files = !withoutFiles.has(turnId);
    const ok = await confirmDialog({
      title: "Вернуться к этому сообщению?",
      text: files
        ? "Сообщения после него будут удалены, а файлы рабочей папки вернутся к состоянию до этого хода."
        : "Сообщения после него будут удалены. Файлы рабочей папки останутся как есть: снимка файлов до этого хода нет.",
      confirm: "Вернуть",
    });
    if (!ok) return;
    try {
      const r = await call<{ session?: { messages?: unknown[] }; restored_message?: string }>("sessions.restore", state.sessionId, { turn_id: turnId });
      await loadCheckpoints(state.sessionId);
      list.reset(withMarks(state.sessionId, fromStored((r?.session?.messages ?? []) as never[])));
      if (r?.restored_message) ctx.setComposer(r.restored_message);
      toast(files ? "Сессия и файлы возвращены." : "Сессия возвращена; файлы не менялись — снимка файлов не было.", "ok");
    } catch (e) {
      toast("Не удалось вернуться: " + (e as Error).message, "error");
    }
  }

  async function fork(m: Msg): Promise<void> {
    if (m.srcIndex === undefined) return;
    try {
      const r = await call<{ id?: string; session?: { id: string } }>("sessions.fork", state.sessionId, { message_index: m.srcIndex, name: "" });
      const id = r?.id ?? r?.session?.id;
      if (!id) throw new Error("программа не вернула новую сессию");
      rememberForkParent(id, state.sessionName || state.sessionNames.get(state.sessionId) || "");
      await ctx.openSession(id);
      toast("Создано ответвление сессии.", "ok");
    } catch (e) {
      toast("Не удалось ответвить сессию: " + (e as Error).message, "error");
    }
  }

  return { loadCheckpoints, reread, syncStored, createSession, restore, fork };
}
