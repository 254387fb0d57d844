// End to end for the team chat: two programs in browser mode (two homes, two
// workspaces) and the test relay on 127.0.0.1. A room is created in one,
// joined in the other by pasting the whole invitation, and the two talk; a
// third program under the second one's name tries to pass for it, and the
// relay forges a member's key. The tests run in order on the same room.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createHash, randomBytes } from "node:crypto";
import { readFileSync, writeFileSync, mkdtempSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch } from "../support/browser.mjs";
import { artefacts } from "./program.mjs";
import { openTeamChat, startRelay } from "./teamchat-programs.mjs";

const WAIT = { timeout: 60_000 };

let browser, relay, relayBase;
const started = [];
let a, b;
let invitation = "";
let roomId = "";
let borisId = "";

async function relayAdmin(path, body) {
  const r = await fetch(relayBase + path, body === undefined ? {} : { method: "POST", body: JSON.stringify(body) });
  assert.ok(r.ok, `relay ${path}: ${r.status}`);
  return r.json();
}
const faults = (rules) => relayAdmin("/admin/faults", rules);

before(async () => {
  relay = await startRelay();
  relayBase = `http://127.0.0.1:${relay.port}`;
  browser = await launch();
  a = await open("Анна");
  b = await open("Борис");
});

after(async () => {
  const failures = [];
  for (const p of started) {
    const { code, signal } = await p.program.stop();
    writeFileSync(join(artefacts(), `teamchat-${p.name}.log`), p.program.stderr());
    if (code !== 0) failures.push(`${p.name}: ${code ?? signal}\n${p.program.stderr().slice(-4000)}`);
    else p.program.cleanup();
  }
  await browser?.close();
  relay?.child.kill("SIGTERM");
  assert.deepEqual(failures, [], "every program ends cleanly");
});

/** A program of its own under `name`, its page on the team-chat tab. */
async function open(name) {
  const p = { name: ["a", "b", "c"][started.length] ?? String(started.length) };
  const { page } = await openTeamChat(browser, relay.port, name, (program) => {
    p.program = program;
    started.push(p);
  });
  p.page = page;
  return p;
}

const shot = (page, name) => page.screenshot({ path: join(artefacts(), "teamchat-" + name + ".png") });

