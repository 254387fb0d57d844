// Following the end of the conversation through streamed answers, against a
// fake program that streams scripted answers: a reader who stood at the end
// sees every answer's last lines and its buttons; a reader who scrolled up
// stays where they are.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain, artifactsDir } from "../support/browser.mjs";

let rt, ctx;
let stored = [];

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: () => [{ id: "s1", name: "Длинные ответы", message_count: stored.length }, { id: "s2", name: "Другая сессия" }],
      GetSession: (id) => ({ id, name: "Длинные ответы", messages: id === "s1" ? stored : [] }),
      ChatStream: null,
      KillSession: true,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open(width) {
  stored = [];
  for (const p of ctx.pages()) await p.close();
  const resumes = rt.callsOf("ResumeTurn").length;
  const page = await openMain(ctx, rt, { init: () => localStorage.setItem("quorel-notify-done", "false"), connected: true });
  await rt.waitCall("ResumeTurn", resumes + 1);
  await page.setViewportSize({ width, height: 800 });
  return page;
}

const f = (type, extra = {}) => rt.chat({ type, session_id: "s1", ...extra });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

/** A long answer as a model writes it: paragraphs, a list, a code block, a table. */
function answer(n) {
  const parts = [`## Ответ ${n}\n\n`];
  for (let i = 1; i <= 8; i++) parts.push(`Абзац ${i} ответа ${n}: ` + "слова и ещё слова, ".repeat(6 + i) + "конец абзаца.\n\n");
  parts.push("Шаги:\n\n" + Array.from({ length: 6 }, (_, i) => `- пункт ${i + 1} с пояснением\n`).join("") + "\n");
  parts.push("```python\n" + Array.from({ length: 14 }, (_, i) => `print("строка ${i + 1}")\n`).join("") + "```\n\n");
  parts.push("| столбец | значение |\n|---|---|\n" + Array.from({ length: 5 }, (_, i) => `| ${i} | ${i * i} |\n`).join("") + "\n");
  parts.push(`Последняя строка ответа ${n}.`);
  // Cut into pieces of a few words, as tokens come.
  return parts.join("").match(/[\s\S]{1,24}/g);
}

/** Streams one turn: a tool card first, then the answer in small pieces, then the footer's figures. */
async function streamTurn(page, n) {
  const calls = rt.callsOf("ChatStream").length;
  await page.locator("#composer-input").fill("вопрос " + n);
  await page.locator("#composer-input").press("Enter");
  await rt.waitCall("ChatStream", calls + 1);
  f("thinking");
  const id = "t" + n;
  f("tool_calls", { tool_calls: [{ id, type: "function", function: { name: "read", arguments: JSON.stringify({ path: `docs/часть-${n}.md` }) } }] });
  f("tool_run", { id, tool: "read", action: `docs/часть-${n}.md`, status: "running" });
  await pause(30);
  f("tool_output", { tool_call_id: id, name: "read", output: "строка файла\n".repeat(4) });
  f("tool_run", { id, tool: "read", action: `docs/часть-${n}.md`, status: "done" });
  const pieces = answer(n);
  for (const [i, delta] of pieces.entries()) {
    f("delta", { delta });
    if (i % 3 === 2) await pause(12);
  }
  const content = pieces.join("");
  stored.push(
    { role: "user", content: "вопрос " + n },
    { role: "assistant", content: "", tool_calls: [{ id, type: "function", function: { name: "read", arguments: JSON.stringify({ path: `docs/часть-${n}.md` }) } }] },
    { role: "tool", tool_call_id: id, content: "строка файла\n".repeat(4) },
    { role: "assistant", content, usage: { input_tokens: 1000 * n, output_tokens: 400 }, elapsed_ms: 5100 },
  );
  f("usage", { usage: { input_tokens: 1000 * n, output_tokens: 400, total_tokens: 1000 * n + 400 } });
  f("done", { content, elapsed_ms: 5100 });
  await page.waitForSelector(".send-btn:not([hidden])");
}

/** Where the end of the conversation stands: the chat's distance from its end, and whether the last answer's buttons show. */
function endState(page) {
  return page.evaluate(() => {
    const chat = document.getElementById("chat");
    const view = chat.getBoundingClientRect();
    const last = [...document.querySelectorAll(".msg.assistant")].pop();
    const buttons = [...(last?.querySelectorAll(".msg-foot .icon-btn") ?? [])].map((b) => {
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return { label: b.getAttribute("aria-label"), inView: r.top >= view.top && r.bottom <= view.top + chat.clientHeight, free: !!hit && b.contains(hit) };
    });
    return {
      gap: Math.round(chat.scrollHeight - chat.scrollTop - chat.clientHeight),
      lastLine: last?.querySelector(".md")?.innerText.trim().split("\n").pop(),
      buttons,
    };
  });
}

for (const width of [900, 1280]) {
  test(`at ${width} px, a reader at the end sees the end of three streamed answers in a row, buttons and all`, async () => {
    const page = await open(width);
    for (let n = 1; n <= 3; n++) {
      await streamTurn(page, n);
      // What the reader sees once the answer has settled, and still a while later.
      for (const wait of [400, 1600]) {
        await pause(wait);
        const s = await endState(page);
        const why = `answer ${n}, ${wait} ms after it ended: ${JSON.stringify(s)}`;
        assert.equal(s.lastLine, `Последняя строка ответа ${n}.`, why);
        assert.ok(s.gap <= 1, why);
        assert.deepEqual(s.buttons.map((b) => b.label), ["Копировать ответ", "Ответвить сессию"], why);
        for (const b of s.buttons) assert.ok(b.inView && b.free, why);
      }
    }
    await page.screenshot({ path: join(artifactsDir(), `follow-end-${width}.png`) });
    await page.close();
  });
}

