import { test } from "node:test";
import assert from "node:assert/strict";
import {
  FOLD_CHARS,
  FOLD_LINES,
  foldedText,
  foldTimeline,
  deletedVisible,
  statusOf,
  readToReport,
  unreadCount,
  unreadGap,
  badgeText,
  keyIdGroups,
  fingerprintLines,
  fnv1a,
  avatarOf,
  formatSize,
  safeFileName,
  typingLine,
  authorsAfter,
  presenceOf,
  inviteMessage,
  mentionPieces,
  memberNames,
  nameClaims,
  type TcEvent,
} from "../../src/teamchat/format";

const b64 = (s: string) => Buffer.from(s, "utf8").toString("base64");
const ev = (o: Partial<TcEvent> & { id: string; seq: number }): TcEvent => ({ kind: "text", author_user_id: "alice", ...o });

test("folding: own edits count, the highest sequence wins; a foreign edit or delete is ignored", () => {
  const events: TcEvent[] = [
    ev({ id: "m1", seq: 1, body: b64("привет") }),
    ev({ id: "e3", seq: 3, kind: "edit", ref_event_id: "m1", body: b64("третья правка") }),
    ev({ id: "e2", seq: 2, kind: "edit", ref_event_id: "m1", body: b64("вторая правка") }),
    ev({ id: "x", seq: 4, kind: "edit", ref_event_id: "m1", author_user_id: "mallory", body: b64("подделка") }),
    ev({ id: "d", seq: 5, kind: "delete", ref_event_id: "m1", author_user_id: "mallory" }),
    ev({ id: "orphan", seq: 6, kind: "edit", ref_event_id: "nowhere", body: b64("?") }),
  ];
  const f = foldTimeline(events);
  assert.equal(f.length, 1);
  assert.equal(f[0].text, "третья правка");
  assert.equal(f[0].edited, true);
  assert.equal(f[0].deleted, false);
});

test("folding: a delete is final; later edits do not bring the text back", () => {
  const f = foldTimeline([
    ev({ id: "m1", seq: 1, body: b64("a") }),
    ev({ id: "d", seq: 2, kind: "delete", ref_event_id: "m1", created_at: 1000 }),
    ev({ id: "e", seq: 3, kind: "edit", ref_event_id: "m1", body: b64("back") }),
  ]);
  assert.equal(f[0].deleted, true);
  assert.equal(f[0].text, null);
  assert.equal(f[0].deletedAt, 1000);
  const now = 1000 + 6 * 60 * 1000;
  assert.equal(deletedVisible(f[0], now, false), false, "a 6-minute-old delete is hidden");
  assert.equal(deletedVisible(f[0], now, true), true, "unless deleted messages are shown");
  assert.equal(deletedVisible(f[0], 1000 + 60 * 1000, false), true);
});

test("folding: one reaction per author, the last winning; a removal drops it", () => {
  const f = foldTimeline([
    ev({ id: "m1", seq: 1, body: b64("a") }),
    ev({ id: "r1", seq: 2, kind: "reaction", ref_event_id: "m1", author_user_id: "bob", body: b64("👍") }),
    ev({ id: "r2", seq: 3, kind: "reaction", ref_event_id: "m1", author_user_id: "bob", body: b64("🔥") }),
    ev({ id: "r3", seq: 4, kind: "reaction", ref_event_id: "m1", author_user_id: "carol", body: b64("🔥") }),
    ev({ id: "r4", seq: 5, kind: "reaction", ref_event_id: "m1", author_user_id: "dave", body: b64("👍") }),
    ev({ id: "r5", seq: 6, kind: "reaction", ref_event_id: "m1", author_user_id: "dave", remove: true }),
  ]);
  assert.deepEqual([...f[0].reactions], [["🔥", ["bob", "carol"]]]);
});

test("status words of the user's own messages", () => {
  const names = (u: string) => ({ bob: "Боб", carol: "Кэрол" })[u] ?? "Nemo";
  const base = { now: 10_000, me: "alice", names, readReceipts: true, marks: [] as Array<{ user_id: string; delivered_seq: number; read_seq: number }> };
  const mine = (o: Partial<TcEvent>) => ev({ id: "m", seq: 5, created_at: 10_000, ...o });
  assert.equal(statusOf({ ...base, ev: mine({ status: "queued" }) }).text, "");
  assert.equal(statusOf({ ...base, now: 15_000, ev: mine({ status: "queued" }) }).text, "отправляется…");
  const failed = statusOf({ ...base, ev: mine({ status: "failed" }) });
  assert.equal(failed.text, "не отправлено");
  assert.equal(failed.retry, true);
  const refused = statusOf({ ...base, ev: mine({ status: "failed", fail_reason: "сервер обмена не ответил вовремя" }) });
  assert.equal(refused.text, "не отправлено: сервер обмена не ответил вовремя");
  assert.equal(refused.discard, true);
  assert.equal(statusOf({ ...base, ev: mine({ status: "unconfirmed_key", held_keys: [{ user_id: "bob" }] }) }).decide, "bob");
  assert.match(statusOf({ ...base, ev: mine({ status: "rejected_recipients", skipped_keys: [{ user_id: "bob", rejected: true }] }) }).text, /^не отправлено: Боб/);
  const marks = [
    { user_id: "alice", delivered_seq: 9, read_seq: 9 },
    { user_id: "bob", delivered_seq: 5, read_seq: 5 },
    { user_id: "carol", delivered_seq: 5, read_seq: 2 },
  ];
  assert.equal(statusOf({ ...base, marks, ev: mine({}) }).text, "прочитано: Боб");
  assert.equal(statusOf({ ...base, marks, readReceipts: false, ev: mine({}) }).text, "доставлено 2", "receipts off hide the names");
  assert.equal(statusOf({ ...base, marks: [], ev: mine({}) }).text, "отправлено");
});