/** A message text that is exactly `s` (also usable inside a message's locator). */
function text(page, s) {
  return page.locator(".tc-text").filter({ hasText: new RegExp("^" + s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&") + "$") });
}

async function joinWith(page, code) {
  await page.locator(".add-btn").click();
  await page.locator(".tc-add-menu").getByRole("menuitem", { name: "Войти по коду" }).click();
  await page.locator(".tc-dialog textarea[name=code]").fill(code);
  await page.locator(".tc-dialog").getByRole("button", { name: "Войти" }).click();
}

async function invite(page) {
  await page.locator(".tc-invite-btn").click();
  const box = page.locator(".tc-invite-text");
  await box.waitFor(WAIT);
  const message = await box.inputValue();
  await page.locator(".tc-dialog").getByRole("button", { name: "Закрыть" }).click();
  return message;
}

test("a room is created, the whole invitation pasted joins it, the owner accepts the newcomer", async () => {
  await a.page.locator(".tc-noroom").getByRole("button", { name: "Новая комната" }).click();
  await a.page.locator(".tc-dialog input[name=name]").fill("Проект");
  await a.page.locator(".tc-dialog").getByRole("button", { name: "Создать" }).click();
  // The invitation opens at once.
  const box = a.page.locator(".tc-invite-text");
  await box.waitFor(WAIT);
  invitation = await box.inputValue();
  assert.match(invitation, /^Привет! Приглашаю в комнату «Проект» в quorel\.\n\n1\. /);
  await shot(a.page, "invite");
  await a.page.locator(".tc-dialog").getByRole("button", { name: "Закрыть" }).click();
  const state = await relayAdmin("/admin/state");
  roomId = Object.keys(state.rooms)[0];
  assert.ok(roomId, "the room is registered on the relay");

  await joinWith(b.page, invitation);
  await b.page.locator(".toast", { hasText: "Комната добавлена" }).waitFor(WAIT);
  await b.page.waitForFunction(() => document.querySelector(".tc-title")?.textContent === "Проект", null, WAIT);
  const joined = (await relayAdmin("/admin/state")).rooms[roomId];
  borisId = joined.members.find((m) => m.user_id !== joined.owner).user_id;

  // Anna is asked about Boris's key and accepts it.
  const card = a.page.locator('.tc-keycard[data-kind="key_pending"]');
  await card.waitFor(WAIT);
  assert.equal(await card.locator("h4").innerText(), "Борис в комнате");
  assert.match(await card.locator(".tc-fp").innerText(), /^Отпечаток ключа: [0-9A-F]{4}(-[0-9A-F]{4}){3}$/);
  await shot(a.page, "key-pending");
  await card.getByRole("button", { name: "Принять" }).click();
  await card.waitFor({ state: "detached", ...WAIT });
  await a.page.locator(".toast", { hasText: "Ключ принят" }).waitFor(WAIT);
  // Boris may be asked about Anna's key too.
  const cardB = b.page.locator(".tc-keycard").first();
  if (await cardB.waitFor({ timeout: 15_000 }).then(() => true, () => false)) {
    await cardB.getByRole("button", { name: /^(Принять|Доверить ключу)$/ }).click();
    await cardB.waitFor({ state: "detached", ...WAIT });
  }
});

test("messages go both ways; an edit, a reaction and a deletion reach the other side", async () => {
  await a.page.locator(".tc-input").fill("Привет, Борис");
  await a.page.locator(".tc-input").press("Enter");
  await text(b.page, "Привет, Борис").waitFor(WAIT);
  await b.page.locator(".tc-input").fill("Привет, Анна");
  await b.page.locator(".tc-input").press("Enter");
  await text(a.page, "Привет, Анна").waitFor(WAIT);
  // Boris's own message reaches "доставлено" or "прочитано" once Anna has it.
  await b.page.locator(".tc-msg.mine .tc-status", { hasText: /^(доставлено 1|прочитано: Анна)/ }).waitFor(WAIT);

  const mine = a.page.locator(".tc-msg.mine", { has: text(a.page, "Привет, Борис") });
  await mine.locator(".tc-actions").click();
  await a.page.locator(".tc-menu").getByRole("menuitem", { name: "Изменить" }).click();
  await a.page.locator(".tc-dialog textarea").fill("Привет, Борис!");
  await a.page.locator(".tc-dialog").getByRole("button", { name: "Сохранить" }).click();
  await text(b.page, "Привет, Борис!").waitFor(WAIT);
  await b.page.locator(".tc-msg", { has: text(b.page, "Привет, Борис!") }).locator(".tc-edited").waitFor(WAIT);

  await b.page.locator(".tc-msg", { has: text(b.page, "Привет, Борис!") }).locator(".tc-actions").click();
  await b.page.locator(".tc-menu .tc-emoji", { hasText: "🔥" }).click();
  const chip = a.page.locator(".tc-msg.mine .tc-chip").filter({ hasText: "🔥 1" });
  await chip.waitFor(WAIT);
  assert.equal(await chip.getAttribute("title"), "Борис");

  await a.page.locator(".tc-input").fill("Это сотрём");
  await a.page.locator(".tc-input").press("Enter");
  await text(b.page, "Это сотрём").waitFor(WAIT);
  await a.page.locator(".tc-msg.mine", { has: text(a.page, "Это сотрём") }).locator(".tc-actions").click();
  await a.page.locator(".tc-menu").getByRole("menuitem", { name: "Удалить" }).click();
  await a.page.locator(".dialog").getByRole("button", { name: "Удалить" }).click();
  await b.page.locator(".tc-deleted", { hasText: "сообщение удалено" }).waitFor(WAIT);
  await text(b.page, "Это сотрём").waitFor({ state: "detached", ...WAIT });
  await shot(a.page, "talk-a");
  await shot(b.page, "talk-b");
});

test("a message while the other side looks elsewhere shows as an unread badge there", async () => {
  await b.page.locator('.tabstrip button[data-tab="chat"]').click();
  await a.page.locator(".tc-input").fill("Ты тут?");
  await a.page.locator(".tc-input").press("Enter");
  const tab = b.page.locator('.tabstrip button[data-tab="teamchat"]');
  await tab.locator(".badge:not([hidden])", { hasText: /^1$/ }).waitFor(WAIT);
  assert.match(await tab.getAttribute("aria-label"), /, 1 /);
  await shot(b.page, "unread");
  // Opening the room reads it.
  await tab.click();
  await text(b.page, "Ты тут?").waitFor(WAIT);
  await tab.locator(".badge").waitFor({ state: "hidden", ...WAIT });
});

test("a file arrives byte for byte; a failed download gives the button back", async () => {
  const dir = mkdtempSync(join(tmpdir(), "tc-file-"));
  const file = join(dir, "отчёт.bin");
  const bytes = randomBytes(2 * 1024 * 1024 + 17);
  writeFileSync(file, bytes);
  await a.page.locator(".tc-file-input").setInputFiles(file);
  const card = b.page.locator(".tc-msg", { has: b.page.locator(".tc-file-name", { hasText: "отчёт.bin" }) });
  await card.waitFor(WAIT);
  assert.equal(await card.locator(".tc-file .muted").innerText(), "2,0 МБ");

  // The relay fails the first download.
  await faults([{ on: "GET", action: "status", status: 500 }]);
  await card.locator(".tc-download").click();
  await b.page.locator(".toast.error", { hasText: "Не удалось скачать" }).waitFor(WAIT);
  await b.page.waitForFunction(() => [...document.querySelectorAll(".tc-download")].some((el) => el.textContent === "Скачать" && !el.disabled), null, WAIT);

  const [download] = await Promise.all([b.page.waitForEvent("download", WAIT), card.locator(".tc-download").click()]);
  assert.equal(download.suggestedFilename(), "отчёт.bin");
  const got = readFileSync(await download.path());
  assert.equal(createHash("sha256").update(got).digest("hex"), createHash("sha256").update(bytes).digest("hex"));
  await shot(b.page, "file");
});

test("a third program under Boris's name raises a possible impersonation, and is rejected", async () => {
  const message = await invite(a.page);
  const c = await open("Борис");
  await joinWith(c.page, message);
  await c.page.locator(".toast", { hasText: "Комната добавлена" }).waitFor(WAIT);
  const card = a.page.locator('.tc-keycard[data-kind="key_impersonation"]');
  await card.waitFor(WAIT);
  assert.equal(await card.locator("h4").innerText(), "Возможная подмена имени");
  await shot(a.page, "impersonation");
  await card.getByRole("button", { name: "Отклонить" }).click();
  await a.page.locator(".toast", { hasText: "Ключ отклонён" }).waitFor(WAIT);
  // One decision settles every card about that key.
  await a.page.waitForFunction(() => document.querySelectorAll(".tc-keycard").length === 0, null, WAIT);

  // What the impostor writes never shows for Anna.
  await c.page.locator(".tc-input").fill("Это я, Борис");
  await c.page.locator(".tc-input").press("Enter");
  await a.page.locator(".tc-input").fill("Кто здесь?");
  await a.page.locator(".tc-input").press("Enter");
  await text(b.page, "Кто здесь?").waitFor(WAIT);
  await text(c.page, "Это я, Борис").waitFor(WAIT);
  assert.equal(await text(a.page, "Это я, Борис").count(), 0);
});

test("a member key whose signature the relay forged is reported as the relay's forgery, never offered for trust", async () => {
  const state = await relayAdmin("/admin/state");
  const room = state.rooms[roomId];
  const forged = room.members.map((m) => (m.user_id === borisId ? { ...m, x25519_sig: randomBytes(64).toString("base64") } : m));
  await faults([{ on: "get_members", user: room.owner, action: "extend", fields: { members: forged }, times: 0 }]);
  // A settings change wakes Anna's sync at once.
  await a.page.locator(".tc-head [aria-label='Участники и настройки']").click();
  await a.page.locator(".tc-side select[aria-label='Канал доставки']").selectOption("relay");
  const card = a.page.locator('.tc-keycard[data-kind="key_forged"]');
  await card.waitFor(WAIT);
  assert.equal(await card.locator("h4").innerText(), "Сервер обмена подделал ключ");
  assert.match(await card.innerText(), /Участник: Борис/);
  await card.locator(".tc-card-room", { hasText: "Комната: «Проект»" }).waitFor(WAIT);
  assert.deepEqual(await card.locator("button").allInnerTexts(), ["Понятно"]);
  await shot(a.page, "key-forged");
  await card.getByRole("button", { name: "Понятно" }).click();
  await card.waitFor({ state: "detached", ...WAIT });
  await faults([]);
});

/** The invitation's code, rewritten to name a room and secret nobody issued. */
function unknownCode(message) {
  const body = /quorel:\/\/join\/(\S+)/.exec(message)[1];
  const inv = JSON.parse(Buffer.from(body, "base64url").toString("utf8"));
  inv.room_id = randomBytes(8).toString("hex");
  inv.invite_secret = randomBytes(16).toString("hex");
  delete inv.hints;
  let out = Buffer.from(JSON.stringify(inv), "utf8").toString("base64url");
  if (body.length % 4 === 0) while (out.length % 4) out += "=";
  return "quorel://join/" + out;
}

test("bad input gets an answer and changes nothing", async () => {
  const page = b.page;
  const roomsBefore = await page.evaluate(() => document.querySelectorAll(".tc-rooms .row, .pills .pill:not(.tc-invite-pill)").length);

  // An invitation file above 8 KiB is not read.
  const dir = mkdtempSync(join(tmpdir(), "tc-invite-"));
  const big = join(dir, "big.quorel-invite");
  writeFileSync(big, "x".repeat(9 * 1024));
  await page.locator(".add-btn").click();
  await page.locator(".tc-add-menu").getByRole("menuitem", { name: "Войти по коду" }).click();
  await page.locator(".tc-invite-file").setInputFiles(big);
  await page.locator(".tc-dialog-err", { hasText: "больше 8 КБ" }).waitFor(WAIT);
  assert.equal(await page.locator(".tc-dialog textarea[name=code]").inputValue(), "");

  // A well-formed code for a room nobody made.
  await page.locator(".tc-dialog textarea[name=code]").fill(unknownCode(invitation));
  await page.locator(".tc-dialog").getByRole("button", { name: "Войти" }).click();
  await page.locator(".tc-dialog-err", { hasText: /^Не удалось войти: / }).waitFor(WAIT);

  // A relay that refuses the join of a new room.
  await page.locator(".tc-dialog").getByRole("button", { name: "Отмена" }).click();
  await a.page.locator(".add-btn").click();
  await a.page.locator(".tc-add-menu").getByRole("menuitem", { name: "Новая комната" }).click();
  await a.page.locator(".tc-dialog input[name=name]").fill("Вторая");
  await a.page.locator(".tc-dialog").getByRole("button", { name: "Создать" }).click();
  await a.page.locator(".tc-invite-text").waitFor(WAIT);
  const second = await a.page.locator(".tc-invite-text").inputValue();
  await a.page.locator(".tc-dialog").getByRole("button", { name: "Закрыть" }).click();
  await faults([{ on: "join", action: "reply", frame: { type: "error", error: "invite not accepted" }, times: 0 }]);
  await page.locator(".add-btn").click();
  await page.locator(".tc-add-menu").getByRole("menuitem", { name: "Войти по коду" }).click();
  await page.locator(".tc-dialog textarea[name=code]").fill(second);
  await page.locator(".tc-dialog").getByRole("button", { name: "Войти" }).click();
  await page.locator(".tc-dialog-err", { hasText: /^Не удалось войти: / }).waitFor({ state: "attached", ...WAIT });
  await page.waitForFunction(() => /invite not accepted|relay/.test(document.querySelector(".tc-dialog-err")?.textContent ?? ""), null, WAIT);
  await shot(page, "join-refused");
  await faults([]);
  await page.locator(".tc-dialog").getByRole("button", { name: "Отмена" }).click();
  const roomsAfter = await page.evaluate(() => document.querySelectorAll(".tc-rooms .row, .pills .pill:not(.tc-invite-pill)").length);
  assert.equal(roomsAfter, roomsBefore);
  assert.deepEqual(a.page.errors.filter((e) => !/Failed to load resource/.test(e)), []);
});
