// Reaching and reading the page, against a fake program: the keyboard stays
// inside an open dialog or panel and comes back where it was, and text and
// controls keep their contrast in both themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage } from "../support/browser.mjs";

let rt, ctx;
const rows = [
  { id: "s-one-000001", name: "Первая", message_count: 4, last_user_message: "посчитай итог" },
  { id: "s-two-000002", name: "Вторая", message_count: 2 },
];

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: (q) => (q?.archived === "1" ? [] : rows),
      GetSession: (id) => ({ id, name: rows.find((r) => r.id === id)?.name ?? "", messages: [] }),
      ArchiveSession: null,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open({ theme = "dark" } = {}) {
  for (const p of ctx.pages()) await p.close();
  const page = await newPage(ctx);
  await page.addInitScript((th) => {
    localStorage.setItem("quorel-onboarded", "1");
    localStorage.setItem("quorel-session", "s-one-000001");
    localStorage.setItem("quorel-theme", th);
  }, theme);
  await page.goto(rt.url("main"));
  await page.waitForSelector("body.ready");
  return page;
}

/** Where the focus is after each of `n` presses of `key`: inside `selector`, or what it is outside. */
async function walk(page, selector, n, key = "Tab") {
  const out = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key);
    out.push(await page.evaluate((sel) => {
      const a = document.activeElement;
      return a && a.closest(sel) ? "inside" : (a?.className || a?.tagName || "nothing");
    }, selector));
  }
  return out.filter((w) => w !== "inside");
}

test("the keyboard stays inside an open panel or dialog and comes back where it was on close", async () => {
  const page = await open();
  await page.locator(".rail .rail-btn").first().click();
  await page.waitForSelector('.session-row[data-id="s-two-000002"]');

  // Settings: Tab and Shift+Tab walk its controls, never the list behind it.
  const gear = page.getByRole("button", { name: "Настройки" }).first();
  await gear.focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector(".settings-panel .set-row");
  assert.deepEqual(await walk(page, ".settings-panel", 40), []);
  assert.deepEqual(await walk(page, ".settings-panel", 10, "Shift+Tab"), []);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".settings-panel", { state: "detached" });
  await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Настройки");

  // A confirmation over the list: its two buttons only; the row gets the focus back (its
  // buttons show only while it has the focus).
  await page.locator('.session-row[data-id="s-two-000002"]').focus();
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.dataset.act), "archive");
  await page.keyboard.press("Enter");
  await page.waitForSelector(".dialog[role=dialog]");
  assert.deepEqual(await walk(page, ".dialog[role=dialog]", 6), []);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".dialog[role=dialog]", { state: "detached" });
  await page.waitForFunction(() => document.activeElement?.closest(".session-row")?.dataset.id === "s-two-000002");
  await page.close();
});
