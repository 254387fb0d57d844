// The page speaks Russian in every tab and dialog, against a fake program:
// tool cards, their errors, attachments, the text viewer, the mail form's
// failure, the contacts, the editor, the team chat and the modules.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain } from "../support/browser.mjs";
import { latinWords, lookThroughHelp } from "../support/words.mjs";

let rt, ctx;
const SID = "s-words-00001";
const CURL = "не удалось подключиться к 127.0.0.1:1: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: (q) => (q?.archived === "1" ? [] : [{ id: SID, name: "Проверка", message_count: 0 }]),
      GetSession: (id) => ({ id, name: "Проверка", messages: [] }),
      ChatStream: null,
      PluginsList: [
        { id: "team-chat", name: "Командный чат" },
        { id: "mailing.registry", name: "Реестр контактов", tab: { label: "Контакты", position: 5 }, view: { mount: "ContactsView" } },
      ],
      ContactsList: () => [{ region: "Алтайский край", role: "экономика", title: "Министерство экономического развития", fio: "Иванов И. И.", email: "econ@altai.example", phone: "+7 3852 00-00-00", site: "econ.example", address: "Барнаул", verified: true }],
      ContactsState: () => ({ problems: [] }),
      ModulesList: () => ({ modules: [] }),
      SmtpGet: () => ({ configured: false }),
      SmtpTest: () => {
        throw new Error(CURL);
      },
      TeamChatMe: () => ({ user_id: "me", profile: "Я", profile_set: true, read_receipts: true }),
      TeamChatSettingsState: () => ({ read_receipts: true, profile: "Я", profile_set: true, chat_transport: "auto" }),
      TeamChatRooms: () => [{ id: "r1", name: "Комната", relay_url: "ws://127.0.0.1:1/ws", last_seq: 1, policy: { assistant_read: "mentions_only" } }],
      TeamChatMembers: () => [{ user_id: "me", profile: "Я" }],
      TeamChatMessages: () => [{ id: "e1", room_id: "r1", seq: 1, kind: "text", author_user_id: "me", body: Buffer.from("привет").toString("base64"), created_at: Date.now() - 60_000, status: "" }],
      TeamChatWatermarks: () => [],
      TeamChatPresence: () => [],
      TeamChatPath: () => ({ room_id: "r1", mode: "auto", path: "relay", peers: 0 }),
      TeamChatDrafts: () => [],
      TeamChatRead: null,
      TeamChatTyping: null,
      TeamChatKeys: () => [],
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

test("every tab and dialog speaks Russian: no Latin word outside names, units and code", async () => {
  const page = await openMain(ctx, rt, { connected: true });
  // Each word once, with the first place it was seen.
  const seen = new Map();
  const look = async (state) => {
    for (const w of await latinWords(page)) if (!seen.has(w)) seen.set(w, state);
  };

  // A turn with cards of tools outside the label table, one with six arguments, one that failed.
  const turns = rt.callsOf("ChatStream").length;
  await page.locator("#composer-input").fill("отправь в комнату");
  await page.locator("#composer-input").press("Enter");
  const sid = (await rt.waitCall("ChatStream", turns + 1)).args[0];
  const f = (type, extra = {}) => rt.chat({ type, session_id: sid, ...extra });
  f("tool_calls", {
    tool_calls: [
      { id: "t1", type: "function", function: { name: "team_chat", arguments: JSON.stringify({ action: "send", room_id: "r1", text: "привет" }) } },
      { id: "t2", type: "function", function: { name: "files_report", arguments: JSON.stringify({ a: 1, b: 2, c: 3, d: 4, e: 5, f: 6 }) } },
      { id: "t3", type: "function", function: { name: "todo", arguments: JSON.stringify({ action: "add", text: "купить" }) } },
    ],
  });
  f("tool_output", { tool_call_id: "t1", name: "team_chat", output: "", error: 'unknown action "send"' });
  f("tool_run", { id: "t1", tool: "team_chat", status: "done" });
  f("tool_run", { id: "t2", tool: "files_report", status: "done" });
  f("tool_run", { id: "t3", tool: "todo", status: "done" });
  await page.waitForSelector('.tool-output[data-for="t1"]');
  await look("chat");
  // A tool's own error follows a Russian sentence, as code.
  assert.equal(await page.locator('.tool-output[data-for="t1"]').innerText(), 'Инструмент вернул ошибку: unknown action "send"');
  assert.equal(await page.locator('.tool-output[data-for="t1"] code').innerText(), 'unknown action "send"');

  // An attached text file: its chip, then its text in the viewer.
  await page.setInputFiles(".attach-input", { name: "заметка.txt", mimeType: "text/plain", buffer: Buffer.from("a".repeat(72)) });
  await page.waitForSelector(".attach-chip .ac-open");
  await look("attachment");
  await page.locator(".attach-chip .ac-open").click();
  assert.equal(await page.locator(".attach-chip .ac-size").innerText(), "72 Б");
  await page.waitForSelector(".text-viewer");
  await look("text viewer");
  // A file's own text was read, not recognised, by no engine worth naming.
  assert.equal(await page.locator(".text-viewer h3").innerText(), "Текст файла");
  assert.equal(await page.locator(".text-viewer .tv-name").innerText(), "заметка.txt");
  await page.locator(".tv-close").click();

  // Settings, with a mail check the server refused.
  await page.getByRole("button", { name: "Настройки" }).first().click();
  await page.waitForSelector(".set-row");
  await page.locator('select[name="smtp_provider"]').selectOption("custom");
  await page.locator('input[name="smtp_host"]').fill("127.0.0.1");
  await page.locator('input[name="smtp_user"]').fill("me@mail.test");
  await page.locator('[data-act="smtp-save"]').click();
  await page.waitForSelector(".mail-error:not([hidden])");
  await look("settings");
  assert.equal(await page.locator(".mail-status").innerText(), "Проверка не прошла");
  assert.equal(await page.locator(".mail-error-detail").innerText(), CURL);
  await page.keyboard.press("Escape");

  // Help, every section open.
  await lookThroughHelp(page, look);

  // Every tab, and the contacts' dialog.
  await page.evaluate(() => window.quorel.tabs.setEnabled("editor", true));
  for (const tab of ["editor", "viewer", "teamchat", "mods", "mailing.registry"]) {
    await page.locator(`.tabstrip button[data-tab="${tab}"]`).click();
    await page.waitForFunction((t) => document.querySelector(`.tabstrip button[data-tab="${t}"]`)?.classList.contains("active"), tab);
    if (tab === "editor") await page.waitForSelector("#plugin-editor.ed-ready .ProseMirror");
    if (tab === "teamchat") {
      // The room opens from the side panel's list.
      const rail = page.locator(".rail button[aria-expanded]").first();
      if ((await rail.getAttribute("aria-expanded")) !== "true") await rail.click();
      await page.waitForFunction(() => {
        const row = document.querySelector('.sidepanel .row[data-id="r1"]');
        row?.click();
        return Boolean(row);
      });
      await page.waitForFunction(() => document.querySelector(".tc-title")?.textContent === "Комната");
    }
    if (tab === "mailing.registry") await page.waitForSelector(".ct-region");
    await look(tab);
  }
  await page.locator('[data-act="ct-add"]').click();
  await page.waitForSelector(".ct-dialog");
  await look("contact dialog");
  await page.close();
  assert.deepEqual([...seen].map(([w, state]) => `${state}: ${w}`), []);
});
