// What a user meets in the first hour: the header at common widths in both
// themes, the window buttons, tabs of features the build lacks, the question
// pin, the send queue after a stop, Russian throughout and emoji in colour. Screenshots land
// in the artefacts folder.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage, artifactsDir } from "../support/browser.mjs";
import { latinWords, lookThroughHelp } from "../support/words.mjs";

let rt, ctx;
const LONG_NAME = "Очень длинное название сессии про квартальный отчёт, бюджет отдела и планы на следующий год";
const now = Date.now();
const iso = (ms) => new Date(ms).toISOString();
const rows = [
  { id: "s-long-000001", name: LONG_NAME, created_at: iso(now - 3 * 3600e3), updated_at: iso(now - 22 * 60e3), message_count: 102 },
  { id: "s-two-000002", name: "Вторая", created_at: iso(now - 86400e3), updated_at: iso(now - 5 * 86400e3), message_count: 1 },
  { id: "s-read-000003", name: "Длинные ответы", created_at: iso(now - 2 * 86400e3), updated_at: iso(now - 6 * 86400e3), message_count: 8 },
];
// Questions with answers longer than the view, for the pin.
const longAnswers = [];
for (let i = 0; i < 4; i++) {
  const paragraphs = Array.from({ length: 24 }, (_, k) => `Абзац ${k + 1} ответа ${i}: подробности, которые занимают место.`);
  longAnswers.push({ role: "user", content: "вопрос " + i }, { role: "assistant", content: paragraphs.join("\n\n") });
}
const stored = { "s-read-000003": longAnswers };

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: (q) => (q?.archived === "1" ? [] : rows),
      GetSession: (id) => ({ id, name: rows.find((r) => r.id === id)?.name ?? "", messages: stored[id] ?? [] }),
      ModulesList: () => ({ modules: [] }),
      ChatStream: null,
      Steer: null,
      KillSession: true,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open({ width = 1280, theme = "dark", query = "", session = "s-long-000001" } = {}) {
  const page = await newPage(ctx);
  await page.setViewportSize({ width, height: 800 });
  await page.addInitScript(([th, sid]) => {
    localStorage.setItem("quorel-onboarded", "1");
    localStorage.setItem("quorel-session", sid);
    localStorage.setItem("quorel-theme", th);
  }, [theme, session]);
  await page.goto(rt.url("main", query));
  await page.waitForSelector("body.ready");
  return page;
}

const TAB_LABELS = ["Ассистент", "Просмотр", "Командный чат", "Модули"];

