// The team-chat tab against a fake program: the timeline's rules, the room
// assistant's cap, read marks, unread counts and key cards, and hostile text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage, artifactsDir, invisibleShown } from "../support/browser.mjs";

const XSS = "<img src=x onerror=\"window.__xss=(window.__xss||0)+1\">";
const b64 = (s) => Buffer.from(s, "utf8").toString("base64");

let rt, ctx;

async function until(cond, ms = 5000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error("condition not met in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}
// The fake team chat's state, reset by each test.
let tc;

function resetTeamChat(over = {}) {
  tc = {
    me: { user_id: "me", profile: "Я-сам", profile_set: true, read_receipts: true },
    rooms: [{ id: "r1", name: "Комната", relay_url: "ws://127.0.0.1:1/ws", last_seq: 0, policy: { assistant_read: "mentions_only" } }],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }] },
    messages: { r1: [] },
    marks: {},
    pins: {},
    decision: () => [],
    create: () => {
      throw new Error("не ожидалось");
    },
    ...over,
  };
}

before(async () => {
  resetTeamChat();
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      TeamChatMe: () => tc.me,
      TeamChatSettingsState: () => ({ read_receipts: tc.me.read_receipts, profile: tc.me.profile, profile_set: true, chat_transport: "auto" }),
      TeamChatSettings: (r) => {
        if (typeof r.read_receipts === "boolean") tc.me.read_receipts = r.read_receipts;
        return { read_receipts: tc.me.read_receipts, profile: tc.me.profile, profile_set: true, chat_transport: "auto" };
      },
      TeamChatRooms: () => tc.rooms,
      TeamChatMembers: (r) => tc.members[r.room_id] ?? [],
      TeamChatMessages: (r) => (typeof tc.messages[r.room_id] === "function" ? tc.messages[r.room_id]() : tc.messages[r.room_id] ?? []),
      TeamChatWatermarks: (r) => tc.marks[r.room_id] ?? [],
      TeamChatPresence: () => [],
      TeamChatPath: () => tc.path ?? { room_id: "r1", mode: "auto", path: "relay", peers: 0 },
      TeamChatDrafts: () => [],
      TeamChatRead: null,
      TeamChatRetry: null,
      TeamChatDelete: (r) => ({ id: "o-" + r.event_id, status: "dropped" }),
      TeamChatTyping: null,
      TeamChatKeys: (r) => tc.pins[r.room_id] ?? [],
      TeamChatKeysDecision: (r) => tc.decision(r),
      TeamChatSummarize: () => new Promise(() => {}),
      TeamChatFileDownloadPrep: (r) => ({ token: "t-" + r.file_id, size: 4, mime: r.file_id === "png" ? "image/png" : "image/svg+xml" }),
      TeamChatFileReadBytes: (r) => ({ data: Buffer.from([0x89, 0x50, 0x4e, 0x47]).subarray(r.offset, r.offset + r.length), read: Math.min(4, r.offset + r.length), eof: r.offset + r.length >= 4 }),
      TeamChatFileDrop: null,
      TeamChatCreateRoom: (r) => tc.create(r),
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open({ clock } = {}) {
  const page = await newPage(ctx);
  await page.addInitScript(() => localStorage.setItem("quorel-onboarded", "1"));
  if (clock) await page.clock.install({ time: clock });
  await page.goto(rt.url("main"));
  await page.waitForSelector("body.ready");
  await rt.waitConnected();
  return page;
}

/** Opens the team-chat tab and the room (found by comparing ids, never by a selector built from data). */
async function enterRoom(page, id = "r1", title = undefined) {
  await page.locator('.tabstrip button[data-tab="teamchat"]').click();
  await page.waitForSelector(".tc-view");
  // The side panel lists the rooms; a click opens one. The list may be drawn
  // anew between two looks, so the row is found and clicked in one step.
  const rail = page.locator(".rail button[aria-expanded]").first();
  if ((await rail.getAttribute("aria-expanded")) !== "true") await rail.click();
  await page.waitForFunction((id) => {
    const row = [...document.querySelectorAll(".sidepanel .row[data-id]")].find((r) => r.dataset.id === id);
    row?.click();
    return Boolean(row);
  }, id);
  const name = title ?? (tc.rooms.find((r) => r.id === id)?.name || id);
  await page.waitForFunction((name) => document.querySelector(".tc-title")?.textContent === name, name);
}

/** One event of the fake room. */
function ev(seq, over = {}) {
  return { id: "e" + seq, room_id: "r1", seq, kind: "text", author_user_id: "bob", body: b64("сообщение " + seq), created_at: Date.now() - 60_000, status: "", ...over };
}


test("key cards: a duplicate notice gives one card; a failed decision keeps it", async () => {
  resetTeamChat({ decision: () => Promise.reject(new Error("база заперта")) });
  const page = await open();
  const notice = { room_id: "r1", kind: "key_changed", user_id: "bob", fp: "00112233aabbccdd", profile: "Боб" };
  rt.emit("teamchat", notice);
  rt.emit("teamchat", notice);
  rt.emit("teamchat", { ...notice, kind: "key_impersonation" });
  await page.waitForSelector('.tc-keycard[data-kind="key_impersonation"]');
  assert.equal(await page.locator('.tc-keycard[data-kind="key_changed"]').count(), 1);
  assert.equal(await page.locator('.tc-keycard[data-kind="key_changed"] h4').innerText(), "Ключ участника изменился");
  assert.equal(await page.locator('.tc-keycard[data-kind="key_impersonation"] h4').innerText(), "Возможная подмена имени");
  const card = page.locator('.tc-keycard[data-kind="key_changed"]');
  await card.getByRole("button", { name: "Доверить ключу" }).click();
  const call = await rt.waitCall("TeamChatKeysDecision");
  assert.deepEqual(call.args, [{ room_id: "r1", user_id: "bob", accept: true }]);
  await page.waitForSelector('.toast:has-text("Не удалось записать решение")');
  assert.equal(await card.count(), 1, "the card stays for another try");
  assert.equal(await card.getByRole("button", { name: "Доверить ключу" }).isEnabled(), true);
  tc.decision = () => [];
  await card.getByRole("button", { name: "Отклонить" }).click();
  await card.waitFor({ state: "detached" });
  await page.close();
});

test("key cards name their room; a key the relay forged is reported, never offered for trust", async () => {
  resetTeamChat({
    rooms: [
      { id: "r1", name: "Проект «Альфа»", relay_url: "ws://127.0.0.1:1/ws", last_seq: 0 },
      { id: "r2", name: "Вторая", relay_url: "ws://127.0.0.1:1/ws", last_seq: 0 },
    ],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }], r2: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }] },
    messages: { r1: [], r2: [] },
  });
  const decided = rt.callsOf("TeamChatKeysDecision").length;
  const page = await open();
  await enterRoom(page, "r1", "Проект «Альфа»");
  rt.emit("teamchat", { room_id: "r2", kind: "key_pending", user_id: "bob", fp: "00112233aabbccdd", profile: "Боб" });
  rt.emit("teamchat", { room_id: "r2", kind: "key_forged", user_id: "bob", fp: "00112233aabbccdd", profile: "Боб" });
  const cases = [
    { kind: "key_pending", title: "Боб в комнате", buttons: ["Не сейчас", "Отклонить", "Принять"] },
    { kind: "key_forged", title: "Сервер обмена подделал ключ", buttons: ["Понятно"] },
  ];
  for (const c of cases) {
    const card = page.locator(`.tc-keycard[data-kind="${c.kind}"]`);
    await card.waitFor();
    assert.equal(await card.locator("h4").innerText(), c.title, c.kind);
    await card.locator(".tc-card-room", { hasText: "Комната: «Вторая»" }).waitFor();
    assert.deepEqual(await card.locator("button").allInnerTexts(), c.buttons, c.kind);
  }
  const forged = page.locator('.tc-keycard[data-kind="key_forged"]');
  assert.match(await forged.innerText(), /Вторая/);
  assert.doesNotMatch(await forged.innerText(), /Доверить/);
  await forged.getByRole("button", { name: "Понятно" }).click();
  await forged.waitFor({ state: "detached" });
  assert.equal(rt.callsOf("TeamChatKeysDecision").length, decided, "nothing is decided about a forged key");
  assert.equal(await page.locator('.tc-keycard[data-kind="key_pending"]').count(), 1);
  await page.close();
});

