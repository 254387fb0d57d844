// The team-chat tab's pure rules: folding a room's timeline, the words for
// delivery states, read marks and unread counts, fingerprints, avatars,
// sizes and file names. No DOM here, so node --test covers them.
import { shownName } from "../core/invisible";
import { counted } from "../core/plural";

export interface HeldKey {
  user_id: string;
  profile?: string;
  fp?: string;
  rejected?: boolean;
  no_key?: boolean;
}

export interface TcEvent {
  id: string;
  room_id?: string;
  seq: number;
  kind: string;
  author_user_id?: string;
  author_agent_id?: string;
  on_behalf_of_user_id?: string;
  ref_event_id?: string;
  remove?: boolean;
  outbox_id?: string;
  file_id?: string;
  file_name?: string;
  file_size?: number;
  file_mime?: string;
  body?: string | null;
  /** The whole body's bytes, when the listing carries only its head. */
  body_size?: number;
  created_at?: number;
  status?: string;
  path?: string;
  key_state?: string;
  held_keys?: HeldKey[] | null;
  skipped_keys?: HeldKey[] | null;
  mentions?: string[] | null;
  /** Why an unsent message failed, in the user's words. */
  fail_reason?: string;
}

export interface Watermark {
  user_id: string;
  delivered_seq: number;
  read_seq: number;
}

/** The kinds that change another event instead of standing on their own. */
export const OVERLAY_KINDS = new Set(["edit", "delete", "reaction"]);

/** The reactions the core accepts, in the order the picker shows them. */
export const REACTIONS = ["👍", "❤️", "🔥", "👏", "🎉", "🙏", "😄", "😮", "😢"];

/** Pictures shown in the page; every other type only gets a download link. */
export const PREVIEW_TYPES = new Set(["image/png", "image/jpeg", "image/gif", "image/webp"]);

export const SENDING_AFTER_MS = 5000;
export const DELETED_KEPT_MS = 5 * 60 * 1000;

const utf8 = new TextDecoder("utf-8", { fatal: false });

/** A base64 body as UTF-8 text; null when there is none or it does not decode. */
export function decodeBody(b64: string | null | undefined): string | null {
  if (typeof b64 !== "string" || !b64) return null;
  try {
    const bin = atob(b64);
    const bytes = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    return utf8.decode(bytes);
  } catch {
    return null;
  }
}

export interface Folded {
  ev: TcEvent;
  /** The text shown: the body, or the latest valid edit; null when none. */
  text: string | null;
  /** The event whose body gives the text (the message or its latest valid edit). */
  from: TcEvent;
  edited: boolean;
  deleted: boolean;
  /** When the delete was made (ms), for hiding old deletions. */
  deletedAt: number;
  /** Emoji → the authors that reacted with it, one reaction per author. */
  reactions: Map<string, string[]>;
}

/**
 * Folds edits, deletions and reactions onto the messages they name. An edit
 * or delete counts only when its author is the target's author; the edit
 * with the highest sequence gives the text; a delete is final; each author's
 * last reaction counts and a removal drops it. Overlays naming no message
 * are dropped.
 */
export function foldTimeline(events: TcEvent[]): Folded[] {
  const sorted = [...events].sort((a, b) => a.seq - b.seq);
  const out: Folded[] = [];
  const byId = new Map<string, Folded>();
  for (const ev of sorted) {
    if (OVERLAY_KINDS.has(ev.kind)) continue;
    const f: Folded = { ev, text: decodeBody(ev.body), from: ev, edited: false, deleted: false, deletedAt: 0, reactions: new Map() };
    out.push(f);
    if (ev.id) byId.set(ev.id, f);
  }
  const editSeq = new Map<string, number>();
  const lastReaction = new Map<string, Map<string, string | null>>(); // target → author → emoji
  for (const ev of sorted) {
    if (!OVERLAY_KINDS.has(ev.kind) || !ev.ref_event_id) continue;
    const target = byId.get(ev.ref_event_id);
    if (!target) continue;
    const author = ev.author_user_id ?? "";
    if (ev.kind === "reaction") {
      let m = lastReaction.get(ev.ref_event_id);
      if (!m) lastReaction.set(ev.ref_event_id, (m = new Map()));
      m.delete(author); // keeps the map in the order of each author's last word
      m.set(author, ev.remove ? null : decodeBody(ev.body));
      continue;
    }
    if (!author || author !== (target.ev.author_user_id ?? "")) continue;
    if (target.deleted) continue;
    if (ev.kind === "delete") {
      target.deleted = true;
      target.text = null;
      target.deletedAt = ev.created_at ?? 0;
    } else if (ev.seq >= (editSeq.get(ev.ref_event_id) ?? -Infinity)) {
      editSeq.set(ev.ref_event_id, ev.seq);
      target.text = decodeBody(ev.body);
      target.from = ev;
      target.edited = true;
    }
  }
  for (const [id, m] of lastReaction) {
    const target = byId.get(id)!;
    for (const [author, emoji] of m) {
      if (!emoji) continue;
      const list = target.reactions.get(emoji) ?? [];
      list.push(author);
      target.reactions.set(emoji, list);
    }
  }
  return out;
}

