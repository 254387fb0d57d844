// The page speaks Russian in every tab and dialog, against a fake program:
// tool cards, their errors, attachments, the text viewer, the mail form's
// failure, the contacts and their unread file, the editor, the team chat, the
// modules, the trust strip and the problem report. The system's own texts
// (libcurl's, a reader's, a failed tool's) show only as details after a
// Russian sentence.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain } from "../support/browser.mjs";
import { latinWords, lookThroughHelp } from "../support/words.mjs";

let rt, ctx;
const SID = "s-words-00001";
const CURL = "не удалось подключиться к 127.0.0.1:1: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server";
// The start's trust warnings as the program words them, each ending with the
// variable that trusts the folder from the command line.
const TRUST = [
  "Задачи из /home/u/ws/.quorel/cron.json не загружены: файл лежит в рабочей папке и мог приехать из чужого репозитория, а задача cron выполняется агентом с доступом к файлам и командам. Свои задачи добавляются как обычно (первое сохранение перезапишет этот файл). Если файл ваш — выставьте QUOREL_TRUST_WORKSPACE_CONFIG=1.",
  "MCP-серверы из /home/u/ws/.quorel/mcp.json не подключены: файл лежит в рабочей папке и мог приехать из чужого репозитория, а MCP-сервер — это процесс, который запускается на этой машине. Если это ваш файл — выставьте QUOREL_TRUST_WORKSPACE_CONFIG=1.",
];
// What libcurl and the JSON reader say, shown only as details.
const TLS = 'Post "https://collector.example/ingest": SSL certificate problem: self-signed certificate';
const BAD_JSON = "invalid JSON: parse error at line 1, column 99: syntax error while parsing value - unexpected end of input";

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
      ContactsState: () => ({ problems: [{ file: "custom.json", reason: "в нём ошибка разметки JSON", detail: BAD_JSON }] }),
      TrustWarnings: () => TRUST,
      ReportIssue: () => ({ code: "bug-01", delivery_enabled: true, delivery: "later", delivery_error: "сертификат сборщика не прошёл проверку", delivery_detail: TLS }),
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
      { id: "t4", type: "function", function: { name: "read", arguments: JSON.stringify({ path: "заметки.md" }) } },
    ],
  });
  f("tool_output", { tool_call_id: "t1", name: "team_chat", output: "", error: 'unknown action "send"' });
  // A failed call whose output (what the model got) is the system's own text.
  const enoent = "read заметки.md: No such file or directory";
  f("tool_output", { tool_call_id: "t4", name: "read", output: enoent, error: enoent });
  f("tool_run", { id: "t1", tool: "team_chat", status: "done" });
  f("tool_run", { id: "t2", tool: "files_report", status: "done" });
  f("tool_run", { id: "t3", tool: "todo", status: "done" });
  f("tool_run", { id: "t4", tool: "read", status: "done" });
  await page.waitForSelector('.tool-output[data-for="t1"]');
  await page.waitForSelector('.tool-output[data-for="t4"]');
  await look("chat");
  // A tool's own error follows a Russian sentence, as code.
  for (const [id, detail] of [["t1", 'unknown action "send"'], ["t4", enoent]]) {
    assert.equal(await page.locator(`.tool-output[data-for="${id}"]`).innerText(), "Инструмент вернул ошибку: " + detail);
    assert.equal(await page.locator(`.tool-output[data-for="${id}"] code`).innerText(), detail);
  }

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
  // The unread file: why in Russian, the reader's own text apart.
  assert.equal(await page.locator(".ct-problem-detail").innerText(), BAD_JSON);
  await page.locator('[data-act="ct-add"]').click();
  await page.waitForSelector(".ct-dialog");
  await look("contact dialog");
  await page.keyboard.press("Escape");

  // The trust strip's tooltip tells what its button does, not a variable of the command line.
  const title = await page.locator(".trust-strip").getAttribute("title");
  assert.doesNotMatch(title, /QUOREL_/);
  assert.match(title, /Если файл ваш — нажмите «Доверять этой папке»\./);

  // A problem report the collector's certificate kept here.
  await page.getByRole("button", { name: "Настройки" }).first().click();
  await page.locator('.settings-panel [data-act="issue-open"]').click();
  await page.locator('.issue-dialog textarea[name="symptom"]').fill("Печать зависает");
  await page.locator('.issue-dialog [data-act="issue-send"]').click();
  await page.waitForSelector(".issue-dialog .issue-result:not([hidden])");
  await look("problem report");
  assert.match(await page.locator(".issue-result").innerText(), /пока не отправлено \(сертификат сборщика не прошёл проверку\)/);
  assert.equal(await page.locator(".issue-result .issue-detail").innerText(), TLS);
  await page.close();
  assert.deepEqual([...seen].map(([w, state]) => `${state}: ${w}`), []);
});