test("a new room made without a relay says it works on the local network; one whose relay failed says the relay is down", async () => {
  const cases = [
    { relay_url: "", notice: "Комната работает в локальной сети: войти в неё можно по приглашению, находясь в той же сети", not: "сервер обмена недоступен" },
    { relay_url: "wss://relay.example/ws", notice: "Комната создана только на этом устройстве: сервер обмена недоступен, приглашение пока не отправить", not: "локальной сети" },
  ];
  for (const c of cases) {
    resetTeamChat({ rooms: [], members: {}, messages: {} });
    tc.create = (r) => {
      const room = { id: "n1", name: r.name, relay_url: c.relay_url, last_seq: 0, policy: { assistant_read: "mentions_only" } };
      tc.rooms = [room];
      tc.members.n1 = [{ user_id: "me", profile: "Я-сам" }];
      tc.messages.n1 = [];
      return { ...room, relay_ok: false };
    };
    const page = await open();
    await page.locator('.tabstrip button[data-tab="teamchat"]').click();
    await page.locator(".tc-view button", { hasText: "Новая комната" }).click();
    await page.locator(".dialog button", { hasText: "Создать" }).click();
    await page.waitForFunction(() => document.querySelector(".tc-title")?.textContent === "Наша комната");
    const toast = page.locator(".toast", { hasText: c.notice });
    await toast.waitFor();
    assert.equal(await page.locator(".toast", { hasText: c.not }).count(), 0, c.relay_url || "no relay");
    await page.close();
  }
});

test("typing: a member is named as text until 5 s pass or their message comes; the composer signals at most every 2 s, never without a relay", async () => {
  const start = new Date("2026-03-02T10:00:00Z").getTime();
  resetTeamChat({
    rooms: [
      { id: "r1", name: "Комната", relay_url: "ws://127.0.0.1:1/ws", last_seq: 1 },
      { id: "r2", name: "Без relay", last_seq: 0 },
    ],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: XSS }, { user_id: "eve", profile: "Ева" }], r2: [{ user_id: "me", profile: "Я-сам" }] },
    messages: { r1: [ev(1)], r2: [] },
  });
  const page = await open({ clock: start });
  await page.clock.pauseAt(start + 60_000);
  await enterRoom(page);
  await page.waitForSelector(".tc-msg");
  const line = () => page.evaluate(() => document.querySelector(".tc-typing").textContent);
  const lineIs = (text) => page.waitForFunction((t) => document.querySelector(".tc-typing").textContent === t, text);

  rt.emit("teamchat", { room_id: "r1", kind: "typing", user_id: "bob" });
  await lineIs(XSS + " печатает…");
  assert.equal(await page.locator(".tc-typing *").count(), 0, "the name is text, never markup");
  // The user's own notice and another room's are not shown; Eve's is.
  rt.emit("teamchat", { room_id: "r1", kind: "typing", user_id: "me" });
  rt.emit("teamchat", { room_id: "r2", kind: "typing", user_id: "zed" });
  rt.emit("teamchat", { room_id: "r1", kind: "typing", user_id: "eve" });
  await lineIs(XSS + " и Ева печатают…");
  // Bob's message arrives: he is no longer typing, Eve still is.
  tc.messages.r1 = [ev(1), ev(2)];
  rt.emit("teamchat", { room_id: "r1", kind: "message" });
  await lineIs("Ева печатает…");
  // A new signal starts Eve's 5 s again; without one her entry goes.
  await page.clock.runFor(3000);
  rt.emit("teamchat", { room_id: "r1", kind: "typing", user_id: "eve" });
  // A key notice after it: once its card shows, Eve's signal has arrived too
  // (a fixed wait lost the race on a loaded machine).
  rt.emit("teamchat", { room_id: "r1", kind: "key_pending", user_id: "z", fp: "0011223344556677", profile: "Зоя" });
  await page.waitForSelector('.tc-keycard[data-user="z"]');
  await page.clock.runFor(4810);
  assert.equal(await line(), "Ева печатает…");
  await page.clock.runFor(300);
  await lineIs("");
  assert.equal(await page.evaluate(() => window.__xss ?? 0), 0);

  // The composer: one signal for the room, then none for 2 s of typing.
  const sent = rt.callsOf("TeamChatTyping").length;
  await page.locator(".tc-input").pressSequentially("при");
  assert.deepEqual((await rt.waitCall("TeamChatTyping", sent + 1)).args, [{ room_id: "r1" }]);
  await page.locator(".tc-input").pressSequentially("вет");
  await page.clock.runFor(1900);
  await page.locator(".tc-input").pressSequentially(",");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(rt.callsOf("TeamChatTyping").length, sent + 1, "nothing more within 2 s");
  await page.clock.runFor(100);
  await page.locator(".tc-input").pressSequentially(" Боб");
  await rt.waitCall("TeamChatTyping", sent + 2);
  await page.clock.runFor(2100);
  await page.locator(".tc-input").fill("");
  // A room without a relay has no way to send the signal: none is sent.
  await page.evaluate(() => [...document.querySelectorAll(".sidepanel .row[data-id]")].find((r) => r.dataset.id === "r2").click());
  await page.waitForFunction(() => document.querySelector(".tc-title")?.textContent === "Без relay");
  await page.clock.runFor(2100);
  await page.locator(".tc-input").pressSequentially("тут");
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(rt.callsOf("TeamChatTyping").length, sent + 2, "an empty composer and a room without a relay send nothing");
  await page.close();
});

