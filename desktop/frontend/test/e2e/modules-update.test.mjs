// End to end for the modules tab and the update check: a temporary modules
// root with one page module served by the program's own loopback node, and a
// loopback update manifest, against the real program in browser mode.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { tmpdir, arch } from "node:os";
import { join } from "node:path";
import { launch, newPage } from "../support/browser.mjs";
import { startProgram, endTest, openPastOnboarding } from "./program.mjs";

const WAIT = { timeout: 60_000 };
let browser, program, modsRoot, manifestServer;
let manifestHits = 0;

before(async () => {
  browser = await launch();
  modsRoot = mkdtempSync(join(tmpdir(), "quorel-mods-"));
  const dir = join(modsRoot, "notes");
  mkdirSync(dir);
  writeFileSync(join(dir, "module.json"), JSON.stringify({ title: "Заметки", icon: "doc" }));
  writeFileSync(join(dir, "index.html"), '<!doctype html><meta charset="utf-8"><p id="m">страница модуля</p>');
  manifestServer = createServer((req, res) => {
    if (req.url !== "/manifest.json") return res.writeHead(404).end();
    manifestHits++;
    const platform = arch() === "arm64" ? "linux-aarch64" : "linux-x86_64";
    res.writeHead(200, { "Content-Type": "application/json" }).end(
      JSON.stringify({ version: "99.0.0", url: `http://127.0.0.1:${manifestServer.address().port}/quorel.bin`, sha256: "0".repeat(64), notes: "Большое обновление.", platform }),
    );
  });
  await new Promise((r) => manifestServer.listen(0, "127.0.0.1", r));
});

after(async () => {
  await browser?.close();
  manifestServer?.close();
  rmSync(modsRoot, { recursive: true, force: true });
});

afterEach(async (t) => {
  const p = program;
  program = null;
  await endTest(t, browser, p);
});

async function start(t, op) {
  program = await startProgram({
    env: { DEEPSEEK_API_KEY: "e2e-key", QUOREL_MODULES_DIR: modsRoot, QUOREL_UPDATE_URL: `http://127.0.0.1:${manifestServer.address().port}/manifest.json` },
  });
  const page = await newPage(browser);
  await openPastOnboarding(page, program.url, WAIT);
  // A program without the module service or self-update has nothing to show here.
  const missing = await page.evaluate(async (o) => {
    try {
      await window.quorelData.call(o);
      return "";
    } catch (e) {
      return /unknown|неизвестн/i.test(String(e.message)) ? String(e.message) : "";
    }
  }, op);
  if (missing) t.skip("the program lacks " + op + ": " + missing);
  return missing ? null : page;
}

test("a page module from the modules root is served by its loopback node into an isolated frame", async (t) => {
  const page = await start(t, "modules.list");
  if (!page) return;
  await page.locator('.rail-module[data-module="notes"]').click(WAIT);
  const frame = page.locator(".module-frame");
  await frame.waitFor(WAIT);
  assert.equal(await frame.getAttribute("sandbox"), "allow-scripts allow-downloads allow-modals allow-same-origin");
  assert.match(await frame.getAttribute("src"), /^http:\/\/127\.0\.0\.1:\d+\//);
  assert.equal(await page.frameLocator(".module-frame").locator("#m").textContent(WAIT), "страница модуля");
  assert.equal(await page.locator(".tab[data-tab=mods] .tab-label").textContent(), "Заметки");
  assert.deepEqual(page.errors, []);
});

test("a manual check reads the loopback manifest; a development build is never offered it", async (t) => {
  const page = await start(t, "updates.check");
  if (!page) return;
  const before = manifestHits;
  await page.getByRole("button", { name: "Настройки" }).click();
  await page.waitForFunction(() => (document.querySelector(".info-version")?.textContent ?? "") !== "", null, WAIT);
  await page.getByRole("button", { name: "Проверить обновления" }).click();
  await page.getByText("Это сборка для разработки: обновления для неё не проверяются.").waitFor(WAIT);
  assert.equal(await page.getByText("Установлена актуальная версия").count(), 0);
  assert.ok(manifestHits > before, "the manifest was fetched from QUOREL_UPDATE_URL");
  assert.equal(await page.locator(".update-window").count(), 0);
  assert.equal(await page.getByRole("button", { name: "Проверить обновления" }).isEnabled(), true);
});
