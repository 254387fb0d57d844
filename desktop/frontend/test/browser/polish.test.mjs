// What a user meets in the first hour: the header at common widths in both
// themes, the window buttons, tabs of features the build lacks, and Russian
// throughout. Screenshots land in the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage, artifactsDir } from "../support/browser.mjs";

let rt, ctx;
const LONG_NAME = "Очень длинное название сессии про квартальный отчёт, бюджет отдела и планы на следующий год";
const now = Date.now();
const iso = (ms) => new Date(ms).toISOString();
const rows = [
  { id: "s-long-000001", name: LONG_NAME, created_at: iso(now - 3 * 3600e3), updated_at: iso(now - 22 * 60e3), message_count: 102 },
  { id: "s-two-000002", name: "Вторая", created_at: iso(now - 86400e3), updated_at: iso(now - 5 * 86400e3), message_count: 1 },
];

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: (q) => (q?.archived === "1" ? [] : rows),
      GetSession: (id) => ({ id, name: rows.find((r) => r.id === id)?.name ?? "", messages: [] }),
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open({ width = 1280, theme = "dark", query = "" } = {}) {
  const page = await newPage(ctx);
  await page.setViewportSize({ width, height: 800 });
  await page.addInitScript((th) => {
    localStorage.setItem("quorel-onboarded", "1");
    localStorage.setItem("quorel-session", "s-long-000001");
    localStorage.setItem("quorel-theme", th);
  }, theme);
  await page.goto(rt.url("main", query));
  await page.waitForSelector("body.ready");
  return page;
}

test("the session name yields to the tabs and is cut with an ellipsis, at 900 and 1280 px, dark and light", async () => {
  for (const width of [900, 1280]) {
    for (const theme of ["dark", "light"]) {
      const page = await open({ width, theme });
      await page.locator(".rail .rail-btn").first().click();
      await page.waitForSelector('.session-row[data-id="s-long-000001"]');
      await page.waitForFunction((n) => document.querySelector(".name-strip .name")?.textContent === n, LONG_NAME);
      const m = await page.evaluate(() => {
        const strip = document.querySelector(".tabstrip");
        const bar = document.querySelector(".topbar").getBoundingClientRect();
        const name = document.querySelector(".name-strip .name");
        const tabs = [...strip.querySelectorAll(".tab")].filter((t) => t.offsetParent).map((t) => {
          const r = t.getBoundingClientRect();
          return { label: t.textContent, inside: r.left >= bar.left && r.right <= bar.right + 0.5, whole: t.scrollWidth <= t.clientWidth };
        });
        return { scrolls: strip.scrollWidth > strip.clientWidth, tabs, cut: name.scrollWidth > name.clientWidth, ellipsis: getComputedStyle(name).textOverflow };
      });
      const label = `${width}px ${theme}`;
      assert.ok(m.tabs.length >= 2, label);
      assert.equal(m.scrolls, false, `${label}: the tab strip scrolls`);
      for (const t of m.tabs) assert.ok(t.inside && t.whole, `${label}: tab ${t.label} is covered`);
      assert.equal(m.cut, true, `${label}: the long name is shown whole`);
      assert.equal(m.ellipsis, "ellipsis");
      await page.screenshot({ path: join(artifactsDir(), `header-${width}-${theme}.png`) });
      await page.close();
    }
  }
});