test("a queued message says it is being sent at 5 s, with no notification", async () => {
  const start = new Date("2026-03-02T10:00:00Z").getTime();
  const at = start + 60_000;
  resetTeamChat({ messages: { r1: [ev(1, { id: "q1", author_user_id: "me", status: "queued", outbox_id: "o1", seq: 0, created_at: at, body: b64("в пути") })] } });
  const page = await open({ clock: start });
  await page.clock.pauseAt(at);
  await enterRoom(page);
  await page.waitForFunction(() => document.querySelector(".tc-msg.mine .tc-text")?.textContent === "в пути");
  assert.equal(await page.locator(".tc-msg.mine .tc-status").count(), 0, "nothing said in the first 5 s");
  const fetched = rt.callsOf("TeamChatMessages").length;
  await page.clock.runFor(5100);
  await page.waitForFunction(() => document.querySelector(".tc-msg.mine .tc-status")?.textContent === "отправляется…");
  assert.equal(rt.callsOf("TeamChatMessages").length, fetched, "the words came from the page's own timer");
  await page.close();
});

test("messages typed while one is being sent wait their turn and go in order; a refused one does not stop the next", async () => {
  resetTeamChat();
  const pending = [];
  rt.on("TeamChatSend", () => new Promise((resolve, reject) => pending.push({ resolve, reject })));
  const before = rt.callsOf("TeamChatSend").length;
  const page = await open();
  await enterRoom(page);
  const input = page.locator(".tc-input");
  for (const text of ["первое", "второе", "третье"]) {
    await input.fill(text);
    await input.press("Enter");
    await page.waitForFunction(() => document.querySelector(".tc-input").value === "");
  }
  const shown = () => page.$$eval(".tc-msg.optimistic", (els) => els.map((e) => [e.querySelector(".tc-text").textContent, e.querySelector(".tc-status").textContent]));
  assert.deepEqual(await shown(), [["первое", ""], ["второе", ""], ["третье", ""]]);
  await rt.waitCall("TeamChatSend", before + 1);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(rt.callsOf("TeamChatSend").length, before + 1, "one message at a time");
  pending[0].resolve(null);
  await rt.waitCall("TeamChatSend", before + 2);
  pending[1].reject(new Error("сообщение длиннее 1 МБ"));
  await rt.waitCall("TeamChatSend", before + 3);
  pending[2].resolve(null);
  assert.deepEqual(rt.callsOf("TeamChatSend").slice(before).map((c) => c.args[0]), [
    { room_id: "r1", text: "первое" },
    { room_id: "r1", text: "второе" },
    { room_id: "r1", text: "третье" },
  ]);
  // The sent ones leave for the timeline's own entries; the refused one stays, marked with why.
  await page.waitForFunction(() => document.querySelectorAll(".tc-msg.optimistic").length === 1);
  assert.deepEqual(await shown(), [["второе", "не отправлено: сообщение длиннее 1 МБ Удалить"]]);
  await page.locator(".toast", { hasText: "Не отправлено: сообщение длиннее 1 МБ" }).waitFor();
  delete rt.handlers.TeamChatSend;
  await page.close();
});

test("a 63-letter name without spaces wraps or is cut with the whole name in a title; the key card keeps its buttons in a 900 px window", async () => {
  const LONG = "Александр".repeat(7);
  const ROOM = "Бухгалтерия".repeat(6);
  resetTeamChat({
    rooms: [{ id: "r1", name: ROOM, relay_url: "", last_seq: 2 }],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: LONG }] },
    messages: { r1: [ev(1, { body: b64("@" + LONG + " привет") }), ev(2, { author_user_id: "me", body: b64("моё") })] },
    marks: { r1: [{ user_id: "bob", delivered_seq: 2, read_seq: 2 }] },
  });
  const page = await open();
  await page.setViewportSize({ width: 900, height: 700 });
  await enterRoom(page, "r1", ROOM);
  await page.waitForFunction(() => document.querySelector(".tc-msg.mine .tc-status")?.textContent.startsWith("прочитано: "));
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
  await page.locator('.tc-member[data-user="bob"]').waitFor();
  rt.emit("teamchat", { room_id: "r1", kind: "typing", user_id: "bob" });
  rt.emit("teamchat", { room_id: "r1", kind: "key_pending", user_id: "bob", fp: "00112233aabbccdd", profile: LONG });
  const card = page.locator('.tc-keycard[data-kind="key_pending"]');
  await card.waitFor();
  await page.waitForFunction(() => document.querySelector(".tc-typing").textContent.endsWith("печатает…"));
  await card.locator(".tc-card-room", { hasText: "Бухгалтерия" }).waitFor();
  await page.screenshot({ path: join(artifactsDir(), "teamchat-long-name.png") });

  // Every element that shows a piece of either name: inside the window and
  // inside each of its ancestors; a cut one ends in an ellipsis and carries
  // the whole name in its title.
  const report = await page.evaluate(([names]) => {
    const W = document.documentElement.clientWidth;
    const problems = [];
    const places = new Set();
    for (const el of document.querySelectorAll("body *")) {
      if (!el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
      const text = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.data).join("");
      const name = names.find((n) => text.includes(n.slice(0, 18)));
      if (!name) continue;
      const where = el.className || el.tagName;
      places.add(where);
      const r = el.getBoundingClientRect();
      if (r.left < -1 || r.right > W + 1) problems.push(`${where}: outside the window (${Math.round(r.left)}..${Math.round(r.right)})`);
      for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
        const b = a.getBoundingClientRect();
        if (r.left < b.left - 1 || r.right > b.right + 1) {
          problems.push(`${where}: sticks out of ${a.className || a.tagName}`);
          break;
        }
      }
      if (el.scrollWidth > el.clientWidth + 1) {
        const cs = getComputedStyle(el);
        if (cs.textOverflow !== "ellipsis") problems.push(`${where}: cut without an ellipsis`);
        if (!el.closest("[title]")?.getAttribute("title")?.includes(name)) problems.push(`${where}: cut without the whole name in a title`);
      }
    }
    return { problems, places: [...places] };
  }, [[LONG, ROOM]]);
  assert.deepEqual(report.problems, []);
  for (const place of ["tc-author", "tc-mention", "tc-status small", "row-name", "tc-typing small muted", "tc-title", "tc-card-room small"]) {
    assert.ok(report.places.includes(place), `${place} was looked at (${report.places.join(", ")})`);
  }
  // The card's buttons lie inside the window, and a decision can be made.
  const W = await page.evaluate(() => document.documentElement.clientWidth);
  const H = await page.evaluate(() => document.documentElement.clientHeight);
  for (const label of ["Не сейчас", "Отклонить", "Принять"]) {
    const box = await card.getByRole("button", { name: label }).boundingBox();
    assert.ok(box && box.x >= 0 && box.y >= 0 && box.x + box.width <= W && box.y + box.height <= H, `${label}: ${JSON.stringify(box)} in ${W}x${H}`);
  }
  const decisions = rt.callsOf("TeamChatKeysDecision").length;
  await card.getByRole("button", { name: "Принять" }).click();
  const decided = await rt.waitCall("TeamChatKeysDecision", decisions + 1);
  assert.deepEqual(decided.args, [{ room_id: "r1", user_id: "bob", accept: true }]);
  await card.waitFor({ state: "detached" });
  await page.close();
});