/** Whether a deleted message is still shown: within 5 minutes, or always when asked. */
export function deletedVisible(f: Folded, now: number, showDeleted: boolean): boolean {
  if (!f.deleted || showDeleted) return true;
  return now - f.deletedAt < DELETED_KEPT_MS;
}

export interface StatusInput {
  ev: TcEvent;
  now: number;
  me: string;
  marks: Watermark[];
  names: (userId: string) => string;
  readReceipts: boolean;
}

export interface StatusView {
  text: string;
  retry?: boolean;
  decide?: string; // user id whose key waits for a decision
  failed?: boolean;
  /** The unsent message can be taken back (so the ones after it go). */
  discard?: boolean;
}

function keyWord(k: HeldKey): string {
  if (k.rejected) return "ключ отклонён";
  if (k.no_key) return "ключ повреждён или отсутствует";
  return "ключ ждёт решения";
}

/** The words under one of the user's own messages. */
export function statusOf(s: StatusInput): StatusView {
  const { ev } = s;
  const who = (k: HeldKey) => k.profile || s.names(k.user_id);
  const skipped = (ev.skipped_keys ?? []).map((k) => who(k) + " (" + keyWord(k) + ")");
  const tail = skipped.length ? "; не получат: " + skipped.join(", ") : "";
  switch (ev.status) {
    case "failed":
      return { text: "не отправлено" + (ev.fail_reason ? ": " + ev.fail_reason : ""), retry: true, discard: true, failed: true };
    case "retrying":
      // Refused at its last attempt: it goes again by itself, or now, or never.
      return { text: "не отправлено" + (ev.fail_reason ? ": " + ev.fail_reason : "") + " — будет повторено", retry: true, discard: true, failed: true };
    case "unconfirmed_key": {
      const held = ev.held_keys ?? [];
      const first = held[0];
      return { text: held.map((k) => who(k) + ": " + keyWord(k)).join(", ") || "ключ участника ждёт решения", decide: first?.user_id };
    }
    case "rejected_recipients":
      return { text: "не отправлено: " + (ev.skipped_keys ?? []).map((k) => who(k) + " — " + keyWord(k)).join(", "), failed: true };
    case "no_recipients":
      return { text: "в комнате пока никого нет" };
    case "no_channel":
      return { text: "канал доставки не настроен" };
    case "waiting_direct":
      return { text: "ждёт прямого соединения" };
    case "queued":
      return { text: s.now - (ev.created_at ?? s.now) >= SENDING_AFTER_MS ? "отправляется…" : "" };
  }
  const others = s.marks.filter((m) => m.user_id !== s.me);
  if (s.readReceipts) {
    const readers = others.filter((m) => m.read_seq >= ev.seq).map((m) => s.names(m.user_id));
    if (readers.length) return { text: "прочитано: " + readers.join(", ") + tail };
  }
  const delivered = others.filter((m) => m.delivered_seq >= ev.seq).length;
  if (delivered) return { text: "доставлено " + delivered + tail };
  return { text: "отправлено" + tail };
}

/** Whether a queued message is old enough to say it is being sent (part of the redraw key). */
export function sendingShown(ev: TcEvent, now: number): boolean {
  return ev.status === "queued" && now - (ev.created_at ?? now) >= SENDING_AFTER_MS;
}

/** The sequence to report as read, or 0 when nothing new should be sent. */
export function readToReport(events: TcEvent[], lastReported: number, receiptsOn: boolean, visible: boolean): number {
  if (!receiptsOn || !visible) return 0;
  let top = 0;
  for (const e of events) if (!e.outbox_id && e.seq > top) top = e.seq;
  return top > lastReported ? top : 0;
}

export interface UnreadInput {
  lastSeq: number;
  seen: number;
  myReadSeq: number;
  me: string;
  /** The room's messages, or null when they could not be fetched. */
  events: TcEvent[] | null;
}

/** The gap between the room's last sequence and what the user has seen. */
export function unreadGap(lastSeq: number, seen: number, myReadSeq: number): number {
  const mark = Math.max(seen || 0, myReadSeq || 0);
  const gap = (lastSeq || 0) - mark;
  return gap > 0 ? gap : 0;
}