test("window buttons: only hiding to the tray in a window (the window manager draws the rest), none in a browser", async () => {
  let page = await open();
  assert.equal(await page.getByRole("button", { name: "Свернуть" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Развернуть" }).count(), 0);
  assert.equal(await page.getByRole("button", { name: "Скрыть в трей" }).count(), 1);
  await page.close();
  page = await open({ query: "&frame=browser" });
  assert.equal(await page.locator(".win-btns button").count(), 0);
  assert.equal(await page.locator(".win-btns").isHidden(), true);
  await page.close();
});

test("a program without the team chat shows no team chat tab", async () => {
  rt.on("PluginsList", undefined);
  delete rt.handlers.PluginsList;
  try {
    const page = await open();
    await page.waitForFunction(() => !document.querySelector('[data-tab="teamchat"]'));
    assert.equal(await page.getByText("Не удалось загрузить список").count(), 0);
    await page.close();
  } finally {
    rt.on("PluginsList", [{ id: "team-chat", name: "Командный чат" }]);
  }
});

// Latin words a Russian text may hold: product and service names, units, formats.
const ALLOWED = new Set(("Quorel DeepSeek OpenAI Claude Anthropic Qwen Ollama BazaarLink Mistral Gemini Google Yandex GigaChat " +
  "API MCP JSON URL HTTP HTTPS SMTP DOCX PDF OCR VLM AI GPU CPU RAM Enter Shift Ctrl Esc Tab Alt OK English Markdown Mermaid " +
  "ms KB MB GB px Vosk Whisper Linux GTK WebKit Chromium").split(" "));

/** Visible Latin words outside code, inputs and allowed names, with where they stand. */
function latinWords(page) {
  return page.evaluate((allowed) => {
    const ok = new Set(allowed);
    const found = [];
    const skip = (el) => !!el.closest("code, pre, kbd, samp, textarea, input, .mono, .md, [translate=no], .path");
    const visible = (el) => !!el && el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
    const scan = (text, where) => {
      for (const w of text.match(/[A-Za-z](?:[A-Za-z'’]|-(?=[A-Za-z]))*/g) ?? []) {
        if (ok.has(w)) continue;
        // File names, addresses and options are code, not words.
        if (/\.[a-z]{2,5}\b|--?[a-z]|\//.test(text.slice(Math.max(0, text.indexOf(w) - 12), text.indexOf(w) + w.length + 6))) continue;
        found.push(`${w} «${text.trim().slice(0, 80)}» in ${where}`);
      }
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!el || skip(el) || !visible(el)) continue;
      scan(n.textContent ?? "", el.className || el.tagName);
    }
    for (const el of document.querySelectorAll("[title], [aria-label], [placeholder]")) {
      if (skip(el) && !el.matches("input, textarea")) continue;
      if (!visible(el)) continue;
      for (const a of ["title", "aria-label", "placeholder"]) if (el.getAttribute(a)) scan(el.getAttribute(a), `${a} of ${el.className || el.tagName}`);
    }
    return found;
  }, [...ALLOWED]);
}

test("the interface speaks Russian: no Latin word outside names, units and code", async () => {
  const page = await open({ width: 1280 });
  const seen = [];
  const look = async (state) => {
    for (const w of await latinWords(page)) seen.push(`${state}: ${w}`);
  };
  await look("main");
  await page.locator(".rail .rail-btn").first().click();
  await page.waitForSelector('.session-row[data-id="s-long-000001"]');
  await look("sessions");
  await page.getByRole("button", { name: "Справка" }).first().click();
  await page.waitForSelector(".help-search");
  for (const tab of await page.locator(".help-panel [role=tab], .help-tabs button").all()) {
    await tab.click();
    for (const head of await page.locator(".help-card-head").all()) await head.click();
    await look("help");
  }
  await page.keyboard.press("Escape");
  await page.getByRole("button", { name: "Настройки" }).first().click();
  await page.waitForSelector(".set-row");
  await look("settings");
  await page.close();
  assert.deepEqual(seen, []);
});

test("a development build says it does not check for updates instead of claiming to be current", async () => {
  rt.on("AppVersion", { version: "0.1.0-dev" }).on("CheckForUpdates", { available: false, current: "0.1.0-dev", release: "", latest: "9.9.9" });
  const page = await open();
  await page.getByRole("button", { name: "Настройки" }).first().click();
  await page.getByRole("button", { name: "Проверить обновления" }).click();
  await page.getByText("Это сборка для разработки: обновления для неё не проверяются.").waitFor();
  assert.equal(await page.getByText("Установлена актуальная версия").count(), 0);
  assert.equal(await page.locator(".update-window").count(), 0);
  // Toasts stay clear of the send button.
  const [toast, send] = await Promise.all([page.locator(".toast").first().boundingBox(), page.locator(".send-btn").boundingBox()]);
  const apart = toast.x + toast.width <= send.x || send.x + send.width <= toast.x || toast.y + toast.height <= send.y || send.y + send.height <= toast.y;
  assert.ok(apart, "a toast covers the send button");
  await page.close();
});