test("a file chosen in a room without a relay is refused at once, saying why; nothing is announced", async () => {
  resetTeamChat({
    rooms: [{ id: "r2", name: "Без relay", last_seq: 0 }],
    members: { r2: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }] },
    messages: { r2: [] },
  });
  const inits = rt.callsOf("TeamChatFileInit").length;
  const page = await open();
  await enterRoom(page, "r2", "Без relay");
  const refusal = "Файлы в этой комнате не передаются: у неё нет сервера обмена, а прямой путь в локальной сети несёт только сообщения";
  const attach = page.locator(".tc-attach");
  assert.equal(await attach.getAttribute("title"), refusal);
  // The button opens no chooser; it says why at once.
  let chooser = false;
  page.on("filechooser", () => (chooser = true));
  await attach.click();
  await page.locator(".toast.error", { hasText: refusal }).waitFor({ timeout: 1000 });
  // A file that reaches the composer all the same is refused the same way.
  await page.locator(".tc-file-input").setInputFiles({ name: "отчёт.txt", mimeType: "text/plain", buffer: Buffer.from("данные") });
  await page.waitForFunction((t) => [...document.querySelectorAll(".toast.error")].filter((e) => e.textContent === t).length === 2, refusal, { timeout: 1000 });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(chooser, false);
  assert.equal(await page.locator(".tc-upload").count(), 0);
  assert.equal(rt.callsOf("TeamChatFileInit").length, inits);
  await page.close();
});

test("timeline folding: old deletes hidden, one reaction per author, a pending author locked", async () => {
  const now = Date.now();
  resetTeamChat({
    members: { r1: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }, { user_id: "eve", profile: "Ева" }, { user_id: "new", profile: "Новенький" }] },
    messages: {
      r1: [
        ev(1, { body: b64("удалён давно") }),
        ev(2, { kind: "delete", ref_event_id: "e1", body: null, created_at: now - 6 * 60_000 }),
        ev(3, { body: b64("удалён только что") }),
        ev(4, { kind: "delete", ref_event_id: "e3", body: null, created_at: now - 60_000 }),
        ev(5, { author_user_id: "me", body: b64("моё") }),
        ev(6, { kind: "reaction", ref_event_id: "e5", body: b64("👍") }),
        ev(7, { kind: "reaction", ref_event_id: "e5", body: b64("🔥") }),
        ev(8, { kind: "reaction", ref_event_id: "e5", author_user_id: "eve", body: b64("👍") }),
        ev(9, { author_user_id: "new", key_state: "pending", body: b64("секрет") }),
      ],
    },
  });
  const page = await open();
  await enterRoom(page);
  await page.waitForSelector(".tc-lock");
  const texts = await page.$$eval(".tc-msg", (els) => els.map((e) => e.textContent));
  assert.ok(!texts.some((t) => t.includes("удалён давно")), "a delete older than 5 minutes hides the message");
  assert.equal(await page.locator(".tc-deleted").count(), 1, "the recent delete still shows its marker");
  const chips = await page.$$eval(".tc-chip", (els) => els.map((e) => e.textContent));
  assert.deepEqual(chips.sort(), ["👍 1", "🔥 1"], "Bob's later reaction replaced his first");
  const locked = page.locator(".tc-msg", { has: page.locator(".tc-lock") });
  assert.ok(!(await locked.innerText()).includes("секрет"));
  assert.equal(await locked.locator(".tc-decide").count(), 1);
  // Showing deleted messages brings the old one back as a marker.
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
  await page.evaluate(() => document.querySelectorAll(".tc-msg").forEach((e) => (e.dataset.before = "1")));
  await page.locator(".tc-side label", { hasText: "Показывать удалённые" }).locator("input").check();
  await page.waitForFunction(() => document.querySelectorAll(".tc-deleted").length === 2);
  // The redraw adds the old message's row and builds again only the row that
  // changed (Bob's next message is no longer the first of his run); the others stay as they were.
  const rows = await page.$$eval(".tc-msg", (els) => els.map((e) => [e.dataset.id, e.dataset.before ?? "", e.classList.contains("first")]));
  assert.deepEqual(rows, [["e1", "", true], ["e3", "", false], ["e5", "1", true], ["e9", "1", true]]);
  // The message menu: from a kept row's corner button, and by a right click;
  // a deleted or locked message has none.
  const items = () => page.$$eval(".tc-menu .tc-menu-item", (els) => els.map((e) => e.textContent));
  await page.locator('.tc-msg[data-id="e5"] .tc-actions').click();
  assert.deepEqual(await items(), ["Копировать текст", "Изменить", "Удалить"]);
  await page.keyboard.press("Escape");
  await page.locator(".tc-menu").waitFor({ state: "detached" });
  await page.locator('.tc-msg[data-id="e5"] .tc-text').click({ button: "right" });
  assert.deepEqual(await items(), ["Копировать текст", "Изменить", "Удалить"]);
  await page.keyboard.press("Escape");
  await page.locator('.tc-msg[data-id="e9"]').click({ button: "right" });
  await page.locator('.tc-msg[data-id="e3"]').click({ button: "right" });
  assert.equal(await page.locator(".tc-menu").count(), 0);
  await page.close();
});

