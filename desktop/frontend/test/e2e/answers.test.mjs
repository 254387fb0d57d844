// End to end for how an answer ends on the page: a chat command's answer, a
// refused command, a model service nobody answers at, and the spend figures of
// one session, against the real program in browser mode with a scripted model
// service on 127.0.0.1.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { createServer } from "node:net";
import { launch, newPage } from "../support/browser.mjs";
import { startFakeModel, tool } from "./fake-model.mjs";
import { artefacts, startProgram, endTest, openPastOnboarding } from "./program.mjs";

const WAIT = { timeout: 60_000 };
let browser, model, program;

before(async () => {
  model = await startFakeModel();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await model?.close();
});

afterEach(async (t) => {
  const p = program;
  program = null;
  await endTest(t, browser, p);
});

/** The program with a key, its page past the welcome card; records the "chat" frames. */
async function start({ baseUrl = model.baseUrl } = {}) {
  program = await startProgram({ env: { DEEPSEEK_BASE_URL: baseUrl, DEEPSEEK_API_KEY: "e2e-key" } });
  const page = await newPage(browser);
  page.frames_ = [];
  page.on("websocket", (ws) => {
    ws.on("framereceived", ({ payload }) => {
      try {
        const m = JSON.parse(String(payload));
        if (m.event === "chat") page.frames_.push(m.data);
      } catch {
        /* not ours */
      }
    });
  });
  await openPastOnboarding(page, program.url, WAIT);
  return page;
}

async function send(page, text) {
  const before = await page.locator(".msg.user").count();
  await page.locator("#composer-input").fill(text);
  await page.locator("#composer-input").press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll(".msg.user").length > n, before, WAIT);
}

const turnEnded = (page) => page.waitForSelector(".send-btn:not([hidden])", WAIT);
const framesOf = (page, type) => page.frames_.filter((f) => f.type === type);

async function waitUntil(check) {
  const until = Date.now() + WAIT.timeout;
  while (!check()) {
    if (Date.now() > until) throw new Error("timed out waiting for " + check);
    await new Promise((r) => setTimeout(r, 50));
  }
}

test("a chat command's answer ends like a finished turn: no spinner, its footer shown", async () => {
  const page = await start();
  for (const command of ["/help", "/todo", "/trace 5"]) {
    const before = await page.locator(".msg.assistant").count();
    await send(page, command);
    await page.waitForFunction((n) => document.querySelectorAll(".msg.assistant").length > n, before, WAIT);
    const last = page.locator(".msg.assistant").last();
    await last.locator(".msg-foot").waitFor(WAIT);
    assert.equal(await last.locator(".spinner").count(), 0, command);
    assert.equal(await last.locator('.work[data-state="running"]').count(), 0, command);
  }
  assert.equal(await page.locator(".send-btn").isHidden(), false);
  assert.deepEqual(page.errors, []);
});

test("a command the user refuses is shown as refused, in Russian", async () => {
  const marker = "[e2e:refuse]";
  model.script(marker, [
    ["Удаляю.", tool("bash", { command: "rm -rf ~/важное" }, "toolu_refused")],
    ["Команду не дали выполнить."],
  ]);
  const page = await start();
  await send(page, "Очисти папку " + marker);
  const win = page.locator("#perm-window:not([hidden]) .perm");
  await win.waitFor(WAIT);
  await win.getByRole("button", { name: "Запретить" }).click();
  await turnEnded(page);

  const card = page.locator(".tool-card[data-id=toolu_refused]");
  await card.waitFor({ state: "attached", ...WAIT });
  assert.equal(await card.getAttribute("data-status"), "refused");
  assert.equal(await card.locator(".tool-sign.done").count(), 0);
  assert.equal(await card.locator(".skipnote").textContent(), "отклонено");
  const body = await page.locator(".msg.assistant").last().textContent();
  assert.match(body, /Вызов отклонён: разрешения не было, инструмент не запускался\./);
  assert.doesNotMatch(body, /rejected by permission policy/);
  assert.deepEqual(page.errors, []);
});