test("the session name yields to the four tabs and is cut with an ellipsis; no tab is cut or scrolled, at 900 and 1280 px, dark and light", async () => {
  // Where all four labels fit beside the name, they show whole; where they do not
  // (900 px with the side panel open), the tabs other than the active one show
  // their icons, their labels as tooltips.
  const layouts = [
    { width: 900, panel: false, labels: "all" },
    { width: 900, panel: true, labels: "active" },
    { width: 1280, panel: true, labels: "all" },
  ];
  for (const { width, panel, labels } of layouts) {
    for (const theme of ["dark", "light"]) {
      const page = await open({ width, theme });
      if (panel) {
        await page.locator(".rail .rail-btn").first().click();
        await page.waitForSelector('.session-row[data-id="s-long-000001"]');
      }
      await page.waitForFunction((n) => document.querySelector(".name-strip .name")?.textContent === n, LONG_NAME);
      await page.waitForFunction((n) => [...document.querySelectorAll(".tabstrip .tab")].filter((t) => t.offsetParent).length === n, TAB_LABELS.length);
      const label = `${width}px ${theme}${panel ? " panel" : ""}`;
      // The header settles once the panel's slide and the tab fitting are over.
      await page.waitForFunction(([labels, margin]) => {
        const compact = document.querySelector(".topbar").classList.contains("compact-tabs");
        return compact === (labels === "active") && getComputedStyle(document.querySelector(".main")).marginLeft === margin;
      }, [labels, panel ? "292px" : "52px"]);
      const m = await page.evaluate(() => {
        const strip = document.querySelector(".tabstrip");
        const topbar = document.querySelector(".topbar");
        const bar = topbar.getBoundingClientRect();
        const name = document.querySelector(".name-strip .name");
        const tabs = [...strip.querySelectorAll(".tab")].filter((t) => t.offsetParent).map((t) => {
          const r = t.getBoundingClientRect();
          const text = t.querySelector(".tab-label");
          return {
            label: t.title,
            active: t.classList.contains("active"),
            shown: !!text && text.getClientRects().length > 0 ? text.textContent : "",
            inside: r.left >= bar.left && r.right <= bar.right + 0.5,
            whole: t.scrollWidth <= t.clientWidth && (!text || text.scrollWidth <= text.clientWidth),
          };
        });
        const inBar = [...topbar.querySelectorAll(".name-strip button, .win-btns button")].filter((b) => b.offsetParent).every((b) => b.getBoundingClientRect().right <= bar.right + 0.5);
        return { scrolls: strip.scrollWidth > strip.clientWidth || topbar.scrollWidth > topbar.clientWidth, tabs, inBar, cut: name.scrollWidth > name.clientWidth, nameWidth: name.clientWidth, ellipsis: getComputedStyle(name).textOverflow };
      });
      assert.deepEqual(m.tabs.map((t) => t.label), TAB_LABELS, label);
      assert.equal(m.scrolls, false, `${label}: the header scrolls`);
      assert.ok(m.inBar, `${label}: a header button stands outside the header`);
      for (const t of m.tabs) {
        assert.ok(t.inside && t.whole, `${label}: tab ${t.label} is covered or cut`);
        assert.equal(t.shown, t.active || labels === "all" ? t.label : "", `${label}: tab ${t.label}`);
      }
      assert.equal(m.cut, true, `${label}: the long name is shown whole`);
      assert.ok(m.nameWidth >= 100, `${label}: only ${m.nameWidth}px of the name show`);
      assert.equal(m.ellipsis, "ellipsis");
      await page.screenshot({ path: join(artifactsDir(), `header-${width}${panel ? "-panel" : ""}-${theme}.png`) });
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
  await lookThroughHelp(page, look);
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

/** Scrolls the chat so the top of question `q` stands `offset` px below the top of the view. */
function placeQuestion(page, q, offset) {
  return page.evaluate(([q, offset]) => {
    const chat = document.querySelector("#chat");
    const el = [...chat.querySelectorAll(".msgs > .msg.user")].find((e) => e.innerText.trim() === q);
    chat.scrollTop += el.getBoundingClientRect().top - chat.getBoundingClientRect().top - offset;
  }, [q, offset]);
}

test("the question pin stands only while its question is out of view, and hides what is under it", async () => {
  for (const width of [900, 1280]) {
    for (const theme of ["dark", "light"]) {
      const label = `${width}px ${theme}`;
      const page = await open({ width, theme, session: "s-read-000003" });
      await page.waitForFunction(() => document.querySelectorAll(".msgs > .msg.user").length === 4);
      // Deep in the answer to "вопрос 2": the question has left the view, the pin names it.
      await placeQuestion(page, "вопрос 2", -400);
      await page.waitForFunction(() => {
        const pin = document.querySelector(".pin");
        return !pin.hidden && pin.textContent === "вопрос 2";
      });
      const look = await page.evaluate(() => {
        const pin = document.querySelector(".pin");
        const r = pin.getBoundingClientRect();
        const under = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return { background: getComputedStyle(pin).backgroundColor, onTop: pin.contains(under) };
      });
      assert.doesNotMatch(look.background, /rgba\(.*, 0(\.\d+)?\)$/, `${label}: the pin is see-through (${look.background})`);
      assert.ok(look.onTop, `${label}: the text shows through the pin`);
      await page.screenshot({ path: join(artifactsDir(), `pin-${width}-${theme}.png`) });

      // The question back at the top of the view: it is there to read, the pin goes.
      await placeQuestion(page, "вопрос 2", 40);
      await page.waitForFunction(() => document.querySelector(".pin").hidden);
      const shown = await page.evaluate(() => {
        const chat = document.querySelector("#chat").getBoundingClientRect();
        const q = [...document.querySelectorAll(".msgs > .msg.user")].find((e) => e.innerText.trim() === "вопрос 2").getBoundingClientRect();
        return q.top >= chat.top && q.bottom <= chat.bottom;
      });
      assert.ok(shown, `${label}: the question is not in view`);
      await page.screenshot({ path: join(artifactsDir(), `pin-question-in-view-${width}-${theme}.png`) });

      // Scrolled on: the pin comes back, and its coming moves no text.
      const before = await page.evaluate(() => document.querySelector(".msgs > .msg.user").getBoundingClientRect().top + document.querySelector("#chat").scrollTop);
      await placeQuestion(page, "вопрос 2", -300);
      await page.waitForFunction(() => !document.querySelector(".pin").hidden);
      const after = await page.evaluate(() => document.querySelector(".msgs > .msg.user").getBoundingClientRect().top + document.querySelector("#chat").scrollTop);
      assert.ok(Math.abs(after - before) < 1, `${label}: the pin moved the messages by ${after - before}px`);
      await page.close();
    }
  }
});

async function openFromPanel(page, id) {
  const row = page.locator(`.session-row[data-id="${id}"]`);
  // A closed panel's rows still count as visible (they are only faded and
  // slid under the rail): ask the panel's button instead.
  const panelBtn = page.locator(".rail .rail-btn").first();
  if ((await panelBtn.getAttribute("aria-expanded")) !== "true") await panelBtn.click();
  await row.click();
}

test("after a stop the queue says truly that it waits, and it stays with its session", async () => {
  const page = await open({ width: 1280 });
  const sid = "s-long-000001";
  const f = (type, extra = {}) => rt.chat({ type, session_id: sid, ...extra });
  await rt.waitConnected();
  const turns = rt.callsOf("ChatStream").length;
  await page.locator("#composer-input").fill("сделай отчёт");
  await page.locator("#composer-input").press("Enter");
  await rt.waitCall("ChatStream", turns + 1);
  f("delta", { delta: "Начинаю." });
  // A steer the turn never takes, and a text queued for after the answer.
  const steers = rt.callsOf("Steer").length;
  await page.locator("#composer-input").fill("и добавь таблицу");
  await page.locator("#composer-input").press("Enter");
  await rt.waitCall("Steer", steers + 1);
  await page.locator("#composer-input").fill("потом это");
  await page.locator(".queue-btn").click();
  await page.locator(".stop-btn").click();
  await page.waitForSelector(".send-btn:not([hidden])");

  const toast = page.locator(".toast", { hasText: "уточнение в него не попало" });
  await toast.waitFor();
  assert.equal(await toast.innerText(), "Ход остановлен, уточнение в него не попало. Оно ждёт в очереди, пока вы не нажмёте «Отправить сейчас».");
  assert.equal(await page.getByText("отправлю его следующим сообщением").count(), 0);
  const strip = page.locator(".queue-strip");
  await page.waitForFunction(() => /потом это[\s\S]*и добавь таблицу[\s\S]*Очередь на паузе/.test(document.querySelector(".queue-strip").innerText));
  await page.screenshot({ path: join(artifactsDir(), "queue-paused.png") });

  // Another session: its composer has nothing waiting, and nothing is sent into it.
  await openFromPanel(page, "s-two-000002");
  await page.waitForFunction(() => document.querySelector(".name-strip .name")?.textContent === "Вторая");
  await page.waitForFunction(() => document.querySelector(".queue-strip").childElementCount === 0);
  assert.equal(await page.getByRole("button", { name: "Отправить сейчас" }).count(), 0);
  await page.screenshot({ path: join(artifactsDir(), "queue-other-session.png") });

  // A turn in the other session ends without taking the first session's texts.
  await page.locator("#composer-input").fill("вопрос во второй");
  await page.locator("#composer-input").press("Enter");
  const second = await rt.waitCall("ChatStream", turns + 2);
  assert.deepEqual(second.args.slice(0, 2), ["s-two-000002", "вопрос во второй"]);
  rt.chat({ type: "done", session_id: "s-two-000002", content: "Ответ." });
  await page.waitForSelector(".send-btn:not([hidden])");
  assert.equal(await strip.evaluate((s) => s.childElementCount), 0);

  // Back in the first session the texts wait there, still paused, until sent.
  await openFromPanel(page, "s-long-000001");
  await page.waitForFunction((n) => document.querySelector(".name-strip .name")?.textContent === n, LONG_NAME);
  await page.waitForFunction(() => /потом это[\s\S]*и добавь таблицу[\s\S]*Очередь на паузе/.test(document.querySelector(".queue-strip").innerText));
  assert.equal(rt.callsOf("ChatStream").length, turns + 2);
  await page.getByRole("button", { name: "Отправить сейчас" }).click();
  const third = await rt.waitCall("ChatStream", turns + 3);
  assert.deepEqual(third.args.slice(0, 2), [sid, "потом это"]);
  f("done", { content: "" });
  const fourth = await rt.waitCall("ChatStream", turns + 4);
  assert.deepEqual(fourth.args.slice(0, 2), [sid, "и добавь таблицу"]);
  f("done", { content: "" });
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.close();
});

test("emoji draw in colour with the page's own font stack, not as empty boxes", async () => {
  const page = await open();
  const drawn = await page.evaluate(async (emoji) => {
    const out = {};
    for (const [where, el] of [["text", document.body], ["code", document.createElement("code")]]) {
      if (!el.isConnected) document.body.append(el);
      const family = getComputedStyle(el).fontFamily;
      out[where + " stack"] = /Emoji/.test(family);
      const font = `32px ${family}`;
      await document.fonts.load(font, emoji.join(""));
      const canvas = document.createElement("canvas");
      canvas.width = canvas.height = 48;
      const g = canvas.getContext("2d", { willReadFrequently: true });
      for (const e of emoji) {
        g.clearRect(0, 0, 48, 48);
        g.font = font;
        g.fillStyle = "#000";
        g.textBaseline = "top";
        g.fillText(e, 4, 4);
        // A colour glyph has pixels far from grey; a box or a missing glyph drawn in black has none.
        const px = g.getImageData(0, 0, 48, 48).data;
        let colour = 0;
        for (let i = 0; i < px.length; i += 4) if (px[i + 3] > 128 && Math.max(px[i], px[i + 1], px[i + 2]) - Math.min(px[i], px[i + 1], px[i + 2]) > 60) colour++;
        out[where + " " + e] = colour > 40;
      }
      if (where === "code") el.remove();
    }
    return out;
  }, ["👍", "❤️", "🔥", "👏", "🎉", "🙏", "😄", "😮", "😢", "🔗"]);
  assert.deepEqual(Object.entries(drawn).filter(([, ok]) => !ok).map(([k]) => k), []);
  await page.close();
});
