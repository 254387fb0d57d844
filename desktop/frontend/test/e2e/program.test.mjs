// End to end: the real program in browser mode, its real page in Chromium,
// and a scripted model service on 127.0.0.1 as the provider. Every test starts
// the program with fresh folders and works only through the page's own UI;
// what it checks lands on disk, on the page, or in the frames the page got.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { launch, newPage } from "../support/browser.mjs";
import { startFakeModel, gate, tool } from "./fake-model.mjs";
import { artefacts, startProgram, endTest, skipOnboarding } from "./program.mjs";

// Generous bounds: the program is an AddressSanitizer build on a shared machine.
const WAIT = { timeout: 60_000 };

let browser;
let model;
let program;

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

async function start({ key = "e2e-key", root } = {}) {
  const env = { DEEPSEEK_BASE_URL: model.baseUrl };
  if (key) env.DEEPSEEK_API_KEY = key;
  program = await startProgram({ env, root });
  return program;
}

/**
 * Ends the program as the system would (SIGTERM), checks that it shut down in
 * order, and starts it again with the same home, settings and workspace. The
 * page is taken off the program first: an open page would keep reconnecting and
 * the next start (same port, new token) refuses it, so its errors would race
 * the check of the next page's own.
 */
async function restart(p, page) {
  await page.goto("about:blank");
  page.errors.length = 0;
  program = null;
  const { code, signal } = await p.stop();
  assert.equal(code, 0, `the program ended with ${code ?? signal}\n` + p.stderr().slice(-4000));
  assert.match(p.stderr(), /\[startup\] SIGTERM: завершение по порядку/);
  assert.match(p.stderr(), /\[startup\] quorel завершён/);
  return start({ root: p.root });
}

/** Opens the printed address; records every "chat" frame the page receives. */
async function openPage(url) {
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
  await page.goto(url);
  await page.waitForSelector("body.ready", WAIT);
  return page;
}

/** Sends through the composer; resolves once the page shows the message (the turn runs). */
async function send(page, text) {
  const before = await page.locator(".msg.user").count();
  await page.locator("#composer-input").fill(text);
  await page.locator("#composer-input").press("Enter");
  await page.waitForFunction((n) => document.querySelectorAll(".msg.user").length > n, before, WAIT);
}

const turnEnded = (page) => page.waitForSelector(".send-btn:not([hidden])", WAIT);
const answer = (page) => page.locator(".msg.assistant .md").last().innerText();
const framesOf = (page, type) => page.frames_.filter((f) => f.type === type);

