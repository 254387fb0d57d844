// Reaching and reading the page, against a fake program: the keyboard stays
// inside an open dialog or panel and comes back where it was, and text and
// controls keep their contrast in both themes.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { join } from "node:path";
import { launch, newPage, artifactsDir } from "../support/browser.mjs";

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
      ChatStream: null,
      TeamChatMe: () => ({ user_id: "me", profile: "Я", profile_set: true, read_receipts: true }),
      TeamChatSettingsState: () => ({ read_receipts: true, profile: "Я", profile_set: true, chat_transport: "auto" }),
      TeamChatRooms: () => [{ id: "r1", name: "Комната", relay_url: "ws://127.0.0.1:1/ws", last_seq: 2, policy: { assistant_read: "mentions_only" } }],
      TeamChatMembers: () => [{ user_id: "me", profile: "Я" }, { user_id: "bob", profile: "Боб" }],
      TeamChatMessages: () => [1, 2].map((seq) => ({ id: "e" + seq, room_id: "r1", seq, kind: "text", author_user_id: seq === 1 ? "bob" : "me", body: Buffer.from("сообщение " + seq).toString("base64"), created_at: Date.now() - 60_000, status: "" })),
      TeamChatWatermarks: () => [],
      TeamChatPresence: () => [],
      TeamChatPath: () => ({ room_id: "r1", mode: "auto", path: "relay", peers: 0 }),
      TeamChatDrafts: () => [],
      TeamChatRead: null,
      TeamChatTyping: null,
      TeamChatKeys: () => [],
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

test("Escape closes the text viewer; the help panel keeps the keyboard; each panel and window gives the focus back to what opened it", async () => {
  const page = await open();
  const focused = () => page.evaluate(() => {
    const a = document.activeElement;
    return a?.getAttribute("aria-label") || a?.dataset.act || a?.className || a?.tagName;
  });

  // The text of an attached file: Escape closes its viewer, and the page behind takes clicks again.
  await page.setInputFiles(".attach-input", { name: "заметка.txt", mimeType: "text/plain", buffer: Buffer.from("Текст заметки.") });
  const opener = page.locator(".attach-chip .ac-open");
  await opener.focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector(".text-viewer");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".tv-back", { state: "detached" });
  assert.equal(await focused(), "ac-open");
  await page.locator("#composer-input").click();
  assert.equal(await page.evaluate(() => document.activeElement?.id), "composer-input");

  // Help: Tab and Shift+Tab walk the panel only; Escape gives the focus back to the book button.
  const book = page.getByRole("button", { name: "Справка" });
  await book.focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector(".help-panel");
  await page.waitForFunction(() => document.activeElement?.classList.contains("help-search"));
  assert.deepEqual(await walk(page, ".help-panel", 30), []);
  assert.deepEqual(await walk(page, ".help-panel", 10, "Shift+Tab"), []);
  await page.keyboard.press("Escape");
  await page.waitForSelector(".help-root", { state: "detached" });
  assert.equal(await focused(), "Справка");

  // The problem report, opened from the settings: closed by Escape or by its button, the focus is back on its opener.
  await page.getByRole("button", { name: "Настройки" }).first().click();
  await page.waitForSelector(".settings-panel .set-row");
  for (const how of ["Escape", "button"]) {
    const report = page.locator('.settings-panel [data-act="issue-open"]');
    await report.focus();
    await page.keyboard.press("Enter");
    await page.waitForSelector(".issue-dialog textarea");
    await page.waitForFunction(() => document.activeElement?.name === "symptom");
    if (how === "Escape") await page.keyboard.press("Escape");
    else await page.locator(".issue-dialog .float-head button").click();
    await page.waitForSelector(".issue-dialog", { state: "detached" });
    assert.equal(await focused(), "issue-open", how);
  }
  // So is the diagnostics connection window.
  await page.locator('.settings-panel [data-act="diag-open"]').focus();
  await page.keyboard.press("Enter");
  await page.waitForSelector(".diag-dialog");
  await page.keyboard.press("Escape");
  await page.waitForSelector(".diag-dialog", { state: "detached" });
  assert.equal(await focused(), "diag-open");
  await page.close();
});

/**
 * Text and controls under `root` whose contrast with what is behind them is
 * below WCAG AA: 4.5:1 for text (3:1 when large), 3:1 for a control drawn by
 * an icon alone and for the outline or fill that shows a switch. Colours are the computed ones, with the opacity of the
 * element and its ancestors and the translucent backgrounds on the way down.
 */
