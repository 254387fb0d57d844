// The team-chat tab against a fake program: the timeline's rules, the room
// assistant's cap, read marks, unread counts and key cards, and hostile text.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage, artifactsDir } from "../support/browser.mjs";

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
      TeamChatPath: () => ({ room_id: "r1", mode: "auto", path: "relay", peers: 0 }),
      TeamChatDrafts: () => [],
      TeamChatRead: null,
      TeamChatTyping: null,
      TeamChatKeys: (r) => tc.pins[r.room_id] ?? [],
      TeamChatKeysDecision: (r) => tc.decision(r),
      TeamChatSummarize: () => new Promise(() => {}),
      TeamChatFileDownloadPrep: (r) => ({ token: "t-" + r.file_id, size: 4, mime: r.file_id === "png" ? "image/png" : "image/svg+xml" }),
      TeamChatFileRead: (r) => ({ data: Buffer.from("\x89PNG").toString("base64"), read: 4, eof: true }),
      TeamChatFileDrop: null,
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

/** Opens the team-chat tab and the room. */
async function enterRoom(page, id = "r1") {
  await page.locator('.tabstrip button[data-tab="teamchat"]').click();
  await page.waitForSelector(".tc-view");
  // The side panel lists the rooms; a click opens one.
  await page.locator(".rail button[aria-expanded]").first().click();
  await page.locator(`.sidepanel .row[data-id="${id}"]`).click();
  await page.waitForSelector(`.tc-title:text-is("${tc.rooms.find((r) => r.id === id)?.name ?? id}")`);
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
