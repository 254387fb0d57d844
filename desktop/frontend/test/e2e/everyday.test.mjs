// End to end for the everyday page: the session list, the provider key saved
// in the settings, and the preferences, against the real program in browser
// mode with its own SQLite store and a scripted model service on 127.0.0.1.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { launch, newPage } from "../support/browser.mjs";
import { startFakeModel } from "./fake-model.mjs";
import { startProgram, endTest, openPastOnboarding } from "./program.mjs";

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

async function start({ key = "e2e-key", env = {} } = {}) {
  const all = { DEEPSEEK_BASE_URL: model.baseUrl, ...env };
  if (key) all.DEEPSEEK_API_KEY = key;
  program = await startProgram({ env: all });
  const page = await newPage(browser);
  await openPastOnboarding(page, program.url, WAIT);
  return page;
}

async function confirm(page, label) {
  await page.locator(".dialog").getByRole("button", { name: label, exact: true }).click();
  await page.locator(".dialog").waitFor({ state: "detached", ...WAIT });
}

const rows = (page) => page.locator(".session-row");

test("sessions: create, rename inline, archive, deletion without an undo window, delete all", async () => {
  const page = await start({ env: { QUOREL_SESSION_UNDO_SECONDS: "0" } });
  await page.locator(".add-btn").click();
  await page.locator(".sidepanel .session-row").first().waitFor(WAIT);
  await page.locator(".add-btn").click();
  await page.waitForFunction(() => document.querySelectorAll(".session-row").length === 2, null, WAIT);

  // A random name from the program, shown in the header and kept in the store.
  await page.getByRole("button", { name: "Случайное имя" }).click();
  await page.waitForFunction(() => (document.querySelector(".name-strip .name")?.textContent ?? "").split(" ").length >= 3, null, WAIT);
  const random = await page.locator(".name-strip .name").textContent();
  await page.locator(".session-row.active .row-name", { hasText: random }).waitFor(WAIT);

  const first = rows(page).first();
  const id = await first.getAttribute("data-id");
  await first.hover();
  await first.locator('[data-act="rename"]').click();
  await first.locator(".rename-field").fill("Отчёт за квартал");
  await first.locator(".rename-field").press("Enter");
  await page.locator(".session-switch [data-view=archived]").click();
  await page.locator(".session-switch [data-view=active]").click();
  await page.locator(`.session-row[data-id="${id}"] .row-name`, { hasText: "Отчёт за квартал" }).waitFor(WAIT);

  const row = page.locator(`.session-row[data-id="${id}"]`);
  await row.hover();
  await row.locator('[data-act="archive"]').click();
  await confirm(page, "В архив");
  await row.waitFor({ state: "detached", ...WAIT });
  await page.locator(".session-switch [data-view=archived]").click();
  const archived = page.locator(`.session-row[data-id="${id}"]`);
  await archived.waitFor(WAIT);
  await archived.hover();
  await archived.locator('[data-act="delete"]').click();
  await confirm(page, "Удалить");
  await page.getByText("Сессия удалена безвозвратно.").waitFor(WAIT);
  assert.equal(await page.locator(".action-toast").count(), 0);
  await archived.waitFor({ state: "detached", ...WAIT });

  await page.getByRole("button", { name: "Настройки" }).click();
  await page.locator('[data-act="clear-all"]').click();
  await confirm(page, "Удалить все");
  await page.getByText("Все сессии удалены.").waitFor(WAIT);
  await page.keyboard.press("Escape");
  await page.locator(".session-switch [data-view=active]").click();
  await page.locator(".session-list", { hasText: "Пока пусто" }).waitFor(WAIT);
  assert.deepEqual(page.errors, []);
});

test("a key saved in the settings is the one the next turn reaches the model service with", async () => {
  const marker = "[e2e:settings-key]";
  model.script(marker, [["Ответ с новым ключом."]]);
  const page = await start({ key: "" });
  await page.getByRole("button", { name: "Настройки" }).click();
  await page.locator(".key-status", { hasText: "Ключ не задан." }).waitFor(WAIT);
  await page.locator("select[name=preset]").selectOption("deepseek");
  await page.locator("input[name=api_key]").fill("sk-from-settings");
  await page.locator('[data-act="save-key"]').click();
  await page.locator(".key-status", { hasText: "Ключ задан." }).waitFor(WAIT);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".sb-provider").inputValue(), "deepseek");

  await page.locator("#composer-input").fill("Проверка " + marker);
  await page.locator("#composer-input").press("Enter");
  await page.locator(".msg.assistant .md", { hasText: "Ответ с новым ключом." }).waitFor(WAIT);
  const sent = model.requestsFor(marker);
  assert.ok(sent.length >= 1);
  assert.match([sent[0].headers["x-api-key"], sent[0].headers.authorization].join(" "), /sk-from-settings/);
});

test("preferences go to the program and come back into a page with empty storage", async () => {
  const page = await start();
  await page.getByRole("button", { name: "Настройки" }).click();
  await page.locator("select[name=verbosity]").selectOption("detailed");
  await page.locator("select[name=auto_fork]").selectOption("notify");
  // The last save carries all three choices; the program must hold it before
  // the page forgets them.
  const saved = page.waitForResponse(
    (r) => r.url().includes("/__quorel/call/SavePreferences") && /no_emoji\W+true/.test(r.request().postData() ?? ""),
    WAIT,
  );
  await page.locator("input[name=no_emoji]").check();
  assert.equal((await saved).status(), 200);
  await page.evaluate(() => {
    for (const k of ["quorel-verbosity", "quorel-auto-fork", "quorel-no-emoji"]) localStorage.removeItem(k);
  });
  await page.reload();
  await page.waitForSelector("body.ready", WAIT);
  await page.waitForFunction(() => localStorage.getItem("quorel-verbosity") === "detailed", null, WAIT);
  await page.getByRole("button", { name: "Настройки" }).click();
  assert.equal(await page.locator("select[name=verbosity]").inputValue(), "detailed");
  assert.equal(await page.locator("select[name=auto_fork]").inputValue(), "notify");
  assert.equal(await page.locator("input[name=no_emoji]").isChecked(), true);
});
