// The session list against a fake program: rows, rename, archive, deletion with undo.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain } from "../support/browser.mjs";

let rt, ctx;
const now = Date.now();
const iso = (ms) => new Date(ms).toISOString();
let active, archived;

function resetRows() {
  active = [
    { id: "s-one-000001", name: "Первая", created_at: iso(now - 3600e3), updated_at: iso(now - 120e3), message_count: 4, last_user_message: "  посчитай\n\nитог  " },
    { id: "s-two-000002", name: "Ветка", created_at: iso(now - 600e3), message_count: 0, parent_id: "s-one-000001" },
  ];
  archived = [{ id: "s-old-000003", name: "Старая", created_at: iso(now - 86400e3) }];
}

before(async () => {
  resetRows();
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: (q) => (q?.archived === "1" ? archived : active),
      GetSession: (id) => ({ id, name: [...active, ...archived].find((r) => r.id === id)?.name ?? "", messages: [] }),
      PatchSession: null,
      ArchiveSession: (id) => {
        const i = active.findIndex((r) => r.id === id);
        archived.push(...active.splice(i, 1));
        return null;
      },
      UndeleteSession: null,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open() {
  const page = await openMain(ctx, rt);
  await page.locator(".rail .rail-btn").first().click();
  await page.waitForSelector('.session-row[data-id="s-one-000001"]');
  return page;
}

test("rows: name, meta line with the parent's name, preview; switching opens the session", async () => {
  resetRows();
  const page = await open();
  const one = page.locator('.session-row[data-id="s-one-000001"]');
  assert.match(await one.locator(".row-meta").textContent(), /^созд\. \d\d\.\d\d \d\d:\d\d · правка 2 минуты назад · сообщ\. 4$/);
  assert.equal(await one.locator(".row-preview").textContent(), "«посчитай итог»");
  const two = page.locator('.session-row[data-id="s-two-000002"]');
  assert.match(await two.locator(".row-meta").textContent(), /ветка от «Первая»$/);
  assert.equal(await two.locator(".fork-mark").count(), 1);
  const before = rt.callsOf("GetSession").length;
  await two.locator(".row-name").click();
  await rt.waitCall("GetSession", before + 1);
  assert.deepEqual(rt.callsOf("GetSession").at(-1).args, ["s-two-000002"]);
  await page.close();
});

test("inline rename: Enter saves once, the same name and blanks send nothing, Escape cancels", async () => {
  resetRows();
  const page = await open();
  const row = page.locator('.session-row[data-id="s-one-000001"]');
  const patches = () => rt.callsOf("PatchSession").length;
  const p0 = patches();
  for (const [value, key] of [["Первая", "Enter"], ["   ", "Enter"], ["Другая", "Escape"]]) {
    await row.hover();
    await row.locator('[data-act="rename"]').click();
    await row.locator(".rename-field").fill(value);
    await row.locator(".rename-field").press(key);
    await page.waitForSelector('.session-row[data-id="s-one-000001"] .rename-field', { state: "detached" });
  }
  assert.equal(patches(), p0, "nothing sent");
  await row.hover();
  await row.locator('[data-act="rename"]').click();
  await row.locator(".rename-field").fill("  Новое имя ");
  await row.locator(".rename-field").press("Enter");
  const call = await rt.waitCall("PatchSession", p0 + 1);
  assert.deepEqual(call.args, ["s-one-000001", { name: "Новое имя" }]);
  await page.waitForTimeout(200);
  assert.equal(patches(), p0 + 1, "the blur after Enter does not save again");
  assert.equal(rt.callsOf("GetSession").length > 0, true);

  // A refused save puts the old name back and says so.
  rt.on("PatchSession", () => {
    throw new Error("disk full");
  });
  const other = page.locator('.session-row[data-id="s-two-000002"]');
  const before = (await other.locator(".row-name").textContent()).trim();
  await other.hover();
  await other.locator('[data-act="rename"]').click();
  await other.locator(".rename-field").fill("Не сохранится");
  await other.locator(".rename-field").press("Enter");
  await page.getByText("Не удалось переименовать").waitFor();
  await page.waitForFunction((n) => document.querySelector('.session-row[data-id="s-two-000002"] .row-name')?.textContent.trim() === n, before);
  rt.on("PatchSession", null);
  await page.close();
});

test("a list read while a rename is on its way shows the new name once it is saved", async () => {
  resetRows();
  const page = await open();
  let release;
  const gate = new Promise((r) => (release = r));
  rt.on("PatchSession", async (id, patch) => {
    await gate;
    active.find((r) => r.id === id).name = patch.name;
    return null;
  });
  const row = page.locator('.session-row[data-id="s-one-000001"]');
  const patches = rt.callsOf("PatchSession").length;
  await row.hover();
  await row.locator('[data-act="rename"]').click();
  await row.locator(".rename-field").fill("Итог");
  await row.locator(".rename-field").press("Enter");
  await rt.waitCall("PatchSession", patches + 1);
  // The list drawn again before the program has saved the name: its read
  // still has the old one.
  const lists = rt.callsOf("ListSessions").length;
  await page.locator(".session-switch [data-view=archived]").click();
  await page.locator(".session-switch [data-view=active]").click();
  await rt.waitCall("ListSessions", lists + 2);
  await page.waitForFunction(() => document.querySelector('.session-row[data-id="s-one-000001"] .row-name')?.textContent.trim() === "Первая");
  release();
  await page.waitForFunction(() => document.querySelector('.session-row[data-id="s-one-000001"] .row-name')?.textContent.trim() === "Итог");
  rt.on("PatchSession", null);
  await page.close();
});

test("archive after confirmation; deletion in the archive with and without an undo window", async () => {
  resetRows();
  const page = await open();
  const row = page.locator('.session-row[data-id="s-two-000002"]');
  const pill = page.locator(".modbar .pill", { hasText: "Ветка" });
  await pill.waitFor();
  await row.hover();
  await row.locator('[data-act="archive"]').click();
  await page.locator(".dialog").getByRole("button", { name: "В архив", exact: true }).click();
  await rt.waitCall("ArchiveSession");
  await page.waitForSelector('.session-row[data-id="s-two-000002"]', { state: "detached" });
  // An archived session leaves the quick pills too.
  await pill.waitFor({ state: "detached" });

  await page.locator('.session-switch [data-view="archived"]').click();
  await page.waitForSelector('.session-row[data-id="s-old-000003"]');
  rt.on("DeleteSession", () => ({ status: "deleted", undo_window_seconds: 0 }));
  const old = page.locator('.session-row[data-id="s-old-000003"]');
  await old.hover();
  await old.locator('[data-act="delete"]').click();
  await page.locator(".dialog").getByRole("button", { name: "Удалить", exact: true }).click();
  await page.getByText("Сессия удалена безвозвратно.").waitFor();
  assert.equal(await page.locator(".action-toast").count(), 0, "no undo offered");

  rt.on("DeleteSession", () => ({ status: "deleted", undo_window_seconds: 30, undo_until: "x" }));
  const two = page.locator('.session-row[data-id="s-two-000002"]');
  await two.hover();
  await two.locator('[data-act="delete"]').click();
  await page.locator(".dialog").getByRole("button", { name: "Удалить", exact: true }).click();
  await page.locator(".action-toast button", { hasText: "Отменить" }).click();
  const undo = await rt.waitCall("UndeleteSession");
  assert.deepEqual(undo.args, ["s-two-000002"]);
  await page.getByText("Сессия восстановлена.").waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a new session is created in the configured mode, shown by the new-session text, highlighted in the panel", async () => {
  resetRows();
  const page = await open();
  await page.evaluate(() => {
    localStorage.setItem("quorel-mode", "edit");
    localStorage.setItem("quorel-default-mode", "plan");
  });
  const n = rt.callsOf("CreateSession").length;
  rt.on("CreateSession", () => {
    active.unshift({ id: "s-new-0001", name: "", created_at: new Date().toISOString() });
    return { id: "s-new-0001", name: "" };
  });
  await page.locator(".add-btn").click();
  const call = await rt.waitCall("CreateSession", n + 1);
  assert.deepEqual(call.args, [{ mode: "plan" }]);
  await page.locator('.session-row.active[data-id="s-new-0001"]').waitFor();
  assert.equal(await page.locator(".name-strip .name").textContent(), "Новая сессия");
  assert.equal(await page.evaluate(() => localStorage.getItem("quorel-session")), "s-new-0001");
  assert.equal(await page.evaluate(() => document.activeElement?.id), "composer-input");
  await page.close();
});

test("the header renames the current session in place", async () => {
  resetRows();
  const page = await open();
  await page.locator('.session-row[data-id="s-one-000001"] .row-name').click();
  await page.waitForFunction(() => document.querySelector(".name-strip .name")?.textContent === "Первая");
  const n = rt.callsOf("PatchSession").length;
  await page.locator(".name-strip").getByRole("button", { name: "Переименовать" }).click();
  const field = page.locator(".name-strip .rename-field");
  assert.equal(await field.evaluate((el) => el.value.slice(el.selectionStart, el.selectionEnd)), "Первая", "the current name is selected");
  await field.fill("Итоги");
  await field.press("Enter");
  const call = await rt.waitCall("PatchSession", n + 1);
  assert.deepEqual(call.args, ["s-one-000001", { name: "Итоги" }]);
  assert.equal(await page.locator(".name-strip .name").textContent(), "Итоги");
  await page.close();
});