test("an entry that waits or was refused never says it is being sent; the refused ones offer «Повторить» and «Удалить»", () => {
  const base = { now: 60_000, me: "alice", names: () => "Боб", readReceipts: true, marks: [] };
  const mine = (o: Partial<TcEvent>) => ev({ id: "m", seq: 5, created_at: 0, ...o });
  const cases: Array<{ ev: Partial<TcEvent>; offers: boolean }> = [
    { ev: { status: "failed", fail_reason: "вас удалили из комнаты: сервер обмена больше не пускает вас в неё" }, offers: true },
    { ev: { status: "failed" }, offers: true },
    { ev: { status: "retrying", fail_reason: "сервер обмена отклонил сообщение: «no»" }, offers: true },
    { ev: { status: "retrying", fail_reason: "сервер обмена недоступен" }, offers: true },
    { ev: { status: "unconfirmed_key", held_keys: [{ user_id: "bob" }] }, offers: false },
    { ev: { status: "rejected_recipients", skipped_keys: [{ user_id: "bob", rejected: true }] }, offers: false },
    { ev: { status: "no_recipients" }, offers: false },
    { ev: { status: "no_channel" }, offers: false },
    { ev: { status: "waiting_direct" }, offers: false },
  ];
  for (const c of cases) {
    const st = statusOf({ ...base, ev: mine(c.ev) });
    assert.doesNotMatch(st.text, /отправляется/, JSON.stringify(c.ev));
    assert.equal(!!st.retry && !!st.discard, c.offers, JSON.stringify(c.ev));
    if (c.ev.fail_reason) assert.ok(st.text.includes(c.ev.fail_reason), st.text);
  }
});

test("read marks: only while receipts are on, the room visible, and above the last report", () => {
  const events = [ev({ id: "a", seq: 3 }), ev({ id: "b", seq: 7 }), ev({ id: "c", seq: 9, outbox_id: "o" })];
  assert.equal(readToReport(events, 0, true, true), 7, "an unsent outbox entry is not a relay number");
  assert.equal(readToReport(events, 7, true, true), 0);
  assert.equal(readToReport(events, 0, false, true), 0);
  assert.equal(readToReport(events, 0, true, false), 0);
});

test("unread arithmetic: the gap, own messages and overlays never counted, 200 or more gives the gap", () => {
  assert.equal(unreadGap(10, 4, 6), 4);
  assert.equal(unreadGap(3, 5, 0), 0);
  const events = [
    ev({ id: "1", seq: 5, author_user_id: "bob" }),
    ev({ id: "2", seq: 7, author_user_id: "bob" }),
    ev({ id: "3", seq: 8, author_user_id: "me" }),
    ev({ id: "4", seq: 9, author_user_id: "bob", kind: "reaction", ref_event_id: "2" }),
    ev({ id: "5", seq: 10, author_user_id: "bob", kind: "file" }),
  ];
  assert.equal(unreadCount({ lastSeq: 10, seen: 6, myReadSeq: 0, me: "me", events }), 2);
  assert.equal(unreadCount({ lastSeq: 10, seen: 10, myReadSeq: 0, me: "me", events }), 0);
  assert.equal(unreadCount({ lastSeq: 260, seen: 10, myReadSeq: 0, me: "me", events: null }), 250);
  const many = Array.from({ length: 200 }, (_, i) => ev({ id: "e" + i, seq: 61 + i, author_user_id: "bob" }));
  assert.equal(unreadCount({ lastSeq: 260, seen: 10, myReadSeq: 0, me: "me", events: many }), 250, "250 new events show the gap");
  assert.deepEqual([badgeText(0), badgeText(5), badgeText(150)], ["", "5", "99+"]);
});

test("fingerprints: the key id in four groups, and 32 hex digits of SHA-256 when known", () => {
  assert.equal(keyIdGroups("0011aabbccddeeff"), "0011-AABB-CCDD-EEFF");
  assert.equal(keyIdGroups(""), "нет данных");
  const sha = "0011aabbccddeeff" + "1234567890abcdef" + "f".repeat(32);
  assert.deepEqual(fingerprintLines("0011aabbccddeeff", sha), { id: "0011-AABB-CCDD-EEFF", full: "0011 AABB CCDD EEFF 1234 5678 90AB CDEF" });
  assert.equal(fingerprintLines("0011aabbccddeeff", null).full, null);
});