test("ten notices within 400 ms give one unread refresh", async () => {
  resetTeamChat({ rooms: [{ id: "r1", name: "Комната", last_seq: 3 }], messages: { r1: [ev(1), ev(2), ev(3)] } });
  const start = new Date("2026-03-02T10:00:00Z").getTime();
  const page = await open({ clock: start });
  await page.clock.runFor(2000);
  await page.locator('.tabstrip button[data-tab="teamchat"] .badge:not([hidden])').waitFor();
  assert.equal(await page.locator('.tabstrip button[data-tab="teamchat"] .badge').innerText(), "3");
  await page.clock.pauseAt(start + 60_000);
  const before = rt.callsOf("TeamChatRooms").length;
  for (let i = 0; i < 10; i++) rt.emit("teamchat", { room_id: "r1", kind: "message" });
  // A key notice after them: once its card shows, all ten have arrived.
  rt.emit("teamchat", { room_id: "r1", kind: "key_pending", user_id: "z", fp: "0011223344556677", profile: "Зоя" });
  await page.waitForSelector('.tc-keycard[data-user="z"]');
  await page.clock.runFor(399);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(rt.callsOf("TeamChatRooms").length, before, "nothing before the quiet 400 ms");
  await page.clock.runFor(2);
  await rt.waitCall("TeamChatRooms", before + 1);
  await page.clock.runFor(2000);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(rt.callsOf("TeamChatRooms").length, before + 1);
  await page.close();
});

test("hostile text in a message, a name, a room and a file name stays text", async () => {
  resetTeamChat({
    rooms: [{ id: "r1", name: XSS, last_seq: 3 }],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: XSS }] },
    messages: {
      r1: [ev(1, { body: b64(XSS) }), ev(2, { kind: "file", body: null, file_id: "svg", file_name: XSS, file_size: 4, file_mime: "image/svg+xml" }), ev(3, { body: b64("@" + XSS + " привет") })],
    },
  });
  const page = await open();
  await enterRoom(page);
  await page.waitForFunction((x) => [...document.querySelectorAll(".tc-msg .tc-text")].some((e) => e.textContent === x), XSS);
  assert.equal(await page.locator(".tc-title").innerText(), XSS);
  assert.equal(await page.locator(".tc-msg .tc-author").first().innerText(), XSS);
  assert.equal(await page.locator(".tc-file-name").innerText(), XSS);
  // The room list and the module bar show the name as text too.
  await page.waitForFunction((x) => [...document.querySelectorAll(".sidepanel .row-name, .pills .pill")].filter((e) => e.textContent === x).length >= 2, XSS);
  // A key card under that name, and the file fetched: a picture type the page does not preview.
  rt.emit("teamchat", { room_id: "r1", kind: "key_changed", user_id: "bob", fp: "00112233aabbccdd", profile: XSS });
  await page.waitForSelector('.tc-keycard[data-user="bob"]');
  await page.evaluate(() => {
    const made = URL.createObjectURL;
    URL.createObjectURL = (blob) => ((window.__saved = blob), made.call(URL, blob));
  });
  await page.locator(".tc-download").click();
  await page.waitForSelector(".tc-save");
  assert.equal(await page.locator(".tc-preview").count(), 0, "an SVG is never shown in the page");
  // The file's bytes came unencoded and are saved as they were.
  const saved = await page.evaluate(async () => [...new Uint8Array(await window.__saved.arrayBuffer())]);
  assert.deepEqual(saved, [0x89, 0x50, 0x4e, 0x47]);
  assert.ok(rt.callsOf("TeamChatFileReadBytes").length > 0);
  assert.equal(await page.locator(".tc-save").getAttribute("download"), XSS.replace(/[/\\]/g, ""));
  assert.equal(await page.locator(".tc-timeline img, .tc-keycards img, .sidepanel img, .pills img").count(), 0);
  await page.screenshot({ path: join(artifactsDir(), "teamchat-hostile.png") });
  assert.equal(await page.evaluate(() => window.__xss ?? 0), 0);
  await page.close();
});

test("a peer's file, name and room cannot disguise themselves with invisible characters", async () => {
  const disguised = "invoice\u202Egnp.exe";
  resetTeamChat({
    rooms: [{ id: "r1", name: "Бухгалтерия\u200B\u2067", last_seq: 3 }],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Бо\u200Dб\u2066" }] },
    messages: {
      r1: [ev(1, { body: b64("счёт во вложении") }), ev(2, { kind: "file", body: null, file_id: "png", file_name: disguised, file_size: 4, file_mime: "image/png" })],
    },
  });
  const page = await open();
  await enterRoom(page, "r1", "Бухгалтерия");
  await page.waitForSelector(".tc-file-name");
  assert.equal(await page.locator(".tc-file-name").innerText(), "invoicegnp.exe");
  assert.equal(await page.locator(".tc-title").textContent(), "Бухгалтерия");
  assert.equal(await page.locator(".tc-msg .tc-author").first().innerText(), "Боб");
  rt.emit("teamchat", { room_id: "r1", kind: "key_changed", user_id: "bob", fp: "00112233aabbccdd", profile: "Бо\u200Bб\u202E" });
  await page.waitForSelector('.tc-keycard[data-user="bob"]');
  rt.emit("teamchat", { room_id: "r1", kind: "typing", user_id: "bob" });
  await page.waitForFunction(() => document.querySelector(".tc-typing").textContent === "Боб печатает…");
  await page.locator(".tc-download").click();
  await page.waitForSelector(".tc-save");
  assert.equal(await page.locator(".tc-save").getAttribute("download"), "invoicegnp.exe");
  assert.deepEqual(await invisibleShown(page), []);
  await page.close();
});

test("the room assistant that never answers lets go after 45 s and says so", async () => {
  resetTeamChat();
  const start = new Date("2026-03-02T10:00:00Z").getTime();
  const page = await open({ clock: start });
  await enterRoom(page);
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
  await page.clock.pauseAt(start + 120_000);
  await page.locator(".tc-summary-btn").click();
  await rt.waitCall("TeamChatSummarize");
  await page.waitForSelector(".tc-host.tc-assistant-busy");
  await page.clock.runFor(44_000);
  assert.equal(await page.locator(".tc-host.tc-assistant-busy").count(), 1);
  await page.clock.runFor(1_100);
  await page.waitForSelector(".tc-host:not(.tc-assistant-busy)");
  assert.match(await page.locator(".tc-assistant-err").innerText(), /не ответил за 45 с/);
  await page.close();
});

