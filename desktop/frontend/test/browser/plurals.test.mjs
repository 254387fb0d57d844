// Numbers with nouns on the page, against a fake program: the contacts'
// figures and region headings, the rows left out of a long tool output and
// the session's spend.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage } from "../support/browser.mjs";

let rt, ctx;
const contact = (region, i, verified) => ({ region, role: "глава", title: "Ведомство " + i, fio: "", email: i % 2 ? "" : `r${i}@example.org`, phone: "", site: "", verified });
// 21 contacts in one region, 2 in another, 1 in a third: 3 regions, 24 contacts, 23 verified, 1 waiting.
const contacts = [
  ...Array.from({ length: 21 }, (_, i) => contact("Алтайский край", i, true)),
  contact("Брянская область", 21, true),
  contact("Брянская область", 22, true),
  contact("Вологодская область", 23, false),
];

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: [{ id: "s1", name: "Счёт" }],
      GetSession: (id) => ({ id, name: "Счёт", messages: [] }),
      ChatStream: null,
      PluginsList: [{ id: "mailing.registry", name: "Реестр контактов", tab: { label: "Контакты", position: 5 }, view: { mount: "ContactsView" } }],
      ContactsList: () => contacts,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open() {
  for (const p of ctx.pages()) await p.close();
  const page = await newPage(ctx);
  await page.addInitScript(() => localStorage.setItem("quorel-onboarded", "1"));
  await page.goto(rt.url("main"));
  await page.waitForSelector("body.ready");
  return page;
}

test("the contacts' figures and region headings agree with their numbers", async () => {
  const page = await open();
  await page.locator('button[data-tab="mailing.registry"]').click();
  const view = page.locator(".contacts-view");
  await view.locator(".ct-region").first().waitFor();
  const stats = await view.locator(".ct-stat").evaluateAll((els) => els.map((e) => e.textContent.replace(/^(\d+)/, "$1 ")));
  assert.deepEqual(stats, ["3 региона", "24 контакта", "23 проверены", "12 с e-mail", "1 ждёт проверки"]);
  assert.deepEqual(await view.locator(".ct-region h3 span.muted").allTextContents(), [" 21 контакт", " 2 контакта", " 1 контакт"]);
  await page.close();
});

test("a long tool output counts the rows it leaves out; the spend counts tokens", async () => {
  const page = await open();
  await rt.waitConnected();
  await page.locator("#composer-input").fill("таблица");
  const n = rt.callsOf("ChatStream").length;
  await page.locator("#composer-input").press("Enter");
  await rt.waitCall("ChatStream", n + 1);
  const f = (type, extra = {}) => rt.chat({ type, session_id: "s1", ...extra });
  // 50 rows are shown: 71 leave 21 out, 52 leave 2 out.
  const rows = (k) => JSON.stringify(Array.from({ length: k }, (_, i) => ({ n: i })));
  for (const [id, k] of [["t1", 71], ["t2", 52]]) {
    f("tool_run", { id, tool: "read", action: "a.json", status: "running" });
    f("tool_output", { tool_call_id: id, name: "read", output: rows(k) });
  }
  f("tool_run", { id: "t3", tool: "read", action: "b.json", status: "running" });
  f("tool_output", { tool_call_id: "t3", name: "read", output: JSON.stringify(Array.from({ length: 51 }, (_, i) => i)) });
  await page.waitForSelector(".tool-output[data-for=t3] li.muted");
  assert.equal(await page.locator(".tool-output[data-for=t1] tbody tr").last().innerText(), "… ещё 21 строка");
  assert.equal(await page.locator(".tool-output[data-for=t2] tbody tr").last().innerText(), "… ещё 2 строки");
  assert.equal(await page.locator(".tool-output[data-for=t3] li.muted").innerText(), "… ещё 1 запись");
  f("session_stats", { usage: { total_tokens: 12_342 }, cost: { total_cost: 0.5 }, limits: { token_limit: 21_001 } });
  f("done", { content: "Готово." });
  await page.waitForSelector(".sb-usage:not([hidden])");
  assert.equal(await page.locator(".sb-usage").textContent(), "12 342 из 21 001 токена · $0.50");
  await page.close();
});
