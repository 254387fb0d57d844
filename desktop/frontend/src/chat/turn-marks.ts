// What the store does not keep of a turn: that the user stopped it or that it
// failed (with the text shown), and the steering lines acknowledged during it.
// The page keeps them in its own storage per session, so an answer read back
// from the store (a reload, the next start) looks as it ended. A turn is named
// by the place of its user message among the session's user messages and the
// text the user sent.
import { storage } from "../core/dom";
import { newMsg, type Msg } from "./model";

export interface TurnMark {
  /** Place (from 1) of the turn's user message among the session's user messages. */
  n: number;
  /** The beginning of the user's text: the stored message starts with it (attachments follow). */
  text: string;
  stopped?: boolean;
  error?: string;
  errorHint?: boolean;
  steers?: Array<{ text: string; missed?: boolean }>;
}

const KEY = "quorel.chat.turnMarks";
const MAX_SESSIONS = 100;
const MAX_PER_SESSION = 50;
const MAX_TEXT = 2_000;
const TEXT_PREFIX = 200;

type Book = Record<string, TurnMark[]>;

function readBook(): Book {
  try {
    const v = JSON.parse(storage.get(KEY) ?? "{}");
    return v && typeof v === "object" && !Array.isArray(v) ? (v as Book) : {};
  } catch {
    return {};
  }
}

function writeBook(book: Book, sid: string, marks: TurnMark[]): void {
  // The session written last moves to the end; the oldest sessions go first.
  delete book[sid];
  if (marks.length) book[sid] = marks.slice(-MAX_PER_SESSION);
  const ids = Object.keys(book);
  for (const id of ids.slice(0, Math.max(0, ids.length - MAX_SESSIONS))) delete book[id];
  storage.set(KEY, JSON.stringify(book));
}

export function marksOf(sid: string): TurnMark[] {
  const v = readBook()[sid];
  return Array.isArray(v) ? v.filter((m) => m && typeof m.n === "number" && typeof m.text === "string") : [];
}

/** The user entries the store keeps: a chat command's own entries are not stored. */
function storedUsers(msgs: Msg[]): Msg[] {
  return msgs.filter((m) => m.role === "user" && !m.local);
}

const cut = (s: string) => (s.length > MAX_TEXT ? s.slice(0, MAX_TEXT) + "…" : s);

/** The mark of `answer` as it is shown now, or null when the answer has nothing the store lacks. */
export function markOf(msgs: Msg[], answer: Msg): TurnMark | null {
  const at = msgs.indexOf(answer);
  if (at < 0) return null;
  const users = storedUsers(msgs.slice(0, at));
  const user = users[users.length - 1];
  if (!user) return null;
  const mark: TurnMark = { n: users.length, text: user.content.slice(0, TEXT_PREFIX) };
  if (answer.stopped) mark.stopped = true;
  if (answer.error) mark.error = cut(answer.error);
  if (answer.errorHint) mark.errorHint = true;
  if (answer.steers?.length) mark.steers = answer.steers.slice(-20).map((s) => (s.missed ? { text: cut(s.text), missed: true } : { text: cut(s.text) }));
  return mark.stopped || mark.error || mark.steers ? mark : null;
}

/** Keeps what `answer` shows beyond the store, for the session `sid`. */
export function rememberTurn(sid: string, msgs: Msg[], answer: Msg): void {
  if (!sid) return;
  const mark = markOf(msgs, answer);
  if (!mark) return;
  const book = readBook();
  const marks = (Array.isArray(book[sid]) ? book[sid] : []).filter((m) => m.n !== mark.n);
  marks.push(mark);
  marks.sort((a, b) => a.n - b.n);
  writeBook(book, sid, marks);
}

/** A new turn at place `n` replaces what was there: marks from `n` on are forgotten. */
export function forgetFrom(sid: string, n: number): void {
  if (!sid) return;
  const book = readBook();
  const marks = Array.isArray(book[sid]) ? book[sid] : [];
  const kept = marks.filter((m) => m.n < n);
  if (kept.length !== marks.length) writeBook(book, sid, kept);
}

/** The place of the last stored user entry of `msgs` (0 when none). */
export function lastUserPlace(msgs: Msg[]): number {
  return storedUsers(msgs).length;
}

/**
 * Entries read from the store with the marks put back: the answer after the
 * marked user message gets its stop, error and steering lines; a turn whose
 * answer never reached the store gets an empty answer carrying them. A mark
 * whose user message is not at its place (the session changed) is ignored.
 */
export function applyMarks(msgs: Msg[], marks: TurnMark[]): Msg[] {
  if (!marks.length) return msgs;
  const out = [...msgs];
  const users = storedUsers(out);
  for (const mark of marks) {
    const user = users[mark.n - 1];
    if (!user || !mark.text || !user.content.startsWith(mark.text)) continue;
    const at = out.indexOf(user);
    let answer = out[at + 1];
    if (!answer || answer.role !== "assistant") {
      answer = newMsg("assistant", "", { done: true });
      out.splice(at + 1, 0, answer);
    }
    if (mark.stopped) answer.stopped = true;
    if (mark.error && !answer.error) answer.error = mark.error;
    if (mark.errorHint) answer.errorHint = true;
    if (mark.steers?.length) answer.steers = mark.steers.map((s) => ({ ...s }));
  }
  return out;
}

/** Entries read from the store for `sid`, with that session's marks put back. */
export function withMarks(sid: string, msgs: Msg[]): Msg[] {
  return applyMarks(msgs, marksOf(sid));
}