test("with read receipts off no read mark is sent and nobody is named as a reader", async () => {
  resetTeamChat({
    me: { user_id: "me", profile: "Я-сам", profile_set: true, read_receipts: false },
    rooms: [{ id: "r1", name: "Комната", last_seq: 3 }],
    messages: { r1: [ev(1), ev(2, { author_user_id: "me", body: b64("моё") }), ev(3)] },
    marks: { r1: [{ user_id: "bob", delivered_seq: 3, read_seq: 3 }] },
  });
  const reads = rt.callsOf("TeamChatRead").length;
  const page = await open();
  await enterRoom(page);
  await page.waitForFunction(() => document.querySelector(".tc-msg.mine .tc-status")?.textContent === "доставлено 1");
  await page.locator(".rail button[aria-expanded]").first().click();
  await page.locator('.tabstrip button[data-tab="chat"]').click();
  await page.locator('.tabstrip button[data-tab="teamchat"]').click();
  await page.waitForTimeout(600);
  assert.equal(rt.callsOf("TeamChatRead").length, reads);
  // Turned on, the next look at the room reports it.
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
  const saves = rt.callsOf("TeamChatSettings").length;
  await page.locator(".tc-side label", { hasText: "Отчёты о прочтении" }).locator("input").check();
  await rt.waitCall("TeamChatSettings", saves + 1);
  await page.waitForFunction(() => document.querySelector(".tc-msg.mine .tc-status")?.textContent === "прочитано: Боб");
  rt.emit("teamchat", { room_id: "r1", kind: "message" });
  const read = await rt.waitCall("TeamChatRead", reads + 1);
  assert.deepEqual(read.args, [{ room_id: "r1", seq: 3 }]);
  await page.close();
});

test("a room with more new events than one fetch returns counts the whole gap", async () => {
  // 250 after the user's read mark of 200; the 200 events that come back are
  // mostly reactions, which a count of events would leave out.
  const events = [];
  for (let seq = 51; seq <= 250; seq++) events.push(ev(seq, seq > 200 ? { kind: "reaction", ref_event_id: "e51", body: b64("👍") } : {}));
  resetTeamChat({ rooms: [{ id: "r1", name: "Комната", last_seq: 250 }], messages: { r1: events }, marks: { r1: [{ user_id: "me", delivered_seq: 200, read_seq: 200 }] } });
  const page = await open();
  const badge = page.locator('.tabstrip button[data-tab="teamchat"] .badge:not([hidden])');
  await badge.waitFor();
  assert.equal(await badge.innerText(), "50");
  await page.close();
});

test("after a restart the team-chat view opens the room that was open", async () => {
  resetTeamChat({
    rooms: [
      { id: "r1", name: "Комната", relay_url: "ws://127.0.0.1:1/ws", last_seq: 0 },
      { id: "r2", name: "Вторая", relay_url: "ws://127.0.0.1:1/ws", last_seq: 1 },
    ],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }], r2: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }] },
    messages: { r1: [], r2: [ev(1, { room_id: "r2", body: b64("во второй комнате") })] },
  });
  const page = await open();
  await enterRoom(page, "r2", "Вторая");
  await page.reload();
  await page.waitForSelector("body.ready");
  await rt.waitConnected();
  await page.locator('.tabstrip button[data-tab="teamchat"]').click();
  await page.waitForFunction(() => document.querySelector(".tc-title")?.textContent === "Вторая");
  await page.locator(".tc-text", { hasText: "во второй комнате" }).waitFor();
  await page.close();
});

test("a failed message says why, and can be tried again or taken back; the room's line says what the relay did", async () => {
  resetTeamChat({
    messages: { r1: [ev(1, { author_user_id: "me", body: b64("не дошло"), status: "failed", outbox_id: "o1", fail_reason: "вас удалили из комнаты: сервер обмена больше не пускает вас в неё" })] },
    path: { room_id: "r1", mode: "auto", path: "relay", peers: 0, relay_error: "вас удалили из комнаты: сервер обмена больше не пускает вас в неё" },
  });
  const page = await open();
  await enterRoom(page);
  const status = page.locator(".tc-msg.mine .tc-status");
  await status.waitFor();
  assert.match(await status.innerText(), /^не отправлено: вас удалили из комнаты/);
  await page.waitForFunction(() => document.querySelector(".tc-path")?.textContent === "Вас удалили из комнаты: сервер обмена больше не пускает вас в неё");
  await status.getByRole("button", { name: "Повторить" }).waitFor();
  await status.getByRole("button", { name: "Удалить" }).click();
  await page.locator(".dialog button", { hasText: "Удалить" }).click();
  const del = await rt.waitCall("TeamChatDelete");
  assert.deepEqual(del.args, [{ room_id: "r1", event_id: "e1" }]);
  await page.close();
});

test("names: two members never look alike, and a name the member now claims is a notice beside the pinned one", async () => {
  resetTeamChat({
    members: {
      r1: [
        { user_id: "me", profile: "Я-сам" },
        { user_id: "a1b2c3d4e5f60718", profile: "Анна", claimed_profile: "Борис" },
        { user_id: "b0b0b0b0b0b0b0b0", profile: "Борис" },
        { user_id: "cccccccccccccccc", profile: "Борис" },
      ],
    },
    messages: { r1: [ev(1, { author_user_id: "a1b2c3d4e5f60718", body: b64("это Анна") }), ev(2, { author_user_id: "cccccccccccccccc", body: b64("и я Борис") })] },
  });
  const page = await open();
  await enterRoom(page);
  await page.locator(".tc-notice", { hasText: "Анна теперь называет себя «Борис»" }).waitFor();
  await page.locator(".tc-head [aria-label='Участники и настройки']").click();
  const names = await page.locator(".tc-members .row-name").allInnerTexts();
  assert.deepEqual(names, ["Я-сам (вы)", "Анна", "Борис · b0b0b0", "Борис · cccccc"]);
  const authors = await page.locator(".tc-msg .tc-author").allInnerTexts();
  assert.deepEqual(authors, ["Анна", "Борис · cccccc"]);
  await page.close();
});