async function waitUntil(check) {
  const until = Date.now() + WAIT.timeout;
  while (!check()) {
    if (Date.now() > until) throw new Error("timed out waiting for " + check);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/**
 * Reloads the page and waits for the page's own request to pick up a running
 * turn; resolves with the number of events the program replays (0: none).
 */
async function reload(page) {
  page.frames_.length = 0;
  const resumed = page.waitForResponse((r) => r.url().includes("/__quorel/call/ResumeTurn"), WAIT);
  await page.reload();
  await page.waitForSelector("body.ready", WAIT);
  const answerOf = await (await resumed).json();
  assert.equal(answerOf.ok, true);
  return answerOf.result;
}

async function waitForFile(path, want) {
  const until = Date.now() + WAIT.timeout;
  let got;
  while (Date.now() < until) {
    got = existsSync(path) ? readFileSync(path, "utf8") : undefined;
    if (got === want) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.equal(got, want, `contents of ${path}`);
}

test("first start: the welcome card, a key typed into it, then the main chat answering with that key", async () => {
  const marker = "[e2e:onboarding]";
  model.script(marker, [["Ключ работает."]]);
  const p = await start({ key: "" });
  const page = await openPage(p.url);

  const card = page.locator(".ob-card");
  await card.waitFor(WAIT);
  assert.equal(await card.getByRole("heading").innerText(), "Добро пожаловать в Quorel");
  // No key anywhere yet: the card says so once the program has answered.
  await card.locator(".ob-need:not([hidden])").waitFor(WAIT);
  await page.screenshot({ path: join(artefacts(), "e2e-welcome.png") });

  await card.getByRole("button", { name: /Свой API-ключ/ }).click();
  await card.locator("[name=key]").fill("sk-typed-in-the-card");
  await card.getByRole("button", { name: "Сохранить и начать" }).click();
  await card.waitFor({ state: "detached", ...WAIT });
  assert.equal(await page.locator("#key-strip").isHidden(), true);
  await page.locator(".chat-empty").waitFor(WAIT);
  await page.screenshot({ path: join(artefacts(), "e2e-main.png") });

  // The key reached the provider: the next turn goes out with it.
  await send(page, "Проверка ключа " + marker);
  await turnEnded(page);
  assert.equal(await answer(page), "Ключ работает.");
  const sent = model.requestsFor(marker);
  assert.ok(sent.length >= 1);
  const auth = [sent[0].headers["x-api-key"], sent[0].headers.authorization].join(" ");
  assert.match(auth, /sk-typed-in-the-card/);

  // The card is passed for good: a reload goes straight to the chat, which
  // shows the stored conversation (and the fresh turn's replay) once.
  const replayed = await reload(page);
  if (replayed > 0) await waitUntil(() => framesOf(page, "done").length > 0);
  await page.waitForSelector("body:not(.turn-running)", WAIT);
  assert.equal(await page.locator(".ob-card").count(), 0);
  assert.equal(await page.locator(".msg.user").count(), 1);
  assert.equal(await page.locator(".msg.assistant").count(), 1);
  assert.equal(await answer(page), "Ключ работает.");
  assert.deepEqual(page.errors, []);
});

test("a message streams its answer in pieces and ends with exactly one terminal", async () => {
  const marker = "[e2e:stream]";
  const held = gate();
  model.script(marker, [["Первая часть ответа, ", held, { pause: 60 }, "вторая часть, ", { pause: 60 }, "и третья."]]);
  const p = await start();
  const page = await openPage(p.url);
  await skipOnboarding(page);

  await send(page, "Расскажи по частям " + marker);
  assert.equal(await page.locator(".send-btn").isHidden(), true, "the send button waits for the turn");
  // The first piece is on the page while the model still holds the rest.
  await held.reached;
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Первая часть ответа"), null, WAIT);
  assert.equal(await page.locator(".stop-btn").isVisible(), true);
  held.open();
  await turnEnded(page);

  assert.equal(await answer(page), "Первая часть ответа, вторая часть, и третья.");
  assert.equal(await page.locator(".msg.user").count(), 1);
  assert.equal(await page.locator(".msg.assistant").count(), 1);
  assert.equal(await page.locator(".msg.thinking-msg").count(), 0);
  assert.equal(await page.locator(".err-box").count(), 0);
  assert.ok(framesOf(page, "delta").length >= 2, "the answer came in several delta frames");
  assert.equal(framesOf(page, "done").length, 1);
  assert.equal(framesOf(page, "error").length, 0);
  assert.equal(framesOf(page, "done")[0].content, "Первая часть ответа, вторая часть, и третья.");
  assert.deepEqual(page.errors, []);
});

test("a command that needs approval: the permission window, approval, the file on disk, the final answer", async () => {
  const marker = "[e2e:permission]";
  model.script(marker, [
    ["Создам файл командой.", tool("bash", { command: "echo 'записано моделью' > notes.txt" }, "toolu_perm")],
    ["Файл notes.txt создан."],
  ]);
  const p = await start();
  const page = await openPage(p.url);
  await skipOnboarding(page);

  await send(page, "Создай notes.txt " + marker);
  const win = page.locator("#perm-window:not([hidden]) .perm");
  await win.waitFor(WAIT);
  assert.equal(await win.locator("#perm-title").innerText(), "Выполнить команду");
  assert.equal(await win.locator(".perm-head .perm-tool").innerText(), "bash");
  assert.match(await win.locator(".perm-args").innerText(), /echo 'записано моделью' > notes\.txt/);
  assert.equal(existsSync(join(p.workspace, "notes.txt")), false, "nothing runs before the answer");
  await page.screenshot({ path: join(artefacts(), "e2e-permission.png") });
  await win.getByRole("button", { name: "Разрешить" }).click();

  await waitForFile(join(p.workspace, "notes.txt"), "записано моделью\n");
  await turnEnded(page);
  assert.equal(await page.locator("#perm-window").isHidden(), true);
  assert.match(await answer(page), /Файл notes\.txt создан\.$/);
  assert.equal(await page.locator(".tool-card[data-id=toolu_perm]").getAttribute("data-status"), "done");
  assert.equal(framesOf(page, "perm_request").length, 1);
  assert.equal(framesOf(page, "done").length, 1);
  // The model got the command's outcome back.
  const second = model.requestsFor(marker).find((r) => r.round === 1);
  assert.ok(second, "the model was asked again after the tool ran");
  assert.match(JSON.stringify(second.body.messages.at(-1)), /tool_result/);
  assert.deepEqual(page.errors, []);
});

test("a reload (and a second tab) in the middle of a turn replays its text once and the turn still finishes", async () => {
  const marker = "[e2e:reload]";
  const held = gate();
  model.script(marker, [["Начало ответа. ", { pause: 60 }, "Середина ответа. ", held, "Конец ответа."]]);
  const p = await start();
  const page = await openPage(p.url);
  await skipOnboarding(page);

  await send(page, "Длинный ответ " + marker);
  await held.reached;
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Середина ответа."), null, WAIT);

  assert.ok((await reload(page)) > 0, "the program replays the running turn");
  // The running turn is picked up: its text so far, once, and the turn still counts as running.
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Середина ответа."), null, WAIT);
  await page.waitForSelector(".stop-btn:not([hidden])", WAIT);
  assert.equal(await answer(page), "Начало ответа. Середина ответа.");
  assert.equal(await page.locator(".msg.user").count(), 1);

  // A second tab picks the turn up too; its replay reaches this page as well
  // and must not double what it shows.
  const tab = await page.context().newPage();
  await tab.goto(p.url);
  await tab.waitForSelector("body.ready", WAIT);
  await tab.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Середина ответа."), null, WAIT);
  await waitUntil(() => framesOf(page, "pickup").length >= 2);
  // That replay redraws this page's answer from its beginning too.
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Середина ответа."), null, WAIT);
  assert.equal(await answer(page), "Начало ответа. Середина ответа.");

  held.open();
  for (const pg of [page, tab]) {
    await turnEnded(pg);
    assert.equal(await answer(pg), "Начало ответа. Середина ответа. Конец ответа.");
    assert.equal(await pg.locator(".msg.assistant").count(), 1);
    assert.equal(await pg.locator(".msg.user").count(), 1);
    assert.equal(await pg.locator(".err-box").count(), 0);
  }
  assert.equal(framesOf(page, "done").length, 1, "the reloaded page saw one terminal");
  assert.equal(model.requestsFor(marker).length, 1, "the reload did not start the turn again");
  assert.deepEqual(page.errors, []);
});

test("restore to an earlier message brings the workspace files back to their content before that turn", async () => {
  const p = await start();
  const file = join(p.workspace, "plan.txt");
  writeFileSync(file, "старый план\n");
  // A quick answer without tools, then a turn that rewrites the file.
  model.script("[e2e:restore-ask]", [["В плане одна строка."]]);
  model.script("[e2e:restore-write]", [[tool("write", { path: file, content: "новый план\n" }, "toolu_write")], ["План переписан."]]);
  const page = await openPage(p.url);
  await skipOnboarding(page);

  await send(page, "Что в плане? [e2e:restore-ask]");
  await turnEnded(page);
  assert.equal(await answer(page), "В плане одна строка.");
  await send(page, "Перепиши план [e2e:restore-write]");
  await turnEnded(page);
  assert.equal(await answer(page), "План переписан.");
  assert.equal(readFileSync(file, "utf8"), "новый план\n");

  // Back to the first message: before the first turn the plan was the old one.
  const first = page.locator(".msg.user").first();
  await first.hover();
  const restore = first.locator(".restore-btn");
  await restore.waitFor(WAIT);
  await restore.click();
  const dialog = page.locator(".modal-back .dialog");
  await dialog.waitFor(WAIT);
  await dialog.getByRole("button", { name: "Вернуть" }).click();

  await waitForFile(file, "старый план\n");
  // The conversation went back too: the message is offered again for editing.
  await page.waitForFunction(() => document.querySelectorAll(".msg").length === 0, null, WAIT);
  assert.equal(await page.locator("#composer-input").inputValue(), "Что в плане? [e2e:restore-ask]");
  assert.deepEqual(page.errors, []);
});

test("SIGTERM right after a turn ends the program in order and the turn is there after the next start", async () => {
  const marker = "[e2e:sigterm]";
  model.script(marker, [["Ответ, который должен остаться."]]);
  const first = await start();
  const page = await openPage(first.url);
  await skipOnboarding(page);
  await send(page, "Запомни этот ход " + marker);
  await turnEnded(page);
  assert.equal(await answer(page), "Ответ, который должен остаться.");

  // At once: the store's write-behind queue still holds the turn.
  const second = await restart(first, page);
  await page.goto(second.url);
  await page.waitForSelector("body.ready", WAIT);
  await page.locator(".msg.assistant .md", { hasText: "Ответ, который должен остаться." }).waitFor(WAIT);
  assert.equal(await page.locator(".msg.user").count(), 1);
  assert.match(await page.locator(".msg.user").innerText(), /Запомни этот ход/);
  assert.equal(await page.locator(".msg.assistant").count(), 1);
  assert.equal(model.requestsFor(marker).length, 1);
  assert.deepEqual(page.errors, []);
});

test("an answer's footer (tokens, time, cost) is the same after a restart", async () => {
  const marker = "[e2e:footer]";
  const p = await start();
  const notes = join(p.workspace, "notes.txt");
  writeFileSync(notes, "заметки\n");
  model.script(marker, [["Смотрю.", tool("read", { path: notes }, "toolu_footer_read")], ["Итог готов."]]);
  const page = await openPage(p.url);
  await skipOnboarding(page);
  await send(page, "Прочитай заметки " + marker);
  await turnEnded(page);
  const footer = () =>
    page
      .locator(".msg.assistant .msg-foot")
      .last()
      .evaluate((el) => [...el.querySelectorAll("span:not(.sep):not(.grow)")].map((s) => s.textContent));
  const live = await footer();
  // Tokens of the last call, the turn's time, the cost of both calls.
  assert.equal(live.length, 3, JSON.stringify(live));
  assert.match(live[0], /^↑\d+ ↓\d+$/);
  assert.match(live[1], /^\d+\.\d с$/);
  assert.match(live[2], /^\$0\.\d{4}$/);

  const second = await restart(p, page);
  await page.goto(second.url);
  await page.waitForSelector("body.ready", WAIT);
  await page.locator(".msg.assistant .md", { hasText: "Итог готов." }).waitFor(WAIT);
  assert.deepEqual(await footer(), live);
  assert.deepEqual(page.errors, []);
});

test("rollback to the first message of a workspace that was empty removes the file the turn made", async () => {
  const p = await start();
  const file = join(p.workspace, "made-by-the-turn.txt");
  model.script("[e2e:empty-ws]", [[tool("write", { path: file, content: "новый файл\n" }, "toolu_empty_ws")], ["Файл создан."]]);
  const page = await openPage(p.url);
  await skipOnboarding(page);

  await send(page, "Создай файл [e2e:empty-ws]");
  await turnEnded(page);
  assert.equal(await answer(page), "Файл создан.");
  assert.equal(readFileSync(file, "utf8"), "новый файл\n");

  const first = page.locator(".msg.user").first();
  await first.hover();
  const restore = first.locator(".restore-btn");
  await restore.waitFor(WAIT);
  await restore.click();
  const dialog = page.locator(".modal-back .dialog");
  await dialog.waitFor(WAIT);
  assert.match(await dialog.innerText(), /файлы рабочей папки вернутся/);
  await dialog.getByRole("button", { name: "Вернуть" }).click();

  await page.locator(".toast.ok", { hasText: "Сессия и файлы возвращены." }).waitFor(WAIT);
  assert.equal(existsSync(file), false, "the file the turn made is gone");
  assert.equal(await page.locator("#composer-input").inputValue(), "Создай файл [e2e:empty-ws]");
  assert.deepEqual(page.errors, []);
});

test("a stopped answer keeps its stop mark and its steering line after a reload and after a restart", async () => {
  const marker = "[e2e:stop-steer]";
  const held = gate();
  const p = await start();
  const notes = join(p.workspace, "notes.txt");
  writeFileSync(notes, "заметки\n");
  model.script(marker, [["Смотрю заметки.", tool("read", { path: notes }, "toolu_stop_read")], ["Пишу отчёт", held, " и не успеваю."]]);
  const page = await openPage(p.url);
  await skipOnboarding(page);

  await send(page, "Собери отчёт " + marker);
  await held.reached;
  await page.locator("#composer-input").fill("только за май");
  await page.locator("#composer-input").press("Enter");
  const last = page.locator(".msg.assistant").last();
  await last.locator(".steer-line", { hasText: "только за май" }).waitFor({ state: "attached", ...WAIT });
  await page.locator(".stop-btn").click();
  await last.locator('.work[data-state="stopped"]').waitFor({ state: "attached", ...WAIT });
  await turnEnded(page);
  // The held reply stays held: the program's stop closes its stream. Stopped
  // before its next step, the turn never took the steer, and the program says so.
  await last.locator(".steer-line", { hasText: "Не успело: только за май" }).waitFor({ state: "attached", ...WAIT });

  // The answer that made the call: what the store kept of the stopped turn.
  const shownAsStopped = async (when) => {
    const answer = page.locator(".msg.assistant", { has: page.locator('.tool-card[data-id="toolu_stop_read"]') }).first();
    try {
      await answer.locator('.work[data-state="stopped"]').waitFor({ state: "attached", timeout: 20_000 });
    } catch (e) {
      const shown = await page.evaluate(() => [document.querySelector("#chat")?.innerHTML.slice(0, 4000), localStorage.getItem("quorel.chat.turnMarks")]);
      throw new Error(when + ": " + e.message + "\n" + JSON.stringify(shown, null, 1) + "\nthe program's log:\n" + (program ?? p).stderr().slice(-6000));
    }
    const seen = await answer.evaluate((el) => ({ status: el.querySelector(".work-status")?.textContent ?? "", steers: [...el.querySelectorAll(".steer-line")].map((x) => x.textContent) }));
    assert.match(seen.status, /остановлено/, when);
    assert.deepEqual(seen.steers, ["Не успело: только за май"], when);
    assert.equal(await page.locator(".msg.user").count(), 1, when);
  };
  await page.reload();
  await page.waitForSelector("body.ready", WAIT);
  await shownAsStopped("after a reload");

  const second = await restart(p, page);
  await page.goto(second.url);
  await page.waitForSelector("body.ready", WAIT);
  await shownAsStopped("after a restart");
  assert.deepEqual(page.errors, []);
});

test("a restart keeps the page's own state: no welcome card, its theme, its tabs and the session it showed", async () => {
  model.script("[e2e:keep-a]", [["Первая сессия."]]);
  model.script("[e2e:keep-b]", [["Вторая сессия."]]);
  const first = await start();
  const page = await openPage(first.url);
  await skipOnboarding(page);
  await send(page, "Раз [e2e:keep-a]");
  await turnEnded(page);
  // A second session: the one shown when the program ends.
  await page.locator(".add-btn").click();
  await page.waitForFunction(() => document.querySelectorAll(".msg").length === 0, null, WAIT);
  await send(page, "Два [e2e:keep-b]");
  await turnEnded(page);
  // The page's own settings: the light theme, the viewer tab off.
  await page.getByRole("button", { name: "Настройки" }).click();
  await page.getByRole("button", { name: "Светлая" }).click();
  await page.locator("label.set-row", { hasText: "Просмотр" }).locator("input").uncheck();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  assert.equal(await page.locator('.tab[data-tab="viewer"]').isHidden(), true);

  const second = await restart(first, page);
  assert.equal(new URL(second.url).origin, new URL(first.url).origin, "the page keeps its origin");
  await page.goto(second.url);
  await page.waitForSelector("body.ready", WAIT);
  await page.locator(".msg.assistant .md", { hasText: "Вторая сессия." }).waitFor(WAIT);
  assert.equal(await page.locator(".msg.user").count(), 1);
  assert.equal(await page.locator(".ob-card").count(), 0, "the welcome card stays away");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  await page.locator('.tab[data-tab="viewer"]').waitFor({ state: "attached", ...WAIT });
  assert.equal(await page.locator('.tab[data-tab="viewer"]').isHidden(), true);
  assert.equal(await page.locator('.tab[data-tab="editor"]').isHidden(), true, "the seeded default stays too");
  assert.deepEqual(page.errors, []);
});
