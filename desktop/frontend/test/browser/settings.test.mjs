// Settings against a fake program: preferences round trip, page settings,
// the provider key, the update window and the workspace notices.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain } from "../support/browser.mjs";

let rt, ctx, prefs, ws;
const engineModes = { ocr: "auto", vision: "auto", pdf_extract: "tesseract" };

before(async () => {
  prefs = { language: "klingon", verbosity: "concise", no_emoji: true, session_naming: "random", auto_fork: "off" };
  ws = { path: "/home/u/Quorel", source: "default" };
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      Preferences: () => prefs,
      SavePreferences: (p) => {
        prefs = p;
        return null;
      },
      UpdateConfig: null,
      Stats: { tokens: { fact: { input: 1000, output: 200, cache_hit: 400, cache_miss: 600 } } },
      AppVersion: { version: "1.4.0" },
      WorkspaceInfo: () => ws,
      AckWorkspaceMove: () => {
        ws = { path: ws.path, source: ws.source };
        return null;
      },
      CheckForUpdates: { available: true, latest: "1.5.0", current: "1.4.0", notes: "Новое окно.\n<b>не разметка</b>", url: "http://127.0.0.1:1/q.deb", sha256: "ab".repeat(32) },
      InstallUpdate: null,
      EnginesList: () => ({
        functions: [
          { id: "ocr", name: "Текст с картинок", mode: engineModes.ocr, engines: [{ id: "tesseract", name: "Tesseract", kind: "local", available: true }, { id: "ai-vision", name: "ИИ-зрение", kind: "cloud", free: false, available: true }] },
          { id: "vision", name: "Описание картинок", mode: engineModes.vision, engines: [{ id: "ai-vision", name: "ИИ-зрение", kind: "cloud", available: true }] },
          { id: "pdf_extract", name: "PDF", mode: engineModes.pdf_extract, engines: [{ id: "pdftext", name: "Текстовый слой", kind: "local", available: true }, { id: "vlm", name: "VLM", kind: "cloud", free: true, available: true }] },
        ],
      }),
      EngineSetMode: (m) => {
        Object.assign(engineModes, m);
        return null;
      },
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

const open = (init) => openMain(ctx, rt, { init, connected: true });

const openSettings = (page) => page.getByRole("button", { name: "Настройки" }).click();

test("preferences: valid answers are taken, an unknown language leaves the local one; a change sends all five", async () => {
  const page = await open(() => localStorage.getItem("quorel-language") || localStorage.setItem("quorel-language", "en"));
  await rt.waitCall("Preferences");
  await page.waitForFunction(() => localStorage.getItem("quorel-verbosity") === "concise");
  assert.deepEqual(
    await page.evaluate(() => ["quorel-language", "quorel-no-emoji", "quorel-session-naming", "quorel-auto-fork"].map((k) => localStorage.getItem(k))),
    ["en", "on", "random", "off"],
  );
  await openSettings(page);
  assert.equal(await page.locator("select[name=language]").inputValue(), "en");
  const n = rt.callsOf("SavePreferences").length;
  await page.locator("select[name=verbosity]").selectOption("detailed");
  const call = await rt.waitCall("SavePreferences", n + 1);
  assert.deepEqual(call.args, [{ language: "en", verbosity: "detailed", no_emoji: true, session_naming: "random", auto_fork: "off" }]);
  await page.close();
});

test("page settings: defaults without a stored choice, and their effects", async () => {
  const page = await open();
  await openSettings(page);
  assert.equal(await page.locator("input[name=terminal]").isChecked(), false);
  assert.equal(await page.locator("input[name=spellcheck]").isChecked(), true);
  assert.equal(await page.locator(".set-row", { hasText: "Звук по окончании" }).locator("input").isChecked(), true);
  assert.equal(await page.evaluate(() => document.body.classList.contains("no-terminal")), true);
  await page.locator("input[name=spellcheck]").uncheck();
  assert.equal(await page.locator("#composer-input").getAttribute("spellcheck"), "false");
  await page.locator("select[name=default_mode]").selectOption("plan");
  assert.equal(await page.evaluate(() => localStorage.getItem("quorel-default-mode")), "plan");
  await page.locator("select[name=default_mode]").selectOption("");
  assert.equal(await page.evaluate(() => localStorage.getItem("quorel-default-mode")), null);
  // The answer-cache line reads the turns' own calls from the statistics.
  await page.waitForFunction(() => document.querySelector(".cache-line")?.textContent?.includes("40%"));
  assert.equal(await page.locator(".cache-line").innerText(), "Кэш ответов: 40% входных токенов из кэша · попаданий 400, промахов 600");
  await page.close();
});

test("provider key: an empty key sends nothing; a subscription preset sends its header and agent", async () => {
  const page = await open();
  await openSettings(page);
  const n = rt.callsOf("UpdateConfig").length;
  await page.locator('[data-act="save-key"]').click();
  await page.getByText("Введите ключ.").waitFor();
  assert.equal(rt.callsOf("UpdateConfig").length, n);
  // The request goes as soon as a key is typed, not at the next press; an emptied field brings nothing back by itself.
  await page.locator("input[name=api_key]").fill("sk");
  assert.equal(await page.getByText("Введите ключ.").count(), 0, "the request for a key stays under a filled field");
  await page.locator("input[name=api_key]").fill("");
  await page.locator("select[name=preset]").selectOption("opencode-go");
  assert.equal(await page.locator("input[name=base_url]").isVisible(), true);
  await page.locator("input[name=api_key]").fill(" sk-go ");
  await page.locator('[data-act="save-key"]').click();
  const call = await rt.waitCall("UpdateConfig", n + 1);
  const body = call.args[0];
  assert.equal(body.openai_api_key, "sk-go");
  assert.equal(body.openai_session_header, "x-opencode-session");
  assert.deepEqual(JSON.parse(body.openai_extra_headers), { "User-Agent": "Quorel" });
  assert.ok(body.openai_base_url && body.openai_model);
  await page.waitForFunction(() => document.querySelector("input[name=api_key]").value === "");
  await page.close();
});

test("workspace notices show once; version; a manual check offers the update; progress and failure", async () => {
  ws = { path: "/home/u/Quorel", source: "moved", movedFrom: "/old/place", leftBehind: ["a.txt", "b"], leftBehindFrom: "/old/place" };
  const acks = rt.callsOf("AckWorkspaceMove").length;
  const page = await open();
  await page.getByText("Работы перенесены в /home/u/Quorel из /old/place").waitFor();
  await page.getByText("Не перенесено: a.txt, b. Это не работа quorel — осталось в /old/place").waitFor();
  await rt.waitCall("AckWorkspaceMove", acks + 1);
  await openSettings(page);
  await page.waitForFunction(() => document.querySelector(".info-version")?.textContent === "1.4.0");
  assert.equal(await page.locator(".info-origin").textContent(), "Источник: работы перенесены в эту папку.");
  assert.equal(rt.callsOf("AckWorkspaceMove").length, acks + 1, "the second reading has nothing to tell");

  // A manifest that cannot be fetched is a failed check, not "up to date": the
  // program's reason is said, in a release build and in a development one
  // (which is not "a build for development" when the check itself failed).
  const TOO_LARGE = "манифест версии слишком велик: больше 1 МиБ, а манифест выпуска — несколько строк";
  for (const release of ["1.4.0", ""]) {
    rt.on("CheckForUpdates", { available: false, current: "1.4.0", release, error: TOO_LARGE });
    await page.getByRole("button", { name: "Проверить обновления", disabled: false }).click();
    const said = page.locator(".toast.error", { hasText: "Не удалось проверить обновления" }).last();
    await said.waitFor();
    assert.equal(await said.innerText(), `Не удалось проверить обновления: Сведения о новой версии слишком велики: проверка прервана (${TOO_LARGE})`, `release «${release}»`);
    assert.equal(await page.getByText("Это сборка для разработки").count(), 0, `release «${release}»`);
    await said.evaluate((t) => t.remove());
  }
  rt.on("CheckForUpdates", { available: false, current: "1.4.0", release: "1.4.0", error: "fetch manifest: HTTP 503" });
  await page.getByRole("button", { name: "Проверить обновления", disabled: false }).click();
  await page.getByText("Не удалось проверить обновления (fetch manifest: HTTP 503)").waitFor();
  rt.on("CheckForUpdates", { available: true, latest: "1.5.0", current: "1.4.0", notes: "Новое окно.\n<b>не разметка</b>", url: "http://127.0.0.1:1/q.deb", sha256: "ab".repeat(32) });
  await page.getByRole("button", { name: "Проверить обновления", disabled: false }).waitFor();
  await page.getByRole("button", { name: "Проверить обновления" }).click();
  await page.waitForSelector(".update-window");
  assert.equal(await page.locator(".up-desc").textContent(), "Версия 1.5.0 доступна (у вас 1.4.0). Что нового:");
  assert.equal(await page.locator(".up-notes").textContent(), "Новое окно.\n<b>не разметка</b>");
  await page.getByRole("button", { name: "Установить и перезапустить" }).click();
  const inst = await rt.waitCall("InstallUpdate");
  assert.deepEqual(inst.args, [{ latest: "1.5.0", url: "http://127.0.0.1:1/q.deb", sha256: "ab".repeat(32), notes: "Новое окно.\n<b>не разметка</b>" }]);
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".update-window").count(), 1, "no closing while installing");
  rt.emit("update", { status: "progress", stage: "download", pct: 41.6 });
  await page.waitForFunction(() => document.querySelector(".up-pct")?.textContent === "42 %");
  rt.emit("update", { status: "progress", stage: "download", pct: -1 });
  await page.waitForSelector(".up-bar.indeterminate");
  assert.equal(await page.locator(".up-install").textContent(), "Устанавливаем…");
  rt.emit("update", { status: "error", error: "sha256 не совпал" });
  await page.waitForSelector(".up-retry:not([hidden])");
  assert.equal(await page.locator(".up-stage").textContent(), "Установка прервана");
  assert.equal(await page.locator(".up-detail").textContent(), "sha256 не совпал");
  rt.emit("update", { status: "error", error: "rename .new→current: Permission denied" });
  await page.waitForFunction(() => document.querySelector(".up-detail")?.textContent !== "sha256 не совпал");
  assert.equal(await page.locator(".up-detail").textContent(), "Не удалось поставить новую версию на место старой: старая возвращена (rename .new→current: Permission denied)");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".update-window", { state: "detached" });
  rt.emit("update", { status: "progress", stage: "restart" });
  await page.waitForSelector(".up-bar.done");
  assert.equal(await page.locator(".up-stage").textContent(), "Перезапускаем quorel");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a failure event without any installation is only a toast; the web page has no version or check", async () => {
  const page = await open();
  rt.emit("update", { status: "error", error: "x" });
  await page.getByText("Не удалось установить обновление").waitFor();
  assert.equal(await page.locator(".update-window").count(), 0);
  await page.goto(rt.origin() + "/?window=main");
  await page.waitForSelector("body.ready");
  await openSettings(page);
  await page.waitForSelector(".info-section");
  assert.equal(await page.getByRole("button", { name: "Проверить обновления" }).count(), 0);
  assert.equal(await page.locator(".info-version").count(), 0);
  await page.close();
});