test("a 1 MiB message of one word, received and sent, is shown folded: the timeline holds only its start, the whole opens in a scrolling block", async () => {
  const word = "я".repeat(1 << 20);
  const mine = "ж".repeat(1 << 19); // 1 MiB, the send limit
  resetTeamChat({ messages: { r1: [ev(1, { body: b64(word) })] } });
  let release;
  rt.on("TeamChatSend", (r) => new Promise((resolve) => (release = () => {
    tc.messages.r1 = [...tc.messages.r1, ev(2, { author_user_id: "me", body: b64(r.text), status: "sent" })];
    resolve(null);
  })));
  const page = await open();
  await enterRoom(page);
  const textOf = (sel) => page.$$eval(sel, (els) => els.map((e) => e.textContent.length));
  await page.waitForSelector(".tc-msg .tc-fold");
  const received = await textOf(".tc-msg:not(.optimistic) .tc-text");
  assert.equal(received.length, 1);
  assert.ok(received[0] >= 500 && received[0] < 10_000, "only the start is in the page: " + received[0]);
  // Sent: Enter on the long word shows it folded while it goes and once it is in the room.
  await page.evaluate((text) => {
    const input = document.querySelector(".tc-input");
    input.value = text;
    input.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true }));
  }, mine);
  await page.waitForSelector(".tc-msg.optimistic .tc-fold");
  const sending = await textOf(".tc-msg.optimistic .tc-text");
  assert.ok(sending[0] < 10_000, "the message being sent is folded too: " + sending[0]);
  release();
  await page.waitForFunction(() => document.querySelectorAll(".tc-msg:not(.optimistic) .tc-fold").length === 2);
  for (const n of await textOf(".tc-msg .tc-text")) assert.ok(n < 10_000, "folded: " + n);
  // The whole text is one click away, in a block that scrolls.
  await page.locator(".tc-msg.mine .tc-fold").click();
  const full = page.locator(".tc-fulltext");
  await full.waitFor();
  assert.equal(await full.locator(".tc-fulltext-body").evaluate((e) => e.textContent), mine);
  assert.equal(await full.locator(".tc-fulltext-body").evaluate((e) => getComputedStyle(e).overflowY), "auto");
  await full.getByRole("button", { name: "Закрыть" }).click();
  await full.waitFor({ state: "detached" });
  delete rt.handlers.TeamChatSend;
  await page.close();
});

/** Records the page's long tasks (over 50 ms) from now on, in window.__long. */
async function watchLongTasks(page) {
  await page.evaluate(() => {
    window.__long = [];
    if (window.__watching) return;
    window.__watching = true;
    new PerformanceObserver((list) => {
      for (const e of list.getEntries()) window.__long.push(Math.round(e.duration));
    }).observe({ type: "longtask" });
  });
}
/** The long tasks recorded so far, once two frames and a quiet moment have passed. */
async function longTasks(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 300)))));
  return page.evaluate(() => window.__long.splice(0));
}

test("a paste up to the send limit, words or one word, never holds the page for 200 ms; one over it is refused at paste, before Enter", async () => {
  resetTeamChat();
  rt.on("TeamChatSend", () => null);
  const page = await open();
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: rt.origin() });
  await enterRoom(page);
  // Texts of the send limit (1 MiB in UTF-8) and one byte over it, made in the page.
  const cases = [
    ["a megabyte of words", "words", false],
    ["a megabyte of one Latin word", "latin", false],
    ["a megabyte of one Cyrillic word", "cyrillic", false],
    ["a byte over the limit", "over", true],
  ];
  for (const [name, kind, over] of cases) {
    const sentBefore = rt.callsOf("TeamChatSend").length;
    const size = await page.evaluate(async (kind) => {
      const limit = 1 << 20;
      let text;
      if (kind === "words") {
        const words = "проверка связи перед выпуском word release ";
        text = words.repeat(Math.ceil(limit / 60));
        while (new TextEncoder().encode(text).length > limit) text = text.slice(0, -1000);
      } else if (kind === "latin") text = "x".repeat(limit);
      else if (kind === "cyrillic") text = "ж".repeat(limit / 2);
      else text = "y".repeat(limit + 1);
      window.__pasted = text;
      await navigator.clipboard.writeText(text);
      return new TextEncoder().encode(text).length;
    }, kind);
    assert.ok(over ? size > 1 << 20 : size <= 1 << 20 && size > (1 << 20) - 4096, name + ": " + size);
    await page.locator(".tc-input").focus();
    await watchLongTasks(page);
    await page.keyboard.press("Control+V");
    // The pasted text is the message: in the field, or held beside it.
    await page.waitForFunction(() => {
      const held = document.querySelector(".tc-held:not([hidden])");
      return (held && held.textContent.includes("Длинный текст")) || document.querySelector(".tc-input").value === window.__pasted;
    }, null, { timeout: 120_000 });
    assert.deepEqual((await longTasks(page)).filter((ms) => ms > 200), [], name + ": the paste held the page");
    if (over) {
      // Said at once, before any Enter; Enter then sends nothing.
      assert.equal(await page.locator(".tc-composer [role=alert]").innerText(), "Сообщение больше 1 МиБ — такой текст отправьте файлом", name);
      await page.keyboard.press("Enter");
      await page.locator(".toast", { hasText: "Сообщение больше 1 МиБ" }).waitFor();
      assert.equal(rt.callsOf("TeamChatSend").length, sentBefore, name + ": nothing sent");
      await page.locator(".tc-held-drop").click();
      assert.equal(await page.locator(".tc-input").isVisible(), true, name + ": the field is back");
      continue;
    }
    await page.keyboard.press("Enter");
    await rt.waitCall("TeamChatSend", sentBefore + 1, 60_000);
    assert.equal(rt.callsOf("TeamChatSend")[sentBefore].args[0].text.length, await page.evaluate(() => window.__pasted.length), name + ": the whole text went");
    await page.waitForFunction(() => document.querySelector(".tc-input").value === "" && !document.querySelector(".tc-input").hidden, null, { timeout: 60_000 });
    assert.deepEqual((await longTasks(page)).filter((ms) => ms > 200), [], name + ": sending held the page");
  }
  delete rt.handlers.TeamChatSend;
  await page.close();
});