/**
 * The unread count of a room: 0 without a gap; else the messages above the
 * mark that are not overlays and not the user's own; the gap itself when the
 * messages are missing or 200 or more came back.
 */
export function unreadCount(u: UnreadInput): number {
  const gap = unreadGap(u.lastSeq, u.seen, u.myReadSeq);
  if (gap === 0) return 0;
  if (!u.events || u.events.length >= 200) return gap;
  const mark = Math.max(u.seen || 0, u.myReadSeq || 0);
  return u.events.filter((e) => e.seq > mark && !OVERLAY_KINDS.has(e.kind) && !e.outbox_id && e.author_user_id !== u.me).length;
}

/** A badge's text: the number, "99+" above 99, nothing at 0. */
export function badgeText(n: number): string {
  return n > 99 ? "99+" : n > 0 ? String(n) : "";
}

/** The 16-hex key id in four groups of four, upper case. */
export function keyIdGroups(fp: string | null | undefined): string {
  const hex = String(fp ?? "").toLowerCase().replace(/[^0-9a-f]/g, "");
  if (!hex) return "нет данных";
  return (hex.slice(0, 16).toUpperCase().match(/.{1,4}/g) ?? []).join("-");
}

/**
 * The whole fingerprint shown on a key card: the key id in four groups, and,
 * when the identity key's SHA-256 is known, its first 32 hex digits in eight
 * groups (the first 16 are the id).
 */
export function fingerprintLines(fp: string | null | undefined, sha256Hex?: string | null): { id: string; full: string | null } {
  const id = keyIdGroups(fp);
  const hex = String(sha256Hex ?? "").toLowerCase().replace(/[^0-9a-f]/g, "");
  if (hex.length < 32) return { id, full: null };
  return { id, full: (hex.slice(0, 32).toUpperCase().match(/.{4}/g) ?? []).join(" ") };
}

/** FNV-1a, 32 bits. */
const utf8Bytes = new TextEncoder();