test("avatars: the first letter in upper case on one of 8 colours by FNV-1a of the user id", () => {
  assert.equal(fnv1a(""), 2166136261);
  assert.equal(fnv1a("a"), 0xe40c292c);
  assert.deepEqual(avatarOf("анна", "a"), { letter: "А", colour: 0xe40c292c % 8 });
  assert.equal(avatarOf("", "x").letter, "?");
  assert.equal(avatarOf("  ", "x").letter, "?");
});

test("sizes, saved file names, typing lines, presence, the invitation and mentions", () => {
  assert.deepEqual([formatSize(512), formatSize(1536), formatSize(20 * 1024 * 1024), formatSize(3 * 1024 ** 3)], ["512 Б", "1,5 КБ", "20 МБ", "3,0 ГБ"]);
  assert.equal(safeFileName("../../etc/passwd"), "....etcpasswd");
  assert.equal(safeFileName("a\\b\u0000c\nd.txt"), "abcd.txt");
  assert.equal(safeFileName(".."), "file");
  assert.equal(safeFileName(""), "file");
  assert.equal(typingLine(["Боб"]), "Боб печатает…");
  assert.equal(typingLine(["Боб", "Кэрол"]), "Боб и Кэрол печатают…");
  assert.equal(typingLine(["a", "b", "c"]), "3 участника печатают…");
  assert.equal(typingLine(Array.from({ length: 21 }, (_, i) => "u" + i)), "21 участник печатает…");
  assert.equal(typingLine(Array.from({ length: 25 }, (_, i) => "u" + i)), "25 участников печатают…");
  // Whose message came after a fetch: edits, deletions and reactions are not messages.
  const events = [ev({ id: "1", seq: 1, author_user_id: "old" }), ev({ id: "2", seq: 2, author_user_id: "bob" }), ev({ id: "3", seq: 3, kind: "reaction", author_user_id: "eve" }), ev({ id: "4", seq: 4, kind: "file", author_user_id: "kim" }), ev({ id: "q", seq: 0, author_user_id: "me" })];
  assert.deepEqual([...authorsAfter(events, 1)].sort(), ["bob", "kim"]);
  assert.equal(authorsAfter(events, 4).size, 0);
  assert.equal(presenceOf("online", 0, 100), "online");
  assert.equal(presenceOf("offline", 90_000, 100_000), "away");
  assert.equal(presenceOf("offline", 80_000, 100_000), "offline");
  const msg = inviteMessage("Отдел", "CODE123");
  assert.ok(msg.startsWith("Привет! Приглашаю в комнату «Отдел» в quorel.\n\n1."));
  assert.ok(msg.endsWith("\n\nCODE123"));
  assert.ok(inviteMessage("", "C").startsWith("Привет! Приглашаю в общий чат quorel."));
  assert.deepEqual(mentionPieces("привет @боб и @nobody", ["Боб", "Nemo"]), [
    { text: "привет ", mention: false },
    { text: "@боб", mention: true },
    { text: " и @nobody", mention: false },
  ]);
});

test("names: members who share a name are told apart by their user ids, never the user; claims name both", () => {
  const me = { user_id: "me00000000000000", profile: "Борис" };
  const members = [
    { user_id: "me00000000000000", profile: "Борис" },
    { user_id: "aaaaaa0000000001", profile: "Борис" },
    { user_id: "aaaaaa0000000002", profile: "Борис" },
    { user_id: "bbbbbb0000000000", profile: "Анна", claimed_profile: "Администратор" },
    { user_id: "cccccc0000000000", profile: "Борис · aaaaaa" },
  ];
  const names = memberNames(members, me);
  assert.equal(names.get("me00000000000000"), "Борис");
  assert.equal(names.get("aaaaaa0000000001"), "Борис · aaaaaa0000000001");
  assert.equal(names.get("aaaaaa0000000002"), "Борис · aaaaaa0000000002");
  assert.equal(names.get("bbbbbb0000000000"), "Анна");
  assert.equal(names.get("cccccc0000000000"), "Борис · aaaaaa · cccccc0000000000");
  assert.equal(new Set(names.values()).size, names.size);
  assert.deepEqual(nameClaims(members, names), ["Анна теперь называет себя «Администратор»"]);
});

test("foldedText: a long word, many lines and a pair of surrogates at the cut", () => {
  const cases: Array<[string, string, boolean]> = [
    ["короткое", "короткое", false],
    ["я".repeat(FOLD_CHARS), "я".repeat(FOLD_CHARS), false],
    ["я".repeat(1 << 20), "я".repeat(FOLD_CHARS), true],
    ["строка\n".repeat(FOLD_LINES + 5), "строка\n".repeat(FOLD_LINES - 1) + "строка", true],
    ["я".repeat(FOLD_CHARS - 1) + "😀" + "я", "я".repeat(FOLD_CHARS - 1), true],
  ];
  for (const [text, shown, folded] of cases) assert.deepEqual(foldedText(text), { shown, folded }, text.slice(0, 20));
});