test("a long message listed by its head shows its start and size; its whole text, or its edit's, is fetched only when asked", async () => {
  const whole = "начало " + "слово ".repeat(200_000) + "конец";
  const edited = "правка " + "текст ".repeat(100_000) + "конец";
  const head = (t) => t.slice(0, 1000);
  resetTeamChat({
    messages: {
      r1: [
        ev(1, { body: b64(head(whole)), body_size: Buffer.byteLength(whole) }),
        ev(2, { author_user_id: "me", body: b64("коротко") }),
        ev(3, { kind: "edit", ref_event_id: "e2", author_user_id: "me", body: b64(head(edited)), body_size: Buffer.byteLength(edited) }),
      ],
    },
  });
  rt.on("TeamChatMessageText", (r) => ({ id: r.event_id, text: r.event_id === "e1" ? whole : r.event_id === "e3" ? edited : "?", size: 0 }));
  const asked = rt.callsOf("TeamChatMessageText").length;
  const page = await open();
  await enterRoom(page);
  await page.waitForFunction(() => document.querySelectorAll(".tc-msg .tc-fold").length === 2);
  assert.deepEqual(await page.$$eval(".tc-msg .tc-fold-size", (els) => els.map((e) => e.textContent.trim())), ["2,1 МБ", "1,0 МБ"]);
  assert.equal(rt.callsOf("TeamChatMessageText").length, asked, "nothing fetched before it is asked for");
  for (const [row, id, text] of [[0, "e1", whole], [1, "e3", edited]]) {
    await page.locator(".tc-msg .tc-fold").nth(row).click();
    const full = page.locator(".tc-fulltext");
    await full.waitFor();
    assert.equal(await full.locator(".tc-fulltext-body").evaluate((e) => e.textContent), text);
    assert.equal(rt.callsOf("TeamChatMessageText").at(-1).args[0].event_id, id);
    await full.getByRole("button", { name: "Закрыть" }).click();
    await full.waitFor({ state: "detached" });
  }
  // A text too long for a field is not opened in one for editing: it says so.
  await page.locator(".tc-msg.mine .tc-actions").click();
  await page.locator(".tc-menu-item", { hasText: "Изменить" }).click();
  await page.locator(".toast", { hasText: "Такое длинное сообщение здесь не правится" }).waitFor();
  assert.equal(await page.locator(".dialog textarea").count(), 0);
  delete rt.handlers.TeamChatMessageText;
  await page.close();
});

test("a message the program refuses keeps its reason and «Удалить» on its entry, across rooms; deleting it gives the text back to the field", async () => {
  resetTeamChat({
    rooms: [
      { id: "r1", name: "Комната", relay_url: "ws://127.0.0.1:1/ws", last_seq: 0 },
      { id: "r2", name: "Вторая", relay_url: "ws://127.0.0.1:1/ws", last_seq: 0 },
    ],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }], r2: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }] },
    messages: { r1: [], r2: [] },
  });
  rt.on("TeamChatSend", () => {
    throw new Error("сообщение длиннее 1 МБ");
  });
  const page = await open();
  await enterRoom(page);
  const input = page.locator(".tc-input");
  await input.fill("слишком длинное");
  await input.press("Enter");
  const entry = page.locator(".tc-msg.optimistic");
  const status = entry.locator(".tc-status");
  await page.waitForFunction(() => document.querySelector(".tc-msg.optimistic .tc-status")?.textContent.startsWith("не отправлено: сообщение длиннее 1 МБ"));
  await status.getByRole("button", { name: "Удалить" }).waitFor();
  await enterRoom(page, "r2", "Вторая");
  assert.equal(await entry.count(), 0, "another room does not show it");
  await enterRoom(page, "r1", "Комната");
  await status.getByRole("button", { name: "Удалить" }).click();
  await entry.waitFor({ state: "detached" });
  assert.equal(await input.inputValue(), "слишком длинное");
  delete rt.handlers.TeamChatSend;
  await page.close();
});

test("a file dropped on the timeline or the composer goes as a chosen one: sent in a relay room, refused with the reason in a room without one", async () => {
  resetTeamChat({
    rooms: [
      { id: "r1", name: "Комната", relay_url: "ws://127.0.0.1:1/ws", last_seq: 0 },
      { id: "r2", name: "Без relay", last_seq: 0 },
    ],
    members: { r1: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }], r2: [{ user_id: "me", profile: "Я-сам" }, { user_id: "bob", profile: "Боб" }] },
    messages: { r1: [], r2: [] },
  });
  rt.on("TeamChatFileInit", (r) => ({ file_id: "f-" + r.name }));
  rt.on("TeamChatFileChunkBytes", () => ({ received: 6, total: 6 }));
  rt.on("TeamChatFileFinish", null);
  const drop = (page, sel, name) =>
    page.evaluate(
      ({ sel, name }) => {
        const dt = new DataTransfer();
        dt.items.add(new File(["данные"], name, { type: "text/plain" }));
        const target = document.querySelector(sel);
        const over = new DragEvent("dragover", { dataTransfer: dt, bubbles: true, cancelable: true });
        target.dispatchEvent(over);
        target.dispatchEvent(new DragEvent("drop", { dataTransfer: dt, bubbles: true, cancelable: true }));
        return over.defaultPrevented;
      },
      { sel, name },
    );
  const inits = rt.callsOf("TeamChatFileInit").length;
  const finishes = rt.callsOf("TeamChatFileFinish").length;
  const page = await open();
  await enterRoom(page);
  assert.equal(await drop(page, ".tc-timeline", "на-ленту.txt"), true, "the timeline takes a dragged file");
  await rt.waitCall("TeamChatFileFinish", finishes + 1);
  await page.waitForFunction(() => !document.querySelector(".tc-upload"));
  await drop(page, ".tc-input", "в-поле.txt");
  await rt.waitCall("TeamChatFileFinish", finishes + 2);
  assert.deepEqual(rt.callsOf("TeamChatFileInit").slice(inits).map((c) => [c.args[0].room_id, c.args[0].name]), [["r1", "на-ленту.txt"], ["r1", "в-поле.txt"]]);
  await enterRoom(page, "r2", "Без relay");
  const refusal = "Файлы в этой комнате не передаются: у неё нет сервера обмена, а прямой путь в локальной сети несёт только сообщения";
  await drop(page, ".tc-timeline", "отчёт.txt");
  await page.locator(".toast.error", { hasText: refusal }).waitFor({ timeout: 2000 });
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(rt.callsOf("TeamChatFileInit").length, inits + 2);
  for (const op of ["TeamChatFileInit", "TeamChatFileChunkBytes", "TeamChatFileFinish"]) delete rt.handlers[op];
  await page.close();
});

test("a member the relay removed is not listed among the room's members, yet their messages keep the name", async () => {
  resetTeamChat({
    members: { r1: [{ user_id: "me", profile: "Я-сам", status: "active" }, { user_id: "bob", profile: "Боб", status: "active" }, { user_id: "eve", profile: "Ева", status: "removed" }] },
    messages: { r1: [ev(1, { author_user_id: "eve", body: b64("я была здесь") })] },
  });
  const page = await open();
  await enterRoom(page);
  await page.locator('.tc-view button[aria-label="Участники и настройки"]').click();
  await page.waitForSelector(".tc-member");
  assert.deepEqual(await page.$$eval(".tc-member", (els) => els.map((e) => e.dataset.user)), ["me", "bob"]);
  assert.equal(await page.locator(".tc-msg .tc-author").first().innerText(), "Ева");
  await page.close();
});