export function fnv1a(text: string): number {
  let h = 2166136261;
  const bytes = utf8Bytes.encode(text);
  for (const b of bytes) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export interface NamedMember {
  user_id: string;
  profile?: string;
  /** A later name the member is said to use, beside the one pinned with its key. */
  claimed_profile?: string;
}

/**
 * The room's names by user, as the page shows names from outside. No two
 * members look alike: a name that several share is followed by the start of
 * each one's user id (the whole id when even that is shared); the user's own
 * name stays as it is.
 */
export function memberNames(members: NamedMember[], me: { user_id: string; profile: string }): Map<string, string> {
  const names = new Map<string, string>();
  for (const m of members) if (shownName(m.profile)) names.set(m.user_id, shownName(m.profile));
  if (me.user_id && shownName(me.profile)) names.set(me.user_id, shownName(me.profile));
  const plain = new Map(names);
  for (const idLength of [6, Infinity]) {
    const seen = new Map<string, number>();
    for (const n of names.values()) seen.set(n, (seen.get(n) ?? 0) + 1);
    for (const [u, n] of names) {
      if (u !== me.user_id && (seen.get(n) ?? 0) > 1) names.set(u, plain.get(u) + " · " + u.slice(0, idLength));
    }
  }
  return names;
}

/** The notices for members who now claim another name than the one shown for them. */
export function nameClaims(members: NamedMember[], names: Map<string, string>): string[] {
  const out: string[] = [];
  for (const m of members) {
    const claimed = shownName(m.claimed_profile);
    if (!claimed) continue;
    out.push((names.get(m.user_id) || "Nemo") + " теперь называет себя «" + claimed + "»");
  }
  return out;
}

export const AVATAR_COLOURS = ["#e57373", "#f06292", "#ba68c8", "#7986cb", "#4fc3f7", "#4db6ac", "#aed581", "#ffb74d"];

/** The avatar of a member: a capital letter ("?" without a name) and a colour chosen by the user id. */
export function avatarOf(name: string, userId: string): { letter: string; colour: number } {
  const first = [...(name ?? "").trim()][0];
  return { letter: first ? first.toUpperCase() : "?", colour: fnv1a(userId ?? "") % 8 };
}

/** A size in Б, КБ, МБ or ГБ, one decimal below 10. */
export function formatSize(n: number): string {
  const units = ["Б", "КБ", "МБ", "ГБ"];
  let v = Math.max(0, Number(n) || 0);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  if (i === 0) return v + " Б";
  return (v < 10 ? v.toFixed(1).replace(".", ",") : String(Math.round(v))) + " " + units[i];
}

/** A file name offered for saving: the name as shown, without path separators or controls, never empty. */
export function safeFileName(name: string | null | undefined): string {
  // eslint-disable-next-line no-control-regex
  const cleaned = shownName(String(name ?? "").replace(/[\u0000-\u001f\u007f-\u009f/\\]/g, "")).trim();
  const noDots = cleaned.replace(/^\.+$/, "");
  return noDots || "file";
}

/** Who wrote a message (not an edit, deletion or reaction) numbered after `seq`. */
export function authorsAfter(events: readonly TcEvent[], seq: number): Set<string> {
  const out = new Set<string>();
  for (const e of events) if (e.seq > seq && e.author_user_id && !OVERLAY_KINDS.has(e.kind)) out.add(e.author_user_id);
  return out;
}

/** The typing line for the names typing now. */
export function typingLine(names: string[]): string {
  if (names.length === 0) return "";
  if (names.length === 1) return names[0] + " печатает…";
  if (names.length === 2) return names[0] + " и " + names[1] + " печатают…";
  return counted(names.length, ["участник печатает…", "участника печатают…", "участников печатают…"]);
}

/** Presence dot: online, away (seen online within 15 s), offline. */
export function presenceOf(status: string | undefined, lastOnline: number, now: number): "online" | "away" | "offline" {
  if (status === "online") return "online";
  if (lastOnline && now - lastOnline < 15000) return "away";
  return "offline";
}

/** A day divider's label. */
export function dayLabel(ms: number, now: number): string {
  const d = new Date(ms);
  const today = new Date(now);
  const start = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const diff = Math.round((start(today) - start(d)) / 86400000);
  if (diff === 0) return "Сегодня";
  if (diff === 1) return "Вчера";
  const months = ["января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября", "ноября", "декабря"];
  return d.getDate() + " " + months[d.getMonth()] + (d.getFullYear() !== today.getFullYear() ? " " + d.getFullYear() : "");
}

export function timeLabel(ms: number): string {
  const d = new Date(ms);
  return String(d.getHours()).padStart(2, "0") + ":" + String(d.getMinutes()).padStart(2, "0");
}

/** The ready invitation message of a room. */
export function inviteMessage(roomName: string, code: string): string {
  const head = roomName ? "Привет! Приглашаю в комнату «" + roomName + "» в quorel." : "Привет! Приглашаю в общий чат quorel.";
  return [head, "", "1. Откройте в quorel вкладку «Командный чат».", "2. Нажмите «Войти по коду».", "3. Вставьте это сообщение целиком и нажмите «Войти».", "", code].join("\n");
}

/** Splits text into plain pieces and @mentions of known names. */
export function mentionPieces(text: string, names: string[]): Array<{ text: string; mention: boolean }> {
  const known = names.filter((n) => n && n !== "Nemo").sort((a, b) => b.length - a.length);
  const out: Array<{ text: string; mention: boolean }> = [];
  let rest = text;
  let plain = "";
  while (rest) {
    const at = rest.indexOf("@");
    if (at < 0) break;
    plain += rest.slice(0, at);
    rest = rest.slice(at);
    const hit = known.find((n) => rest.slice(1, 1 + n.length).toLowerCase() === n.toLowerCase());
    if (hit) {
      if (plain) out.push({ text: plain, mention: false });
      plain = "";
      out.push({ text: rest.slice(0, 1 + hit.length), mention: true });
      rest = rest.slice(1 + hit.length);
    } else {
      plain += "@";
      rest = rest.slice(1);
    }
  }
  plain += rest;
  if (plain) out.push({ text: plain, mention: false });
  return out;
}

/** A message longer than this many characters or lines is folded in the timeline. */
export const FOLD_CHARS = 1000;
export const FOLD_LINES = 16;

/**
 * The part of a message the timeline shows. A long text (one word of a
 * megabyte takes the browser's line breaking seconds) shows its start only,
 * so that any message costs the timeline what a short one does.
 */
export function foldedText(text: string): { shown: string; folded: boolean } {
  let end = Math.min(text.length, FOLD_CHARS);
  let lines = 0;
  for (let i = text.indexOf("\n"); i !== -1 && i < end; i = text.indexOf("\n", i + 1)) {
    if (++lines >= FOLD_LINES) {
      end = i;
      break;
    }
  }
  if (end >= text.length) return { shown: text, folded: false };
  // A surrogate pair is not split.
  const code = text.charCodeAt(end - 1);
  if (code >= 0xd800 && code <= 0xdbff) end--;
  return { shown: text.slice(0, end), folded: true };
}

