// The modules tab against a fake program: rail icons, the sandboxed frame of a
// page module, the panel of an app module and its window poll, hiding.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage } from "../support/browser.mjs";

let rt, ctx, node, list, isolated, windowOpen;

function entries() {
  return [
    { id: "notes", title: "Заметки", icon: "doc", entry: "index.html", state: "ok" },
    { id: "viewer", title: "Просмотрщик", icon: "eye", entry: "", kind: "app", state: "ok", recent: ["/home/u/a.docx", "C:\\docs\\b.pdf"], window: { open: windowOpen, ...(windowOpen ? { port: 4123, bridged: true } : {}), canShow: true } },
    { id: "broken", title: "Сломанный", icon: "doc", entry: "", state: "error", reason: "modules: bad manifest" },
  ];
}

before(async () => {
  node = createServer((req, res) => res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" }).end("<!doctype html><p id=m>модуль</p>"));
  await new Promise((r) => node.listen(0, "127.0.0.1", r));
  windowOpen = false;
  isolated = false;
  list = null;
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ModulesList: () => ({ modules: list ?? entries() }),
      ModulesOpen: () => ({ url: `http://127.0.0.1:${node.address().port}/`, isolated }),
      ModulesClose: null,
      ModulesWindow: async () => {
        await new Promise((r) => setTimeout(r, 300));
        windowOpen = true;
        return { open: true, port: 4123, bridged: true };
      },
      ModulesWindowClose: () => {
        windowOpen = false;
        return null;
      },
      ModulesUninstall: null,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
  node?.close();
});

async function open() {
  const page = await newPage(ctx);
  await page.addInitScript(() => {
    try {
      localStorage.setItem("quorel-onboarded", "1");
    } catch {
      /* a sandboxed module frame */
    }
  });
  await page.goto(rt.url("main"));
  await page.waitForSelector("body.ready");
  await page.waitForSelector(".rail-module");
  return page;
}

test("a page module is framed without same-origin unless its address is isolated", async () => {
  windowOpen = false;
  const page = await open();
  assert.deepEqual(await page.locator(".rail-module").evaluateAll((bs) => bs.map((b) => b.dataset.module)), ["notes", "viewer", "broken"]);
  await page.locator('.rail-module[data-module="notes"]').click();
  await page.waitForSelector(".module-frame");
  assert.equal(await page.locator(".module-frame").getAttribute("sandbox"), "allow-scripts allow-downloads allow-modals");
  assert.equal(await page.frameLocator(".module-frame").locator("#m").textContent(), "модуль");
  isolated = true;
  await page.locator('.rail-module[data-module="broken"]').click();
  await page.getByText("Причина отказа: modules: bad manifest").waitFor();
  assert.deepEqual(rt.callsOf("ModulesClose").at(-1).args, [{ id: "notes" }], "leaving a page module stops its node");
  await page.locator('.rail-module[data-module="notes"]').click();
  await page.waitForFunction(() => document.querySelector(".module-frame")?.getAttribute("sandbox")?.endsWith(" allow-same-origin"));
  assert.equal(await page.evaluate(() => localStorage.getItem("quorel.modules.selected")), "notes");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("app module: three quick presses start one program; a window closed elsewhere turns to not open", async () => {
  windowOpen = false;
  const page = await open();
  await page.locator('.rail-module[data-module="viewer"]').click();
  await page.waitForSelector(".app-panel");
  assert.deepEqual(await page.locator(".recent-tile strong").allTextContents(), ["a.docx", "b.pdf"]);
  const before = rt.callsOf("ModulesWindow").length;
  const btn = page.locator('.app-panel [data-act="window"]');
  await page.evaluate(() => {
    const b = document.querySelector('.app-panel [data-act="window"]');
    b.click();
    b.click();
    b.click();
  });
  await page.getByText("Окно открыто (порт 4123)").waitFor();
  assert.equal(rt.callsOf("ModulesWindow").length, before + 1);
  assert.equal(await btn.textContent(), "Закрыть окно");
  await page.locator('.modbar [data-module-pill="viewer"].active').waitFor();
  await page.locator('.app-panel [data-act="show"]').click();
  await page.getByText("Путь не указан.").waitFor();
  windowOpen = false; // the user closed the program's window
  await page.getByText("Окно не открыто").waitFor({ timeout: 9000 });
  await page.close();
});

test("hiding every module shows the all-hidden text; a vanished module leaves the rail", async () => {
  windowOpen = false;
  const page = await open();
  await page.evaluate(() => localStorage.setItem("quorel.modules.hidden", JSON.stringify(["notes", "viewer", "broken"])));
  await page.reload();
  await page.waitForSelector("body.ready");
  await page.evaluate(() => window.quorel.tabs.activate("mods"));
  await page.getByText("Все модули скрыты. Включите их в настройках.").waitFor();
  await page.evaluate(() => localStorage.setItem("quorel.modules.hidden", "[]"));
  list = entries().filter((e) => e.id !== "viewer");
  await page.reload();
  await page.waitForSelector(".rail-module");
  assert.deepEqual(await page.locator(".rail-module").evaluateAll((bs) => bs.map((b) => b.dataset.module)), ["notes", "broken"]);
  await page.getByRole("button", { name: "Настройки" }).click();
  await page.locator('[data-module-row="notes"] input').uncheck();
  assert.deepEqual(await page.locator(".rail-module").evaluateAll((bs) => bs.map((b) => b.dataset.module)), ["broken"]);
  list = null;
  await page.close();
});

test("only a working program module offers to open its window", async () => {
  windowOpen = false;
  const page = await open();
  const offer = page.locator(".modbar .add-btn:not([hidden])", { hasText: "Открыть окно модуля" });
  await page.locator('.rail-module[data-module="viewer"]').click();
  await offer.waitFor();
  for (const id of ["notes", "broken"]) {
    await page.locator(`.rail-module[data-module="${id}"]`).click();
    await page.waitForFunction(() => !document.querySelector(".modbar .add-btn:not([hidden])")?.textContent.includes("Открыть окно модуля"));
    assert.equal(await offer.count(), 0, id);
  }
  await page.close();
});