function lowContrast(root) {
  const cv = document.createElement("canvas");
  cv.width = cv.height = 1;
  const g = cv.getContext("2d", { willReadFrequently: true });
  const rgba = (css) => {
    g.clearRect(0, 0, 1, 1);
    g.fillStyle = "#000";
    g.fillStyle = css;
    g.fillRect(0, 0, 1, 1);
    const [r, gr, b, a] = g.getImageData(0, 0, 1, 1).data;
    return [r, gr, b, a / 255];
  };
  const over = (top, under) => [0, 1, 2].map((i) => top[i] * top[3] + under[i] * (1 - top[3])).concat(1);
  const lum = (c) => {
    const [r, gr, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * gr + 0.0722 * b;
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const page = rgba(getComputedStyle(document.body).backgroundColor);
  const behind = (el) => {
    const layers = [];
    for (let a = el; a; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.backgroundImage !== "none") return null;
      const c = rgba(cs.backgroundColor);
      if (c[3] > 0) layers.push(c);
      if (c[3] >= 1) break;
    }
    let bg = page[3] >= 1 ? page : [255, 255, 255, 1];
    for (const l of layers.reverse()) bg = over(l, bg);
    return bg;
  };
  const opacity = (el) => {
    let o = 1;
    for (let a = el; a; a = a.parentElement) o *= Number(getComputedStyle(a).opacity);
    return o;
  };
  const visible = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility === "visible" && opacity(el) > 0.05;
  const exempt = (el) => !!el.closest(":disabled, [aria-disabled=true], .list-spacer, [aria-hidden=true]:not(svg)");
  const bad = [];
  const check = (el, kind) => {
    if (!visible(el) || exempt(el)) return;
    const bg = behind(kind === "switch" ? el.parentElement : el);
    if (!bg) return;
    const cs = getComputedStyle(el);
    const c = rgba(kind !== "switch" ? cs.color : el.checked ? cs.backgroundColor : cs.borderTopColor);
    c[3] *= opacity(el);
    const fg = over(c, bg);
    const size = parseFloat(cs.fontSize);
    const large = size >= 24 || (size >= 18.66 && Number(cs.fontWeight) >= 700);
    const need = kind !== "text" || large ? 3 : 4.5;
    const r = ratio(fg, bg);
    if (r < need - 0.005) bad.push(`${el.tagName.toLowerCase()}.${[...el.classList].join(".")} «${(el.textContent || el.getAttribute("aria-label") || "").trim().slice(0, 30)}» ${r.toFixed(2)}:1 < ${need}`);
  };
  for (const el of root.querySelectorAll("*")) {
    if (el instanceof SVGElement) continue;
    if (el.matches("input.switch")) check(el, "switch");
    if ([...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim())) check(el, "text");
    else if (el.querySelector(":scope > svg") && !el.textContent.trim()) check(el, "icon");
  }
  return [...new Set(bad)];
}

test("text and controls keep WCAG AA contrast in both themes: chat, work marks, panel, settings, help, team chat", async () => {
  const seen = [];
  for (const theme of ["dark", "light"]) {
    const page = await open({ theme });
    await rt.waitConnected();
    const look = async (where, root = "body") => {
      // Steady colours: no fade or slide caught half way.
      await page.evaluate(() => Promise.all(document.getAnimations().filter((a) => a.effect?.getComputedTiming().iterations !== Infinity).map((a) => a.finished.catch(() => {}))));
      for (const b of await page.evaluate(`(${lowContrast})(document.querySelector(${JSON.stringify(root)}))`)) seen.push(`${theme} ${where}: ${b}`);
    };
    // A turn with a step done, one refused and one failed, and a turn refused whole.
    const f = (type, extra = {}) => rt.chat({ type, session_id: "s-one-000001", ...extra });
    const turn = async (text, steps) => {
      const n = rt.callsOf("ChatStream").length;
      await page.locator("#composer-input").fill(text);
      await page.locator("#composer-input").press("Enter");
      await rt.waitCall("ChatStream", n + 1);
      for (const [id, receipt] of steps) {
        f("tool_run", { id, tool: "bash", action: "ls " + id, status: "running" });
        if (receipt) f("tool_receipt", { tool_receipt: { id, status: receipt } });
        f("tool_output", { tool_call_id: id, name: "bash", output: "вывод " + id });
        f("tool_run", { id, tool: "bash", action: "ls " + id, status: "done" });
      }
      f("delta", { delta: "Готово: **" + text + "**." });
      // Tokens and time in the answer's footer, with the dots between them.
      f("usage", { usage: { input_tokens: 1200, output_tokens: 340 } });
      f("done", { content: "Готово: **" + text + "**.", elapsed_ms: 2400 });
      await page.waitForSelector(".send-btn:not([hidden])");
    };
    await turn("первый", [["a", null], ["b", "skipped"], ["c", "error"]]);
    await turn("второй", [["d", "skipped"]]);
    for (const head of await page.locator(".work-head").all()) await head.click();
    await page.locator(".rail .rail-btn").first().click();
    await page.waitForSelector('.session-row[data-id="s-two-000002"]');
    assert.ok(await page.locator(".msg.assistant .msg-foot .sep").count(), "no footer separators to check");
    await look("chat");
    await page.screenshot({ path: join(artifactsDir(), "contrast-" + theme + ".png") });
    await page.getByRole("button", { name: "Настройки" }).first().click();
    await page.waitForSelector(".settings-panel .set-row");
    await look("settings", ".settings-panel");
    await page.keyboard.press("Escape");
    await page.getByRole("button", { name: "Справка" }).first().click();
    await page.waitForSelector(".help-search");
    await look("help", ".help-panel");
    await page.keyboard.press("Escape");
    await page.waitForSelector(".help-root", { state: "detached" });
    await page.locator('.tabstrip button[data-tab="teamchat"]').click();
    await page.waitForFunction(() => [...document.querySelectorAll(".sidepanel .row[data-id]")].some((r) => r.dataset.id === "r1"));
    await page.evaluate(() => [...document.querySelectorAll(".sidepanel .row[data-id]")].find((r) => r.dataset.id === "r1").click());
    await page.waitForSelector(".tc-actions");
    await look("team chat");
    await page.close();
  }
  assert.deepEqual(seen, []);
});

/** The boxes of `a` that overlap a box of `b` (by their on-screen rectangles). */
async function overlaps(page, a, b) {
  return page.evaluate(([a, b]) => {
    const boxes = (sel) => [...document.querySelectorAll(sel)].map((e) => ({ e, r: e.getBoundingClientRect() })).filter(({ r }) => r.width && r.height);
    const out = [];
    for (const x of boxes(a)) for (const y of boxes(b)) if (x.r.left < y.r.right && y.r.left < x.r.right && x.r.top < y.r.bottom && y.r.top < x.r.bottom) out.push(`${x.e.className} over ${y.e.className}`);
    return out;
  }, [a, b]);
}

test("notices stand clear of the settings, the composer and the send button; a tab without a panel shows none", async () => {
  const page = await open();
  await rt.waitConnected();
  // A toast and a key card in the chat tab: above the composer, not over it.
  rt.emit("teamchat", { room_id: "r1", kind: "key_changed", user_id: "bob", fp: "00112233aabbccdd", profile: "Боб" });
  await page.waitForSelector(".tc-keycard");
  await page.locator(".rail .rail-btn").first().click();
  await page.locator('.session-row[data-id="s-two-000002"]').hover();
  await page.locator('.session-row[data-id="s-two-000002"] [data-act=archive]').click();
  await page.locator(".dialog .btn.primary").click();
  await page.waitForSelector(".toast");
  assert.deepEqual(await overlaps(page, ".toast, .tc-keycard", ".input-area, .send-btn, .statusbar, .modbar"), []);
  assert.deepEqual(await overlaps(page, ".toast", ".tc-keycard"), []);

  // The settings' own notice stands beside the panel, not over its rows.
  await page.getByRole("button", { name: "Настройки" }).first().click();
  const save = page.locator('[data-act="smtp-save"]');
  await save.scrollIntoViewIfNeeded();
  await save.click();
  await page.waitForSelector('.toast:has-text("Укажите сервер")');
  assert.deepEqual(await overlaps(page, ".toast", ".settings-panel"), []);
  await page.keyboard.press("Escape");

  // The modules tab has no panel of its own: the panel closes there and comes back in the chat.
  await page.locator('.tabstrip button[data-tab="mods"]').click();
  await page.waitForFunction(() => !document.body.classList.contains("panel-open"));
  assert.equal(await page.getByText("В этом модуле панель не используется").count(), 0);
  await page.locator('.tabstrip button[data-tab="chat"]').click();
  await page.waitForSelector('body.panel-open .session-row[data-id="s-one-000001"]');
  await page.close();
});