/** A loopback port nothing listens on (it was free a moment ago). */
async function closedPort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test("a model service nobody answers at is named as unreachable, with where its address is set", async () => {
  const page = await start({ baseUrl: `http://127.0.0.1:${await closedPort()}` });
  await send(page, "Привет");
  await turnEnded(page);
  const err = page.locator(".msg.assistant .err-box").last();
  await err.waitFor(WAIT);
  const text = await err.innerText();
  assert.match(text, /^Служба модели недоступна/);
  assert.match(text, /Настройки → Провайдер и ключ/);
  assert.doesNotMatch(text, /Не удалось получить ответ модели/);
  assert.match(await err.locator(".err-detail").innerText(), /^Технические подробности: .*127\.0\.0\.1/);
  // Nothing of the turn goes on: no thinking line, the composer is free.
  assert.equal(await page.locator(".thinking").count(), 0);
  await page.screenshot({ path: join(artefacts(), "e2e-model-unreachable.png") });
  assert.deepEqual(page.errors, []);
});

test("the session's spend counts only its own turns", async () => {
  model.script("[e2e:spend-a]", [["Первый ответ."]]);
  model.script("[e2e:spend-b]", [["Ответ в новой сессии."]]);
  const page = await start();
  await send(page, "Раз [e2e:spend-a]");
  await turnEnded(page);
  const usage = page.locator(".sb-usage");
  await usage.waitFor(WAIT);
  const one = await usage.innerText();
  const tokens = (text) => Number(text.split(/ токен/)[0].replace(/\D/g, ""));
  assert.ok(tokens(one) > 0, one);

  // A new session starts from nothing and shows its own turn only.
  await page.locator(".add-btn").click();
  await page.waitForFunction(() => document.querySelectorAll(".msg").length === 0, null, WAIT);
  await send(page, "Два [e2e:spend-b]");
  await turnEnded(page);
  await page.waitForFunction((want) => (document.querySelector(".sb-usage")?.textContent ?? "").startsWith(want), one.split(" · ")[0], WAIT);
  assert.equal(tokens(await usage.innerText()), tokens(one));
  assert.deepEqual(page.errors, []);
});

test("a long JSON output cut for the page is shown as text, never as a broken table", async () => {
  const marker = "[e2e:json-cut]";
  const page = await start();
  const file = join(program.workspace, "items.json");
  const items = Array.from({ length: 200 }, (_, i) => ({ id: i + 1, name: "позиция " + (i + 1), tags: ["a", "b"] }));
  writeFileSync(file, JSON.stringify(items, null, 1));
  model.script(marker, [["Читаю список.", tool("bash", { command: "cat " + file }, "toolu_json")], ["Прочитал."]]);
  await send(page, "Что в списке? " + marker);
  await turnEnded(page);

  const out = page.locator('.tool-output[data-for="toolu_json"]');
  await out.waitFor({ state: "attached", ...WAIT });
  assert.equal(await out.locator("table").count(), 0, "no table from a cut preview");
  const text = out.locator("pre.plain");
  assert.equal(await text.count(), 1);
  // The text view opens to the whole preview: its beginning and its end, not the omitted middle.
  // (The work block is folded once the turn ended, so the button is clicked without being seen;
  // the answer may still be drawn again after the turn's end, so the click is made on what stands.)
  const more = out.locator("button", { hasText: "Показать всё" });
  let shown = "";
  for (const end = Date.now() + WAIT.timeout; Date.now() < end; await new Promise((r) => setTimeout(r, 100))) {
    if (await more.count()) await more.dispatchEvent("click").catch(() => {});
    shown = (await text.textContent().catch(() => "")) ?? "";
    if (shown.includes('"name": "позиция 200"')) break;
  }
  assert.match(shown, /"name": "позиция 1"/);
  assert.match(shown, /"name": "позиция 200"/);
  assert.doesNotMatch(shown, /позиция 100"/);
  assert.deepEqual(page.errors, []);
});