test("recognition scope: mixed at first, cloud sets the PDF function to vlm; the subscription list shows the models of the chosen protocol", async () => {
  const page = await open();
  await openSettings(page);
  await page.locator(".engine-scope").waitFor();
  assert.equal(await page.locator(".engine-scope button.active").count(), 0, "mixed modes mark no scope");
  await page.getByText("Функции настроены по-разному.").waitFor();
  await page.locator('.engine-scope [data-scope="cloud"]').click();
  const call = await rt.waitCall("EngineSetMode");
  assert.deepEqual(call.args, [{ ocr: "ai-vision", vision: "ai-vision", pdf_extract: "vlm" }]);
  await page.waitForSelector('.engine-scope [data-scope="cloud"].active');
  assert.equal(await page.locator('select[data-function="pdf_extract"]').inputValue(), "vlm");

  rt.on("SubscriptionModels", (wire) => ({ ok: true, reason: "ok", wire, models: wire === "anthropic" ? ["glm-5", "kimi-k2"] : ["glm-5"], status: 200 }));
  await page.locator("select[name=preset]").selectOption("opencode-go-anthropic");
  await page.locator(".sub-models", { hasText: "Моделей подписки: 2" }).waitFor();
  await page.close();
});

test("the data section saves the current session as JSON in the exports folder", async () => {
  const session = { id: "s-exp-000001", name: "Отчёт: март/2026", messages: [{ role: "user", content: "привет" }] };
  rt.on("ListSessions", [{ id: session.id, name: session.name }])
    .on("GetSession", (id) => ({ ...session, id }))
    .on("SaveTextFile", (name) => "/home/u/Quorel/.quorel/exports/" + name)
    .on("RevealInExplorer", null);
  const page = await open(() => localStorage.setItem("quorel-session", "s-exp-000001"));
  await openSettings(page);
  const saves = rt.callsOf("SaveTextFile").length;
  await page.locator('[data-act="export-json"]').click();
  const call = await rt.waitCall("SaveTextFile", saves + 1);
  assert.equal(call.args[0], "quorel-Отчёт_март_2026.json");
  assert.deepEqual(JSON.parse(call.args[1]), session);
  assert.match(call.args[1], /^\{\n {2}"id"/, "indented by two blanks");
  await page.getByText("Сессия сохранена: /home/u/Quorel/.quorel/exports/quorel-Отчёт_март_2026.json").waitFor();
  await rt.waitCall("RevealInExplorer");
  rt.on("ListSessions", []).on("GetSession", (id) => ({ id, name: "", messages: [] }));
  await page.close();
});

test("without a folder dialog the workspace and a module are chosen by a typed path", async () => {
  const noDialog = (req) => {
    if (!req?.path) throw new Error("нативный диалог недоступен");
    return { path: req.path, changed: true };
  };
  rt.on("ChooseWorkspace", noDialog)
    .on("PickModuleFolder", () => {
      throw new Error("нативный диалог недоступен");
    })
    .on("ModulesInstall", (req) => ({ id: "typed", title: "Набранный", path: req.path }))
    .on("ModulesList", { modules: [] });
  ws = { path: "/home/u/Quorel", source: "default" };
  const page = await open();
  await openSettings(page);

  const chooses = rt.callsOf("ChooseWorkspace").length;
  await page.getByRole("button", { name: "Сменить папку" }).click();
  const field = page.locator(".dialog input.field");
  await field.waitFor();
  await field.fill("  /home/u/Новая папка  ");
  await page.locator(".dialog").getByRole("button", { name: "Выбрать" }).click();
  const chosen = await rt.waitCall("ChooseWorkspace", chooses + 2);
  assert.deepEqual(chosen.args, [{ path: "/home/u/Новая папка" }]);
  await page.getByText("Работы перенесены в /home/u/Новая папка").waitFor();

  const installs = rt.callsOf("ModulesInstall").length;
  await page.locator('[data-act="install-module"]').click();
  await page.locator(".dialog input.field").fill("/opt/modules/typed");
  await page.locator(".dialog").getByRole("button", { name: "Установить" }).click();
  const installed = await rt.waitCall("ModulesInstall", installs + 1);
  assert.deepEqual(installed.args, [{ path: "/opt/modules/typed" }]);
  await page.close();
});