test("a reader who scrolled up during a streamed answer is left where they are, through its end", async () => {
  const page = await open(1280);
  await streamTurn(page, 1);
  await streamTurn(page, 2);
  const calls = rt.callsOf("ChatStream").length;
  await page.locator("#composer-input").fill("вопрос 3");
  await page.locator("#composer-input").press("Enter");
  await rt.waitCall("ChatStream", calls + 1);
  const pieces = answer(3);
  for (const delta of pieces.slice(0, 20)) f("delta", { delta });
  await pause(200);
  // The reader goes up to read the second answer, as a wheel would take them.
  await page.locator("#chat").hover();
  await page.mouse.wheel(0, -600);
  await page.waitForFunction(() => {
    const c = document.getElementById("chat");
    return c.scrollHeight - c.scrollTop - c.clientHeight > 500;
  });
  await pause(200);
  const where = () =>
    page.evaluate(() => {
      const c = document.getElementById("chat");
      // The text under the reader's eyes: the first line of the second answer below the top of the view.
      const top = c.getBoundingClientRect().top;
      const para = [...document.querySelectorAll(".msg.assistant .md p")].find((p) => p.getBoundingClientRect().top >= top);
      return { text: para?.textContent.slice(0, 40), y: Math.round(para ? para.getBoundingClientRect().top - top : -1) };
    });
  const before = await where();
  for (const [i, delta] of pieces.slice(20).entries()) {
    f("delta", { delta });
    if (i % 3 === 2) await pause(12);
  }
  const content = pieces.join("");
  stored.push({ role: "user", content: "вопрос 3" }, { role: "assistant", content, elapsed_ms: 900 });
  f("done", { content, elapsed_ms: 900 });
  await page.waitForSelector(".send-btn:not([hidden])");
  await pause(800);
  const after = await where();
  assert.equal(after.text, before.text);
  assert.ok(Math.abs(after.y - before.y) <= 2, `the text moved from ${before.y} to ${after.y} px`);
  const gap = await page.locator("#chat").evaluate((c) => c.scrollHeight - c.scrollTop - c.clientHeight);
  assert.ok(gap > 500, `the view was pulled down to ${gap} px from the end`);

  // Back at the end (the reader scrolls all the way down), the next answer is followed again.
  await page.mouse.wheel(0, 100000);
  await page.waitForFunction(() => {
    const c = document.getElementById("chat");
    return c.scrollHeight - c.scrollTop - c.clientHeight < 1;
  });
  await streamTurn(page, 4);
  await pause(600);
  const s = await endState(page);
  assert.ok(s.gap <= 1 && s.lastLine === "Последняя строка ответа 4.", JSON.stringify(s));
  await page.close();
});

test("a card the reader opens at the end opens in place: its top stays where it was", async () => {
  const page = await open(1280);
  await streamTurn(page, 1);
  const calls = rt.callsOf("ChatStream").length;
  await page.locator("#composer-input").fill("покажи код");
  await page.locator("#composer-input").press("Enter");
  await rt.waitCall("ChatStream", calls + 1);
  const content = "Вот он:\n\n```js\n" + Array.from({ length: 60 }, (_, i) => `step(${i});`).join("\n") + "\n```";
  f("delta", { delta: content });
  f("done", { content });
  await page.waitForSelector(".send-btn:not([hidden])");
  await pause(300);
  assert.ok((await endState(page)).gap <= 1);
  const card = page.locator(".msg.assistant").last().locator(".code-card");
  const before = await card.evaluate((c) => ({ top: Math.round(c.getBoundingClientRect().top), scroll: document.getElementById("chat").scrollTop }));
  await card.locator("[data-act=expand]").click();
  await pause(300);
  const after = await card.evaluate((c) => ({ top: Math.round(c.getBoundingClientRect().top), scroll: document.getElementById("chat").scrollTop, open: c.classList.contains("expanded") }));
  assert.deepEqual(after, { ...before, open: true });
  await page.close();
});

test("within a few pixels of the end is the end: after a 12 px nudge upwards a smaller window keeps the last answer's buttons in view", async () => {
  const page = await open(1280);
  await streamTurn(page, 1);
  await streamTurn(page, 2);
  await pause(400);
  assert.ok((await endState(page)).gap <= 1);
  // A touchpad's nudge: a few pixels up, not a move away from the end.
  await page.locator("#chat").hover();
  await page.mouse.wheel(0, -12);
  await page.waitForFunction(() => {
    const c = document.getElementById("chat");
    return c.scrollHeight - c.scrollTop - c.clientHeight >= 10;
  });
  await pause(200);
  // The window is made smaller: the view keeps the end, so the buttons stay in it.
  await page.setViewportSize({ width: 1280, height: 560 });
  await pause(400);
  const s = await endState(page);
  const why = JSON.stringify(s);
  assert.ok(s.gap <= 16, why);
  assert.equal(s.lastLine, "Последняя строка ответа 2.", why);
  for (const b of s.buttons) assert.ok(b.inView && b.free, why);
  await page.close();
});
