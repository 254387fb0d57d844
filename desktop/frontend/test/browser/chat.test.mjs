// The conversation against a fake program: scripted frame sequences, the
// renderer under an XSS corpus, permissions, questions, steering, stop, the
// turn watchdog, reload pickup and restore.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { join } from "node:path";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, newPage, artifactsDir } from "../support/browser.mjs";

let rt, ctx;
let stored = [];

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: [{ id: "s1", name: "Отчёт за квартал" }],
      GetSession: (id) => ({ id, name: "Отчёт за квартал", messages: stored }),
      SessionCheckpoints: [{ turn_id: "t1", message_idx: 0, has_snapshot: true }],
      RestoreSession: (id, req) => ({ session: { id, messages: [] }, restored_message: "первый вопрос", turn_id: req.turn_id }),
      ChatStream: null,
      Steer: null,
      SkipStep: null,
      KillSession: true,
      ResolvePermission: null,
      ResolveQuestion: null,
      PatchSession: (id, p) => ({ id, ...p }),
      SlashCommand: (id, text) =>
        text.startsWith("/clear") ? { text: "История сессии очищена.", reload: true }
        : text.startsWith("/todo") ? { text: "**Задачи (1):**\n- [open] #1 — купить хлеб\n", reload: false }
        : null,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

async function open({ clock = false, messages = [], init } = {}) {
  stored = messages;
  // A page left open by a failed test would answer frames too.
  for (const p of ctx.pages()) await p.close();
  const page = await newPage(ctx);
  await page.addInitScript(() => {
    localStorage.setItem("quorel-onboarded", "1");
    localStorage.setItem("quorel-notify-done", "false");
  });
  if (init) await page.addInitScript(init);
  if (clock) await page.clock.install();
  const resumes = rt.callsOf("ResumeTurn").length;
  await page.goto(rt.url("main"));
  await page.waitForSelector("body.ready");
  await rt.waitConnected();
  await rt.waitCall("ResumeTurn", resumes + 1);
  return page;
}

async function send(page, text) {
  const n = rt.callsOf("ChatStream").length;
  await page.locator("#composer-input").fill(text);
  await page.locator("#composer-input").press("Enter");
  return rt.waitCall("ChatStream", n + 1);
}

const f = (type, extra = {}) => rt.chat({ type, session_id: "s1", ...extra });
const answerText = (page) => page.locator(".msg.assistant .md").last().innerText();

test("a streamed turn: reasoning, tool cards, live Markdown, one terminal", async () => {
  const page = await open();
  const call = await send(page, "Прочитай main.go");
  assert.deepEqual(call.args, ["s1", "Прочитай main.go", "dev", "", "", null]);
  assert.equal(await page.locator(".send-btn").isHidden(), true);
  f("thinking");
  f("thinking_delta", { reasoning: "Смотрю файл. " });
  f("tool_calls", { tool_calls: [{ id: "c1", type: "function", function: { name: "read", arguments: JSON.stringify({ path: "src/" + "very-long-folder-name/".repeat(5) + "main.go", offset: 1, extra: "no" }) } }] });
  f("tool_run", { id: "c1", tool: "read", action: "src/main.go", status: "running" });
  await page.waitForSelector(".tool-card[data-id=c1] .stop-step");
  const label = await page.locator(".tool-card[data-id=c1] .label").innerText();
  assert.ok(label.startsWith("Читаю src/") && label.endsWith("…/main.go") && label.length <= 66, label);
  assert.deepEqual(await page.locator(".tool-card[data-id=c1] .tool-args .k").allInnerTexts(), ["path", "offset"]);
  f("tool_output", { tool_call_id: "c1", name: "read", output: JSON.stringify(Array.from({ length: 120 }, (_, i) => ({ n: i, name: "row" + i }))) });
  f("tool_run", { id: "c1", tool: "read", action: "src/main.go", status: "done" });
  for (const piece of ["Итог: файл ", "**важ", "ный**", " и\n\n```go\nfunc main() {}\n"]) f("delta", { delta: piece });
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md strong")?.textContent === "важный");
  assert.equal(await page.locator(".tool-output tbody tr").count(), 51);
  assert.match(await page.locator(".tool-output tbody tr").last().innerText(), /… ещё 70 строк/);
  // the open fence renders as code while streaming
  await page.waitForSelector(".msg.assistant .md .code-card");
  await page.screenshot({ path: join(artifactsDir(), "main-working.png") });
  f("delta", { delta: "```" });
  const spend = { usage: { input_tokens: 100, output_tokens: 20, total_tokens: 120 }, cost: { total_cost: 0.0021 } };
  f("session_stats", { ...spend, turn: spend });
  f("usage", { usage: { input_tokens: 100, output_tokens: 20, total_tokens: 120 } });
  f("done", { content: "Итог: файл **важный** и\n\n```go\nfunc main() {}\n```", reasoning: "Смотрю файл. ", elapsed_ms: 4200 });
  await page.waitForSelector(".send-btn:not([hidden])");
  assert.equal(await page.locator(".work .work-status").last().innerText(), "сделано");
  assert.match(await page.locator(".msg.assistant .msg-foot").last().innerText(), /↑100 ↓20.*4\.2 с.*\$0\.0021/s);
  assert.equal(await page.locator(".thinking").count(), 0);
  await page.screenshot({ path: join(artifactsDir(), "main.png") });
  await page.close();
});

test("chat commands are answered without a model call; a text naming none goes to the model", async () => {
  const page = await open({ messages: [{ role: "user", content: "старый вопрос" }] });
  await page.waitForSelector(".msg.user");
  const turns = rt.callsOf("ChatStream").length;
  const input = page.locator("#composer-input");
  await input.fill("/todo");
  await input.press("Enter");
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md li")?.textContent === "[open] #1 — купить хлеб");
  assert.deepEqual(rt.callsOf("SlashCommand").at(-1).args, ["s1", "/todo"]);
  assert.equal(await page.locator(".msg.assistant .md strong").innerText(), "Задачи (1):");

  // A command that changed the session reloads it before its answer is shown.
  const loads = rt.callsOf("GetSession").length;
  stored = [];
  await input.fill("/clear");
  await input.press("Enter");
  await rt.waitCall("GetSession", loads + 1);
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent === "История сессии очищена.");
  assert.equal(await page.locator(".msg").count(), 2);

  // "/etc/hosts …" names no command: an ordinary message.
  await input.fill("/etc/hosts — что это?");
  await input.press("Enter");
  const call = await rt.waitCall("ChatStream", turns + 1);
  assert.equal(call.args[1], "/etc/hosts — что это?");
  f("done", { content: "Файл имён." });
  await page.waitForSelector(".send-btn:not([hidden])");
  assert.equal(rt.callsOf("ChatStream").length, turns + 1);
  await page.close();
});

test("a message's files go to the program as the call's body, one after another, each record with its length", async () => {
  const page = await open();
  const icon = Buffer.from([0, 0, 1, 0, 0xff, 0xfe, 0x80, 0xc3, 0x28, 0x0d, 0x0a]);
  const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><title>Логотип</title></svg>');
  await page.setInputFiles(".attach-input", [
    { name: "значок.ico", mimeType: "image/x-icon", buffer: icon },
    { name: "logo.svg", mimeType: "image/svg+xml", buffer: svg },
  ]);
  await page.locator('.attach-chip[data-name="logo.svg"]').waitFor();
  const call = await send(page, "что на картинках?");
  assert.equal(call.args.length, 7, JSON.stringify(call.args).slice(0, 300));
  assert.deepEqual(call.args[5], [
    { name: "значок.ico", type: "image/x-icon", size: icon.length },
    { name: "logo.svg", type: "image/svg+xml", size: svg.length },
  ]);
  assert.ok(Buffer.isBuffer(call.args[6]) && call.args[6].equals(Buffer.concat([icon, svg])), "the files are not the call's body");
  await page.locator(".msg.user .attach", { hasText: "logo.svg" }).waitFor();
  f("done", { content: "Значок и логотип." });
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.close();
});

test("a large PDF cut to the limit: the chip and the message say how much of how much was kept", async () => {
  const whole = "Страница текста. ".repeat(80_000).slice(0, 1_359_153);
  rt.on("PDFExtract", () => ({ text: whole, tables: [], method: "pypdf", pages: 601 }));
  const page = await open();
  await page.setInputFiles(".attach-input", { name: "отчёт.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.7\n%%EOF\n") });
  const chip = page.locator('.attach-chip[data-name="отчёт.pdf"] .ac-open');
  await chip.waitFor();
  assert.match(await chip.innerText(), /обрезано: 20 000 из 1 359 153 знаков/);
  const call = await send(page, "о чём отчёт?");
  assert.match(call.args[1], /\[обрезано: 20 000 из 1 359 153 знаков\]$/);
  f("done", { content: "Об отчёте." });
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.close();
});

test("the user's own message shows its files under Russian headings, each with its cut beside it; the model keeps the fixed headings", async () => {
  rt.on("PDFExtract", () => ({ text: "а".repeat(34_000), tables: [], method: "pypdf", pages: 40 }));
  const page = await open();
  await page.setInputFiles(".attach-input", [
    { name: "отчёт.pdf", mimeType: "application/pdf", buffer: Buffer.from("%PDF-1.7\n%%EOF\n") },
    { name: "заметки.txt", mimeType: "text/plain", buffer: Buffer.from("Строка заметок.\n".repeat(2_000)) },
    { name: "архив.zip", mimeType: "application/zip", buffer: Buffer.from([80, 75, 3, 4]) },
  ]);
  await page.locator('.attach-chip[data-name="заметки.txt"] .ac-open').waitFor();
  await page.locator('.attach-chip[data-name="отчёт.pdf"] .ac-open').waitFor();
  const call = await send(page, "Сравни файлы");
  // The model reads what it always read.
  const sent = call.args[1];
  assert.ok(sent.startsWith("Сравни файлы\n\n--- Extracted content from attached files ---\n\n### OCR from отчёт.pdf\n"), sent.slice(0, 200));
  assert.match(sent, /\n\[обрезано: 20 000 из 34 000 знаков\]\n\n### OCR from заметки.txt\n/);
  assert.match(sent, /\n\[обрезано: 20 000 из 32 000 знаков\]\n\n### архив.zip\n\[content not read — attached by reference: application\/zip, 4 Б\]$/);
  // The user reads it in Russian: no English heading, each file under its own.
  const msg = page.locator(".msg.user").last();
  await msg.locator(".att-part").nth(2).waitFor();
  const shown = await msg.innerText();
  for (const english of ["Extracted content", "OCR from", "Vision description", "content not read", "###"]) assert.ok(!shown.includes(english), `«${english}» in «${shown.slice(0, 400)}»`);
  assert.equal(await msg.locator(".bubble").innerText(), "Сравни файлы");
  const heads = await msg.locator(".att-head").allInnerTexts();
  assert.deepEqual(heads.map((t) => t.replace(/\s+/g, " ").trim()), [
    "Текст PDF отчёт.pdf обрезано: 20 000 из 34 000 знаков",
    "Текст файла заметки.txt обрезано: 20 000 из 32 000 знаков",
    "Не прочитан, приложен ссылкой архив.zip",
  ]);
  // The cut note stands beside its file's heading, above the folded text, not after it.
  for (const i of [0, 1]) {
    const part = msg.locator(".att-part").nth(i);
    const [cut, body] = await Promise.all([part.locator(".att-cut").boundingBox(), part.locator(".att-body").boundingBox()]);
    assert.ok(cut.y + cut.height <= body.y + 1, `part ${i}: the cut note is not beside the heading`);
    assert.ok(!(await part.locator(".att-body").innerText()).includes("обрезано"), `part ${i}: the cut note at the end of the text`);
  }
  await page.screenshot({ path: join(artifactsDir(), "chat-user-attachments.png") });
  f("done", { content: "Сравнил." });
  await page.waitForSelector(".send-btn:not([hidden])");
  // Read back from the session, the message shows the same.
  stored = [{ role: "user", content: sent }, { role: "assistant", content: "Сравнил." }];
  await page.reload();
  await page.waitForSelector("body.ready");
  const again = page.locator(".msg.user").last();
  await again.locator(".att-part").nth(2).waitFor();
  assert.deepEqual(await again.locator(".att-head").allInnerTexts(), heads);
  await page.close();
});

test("a refused attachment is named in Russian on its chip and in the message, the program's text in brackets", async () => {
  rt.on("PDFExtract", () => {
    throw Object.assign(new Error("not a pdf file (PDF-сигнатура %PDF- не найдена)"), { status: 400 });
  });
  const page = await open();
  await page.setInputFiles(".attach-input", { name: "скан.pdf", mimeType: "application/pdf", buffer: Buffer.from("GIF89a") });
  const failed = page.locator('.attach-chip[data-name="скан.pdf"] .ac-status.failed');
  await failed.waitFor();
  const said = "Текст не извлечён: Это не PDF: файл не начинается с метки %PDF- (not a pdf file (PDF-сигнатура %PDF- не найдена))";
  assert.equal(await failed.innerText(), said);
  const call = await send(page, "Что в скане?");
  assert.equal(call.args[1], "Что в скане?\n\n--- Extracted content from attached files ---\n\n### OCR from скан.pdf\nТекст не извлечён: [not a pdf file (PDF-сигнатура %PDF- не найдена)]");
  const msg = page.locator(".msg.user").last();
  await msg.locator(".att-failed").waitFor();
  assert.equal((await msg.locator(".att-head").innerText()).replace(/\s+/g, " ").trim(), "Текст PDF скан.pdf");
  assert.equal(await msg.locator(".att-failed").innerText(), said);
  f("done", { content: "Это не PDF." });
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.close();
});

test("XSS corpus through the renderer: nothing runs, no live script links", async () => {
  const page = await open({
    init: () => {
      window.__violations = [];
      document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(e.violatedDirective + " " + e.blockedURI));
    },
  });
  const corpus = [
    "<script>window.__pwned=1</script>",
    "<img src=x onerror=window.__pwned=2>",
    "<svg onload=window.__pwned=3><script>window.__pwned=3</script></svg>",
    "<iframe srcdoc=\"<script>parent.__pwned=4</script>\"></iframe>",
    "[клик](javascript:window.__pwned=5)",
    "[data](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==)",
    "[vb](vbscript:msgbox(1))",
    "<a href=\"jav&#x09;ascript:window.__pwned=6\">a</a>",
    "<a href=\" javascript:window.__pwned=7\">b</a>",
    "<details open ontoggle=window.__pwned=8>x</details>",
    "<div style=\"background:url(javascript:window.__pwned=9)\">s</div>",
    "<form action=javascript:window.__pwned=11><button>go</button></form>",
    "![i](javascript:window.__pwned=12)",
    "<object data=\"javascript:window.__pwned=13\"></object>",
    "<a href=\"#\" onclick=\"window.__pwned=14\">c</a>",
    "<img src=\"x\" /onerror=\"window.__pwned=15\">",
    "<span onmouseover=window.__pwned=16>hover</span>",
    "<base href=\"javascript:/\"><a href=\"x\">d</a>",
    "<meta http-equiv=refresh content=\"0;url=javascript:window.__pwned=17\">",
    "`<script>window.__pwned=18</script>` и\n```html\n<script>window.__pwned=19</script>\n```",
    "<scr<script>ipt>window.__pwned=20</script>",
    "<a href=\"&#106;avascript:window.__pwned=21\">e</a>",
    "<link rel=stylesheet href=\"http://127.0.0.2/x.css\">",
    "<img src=\"http://127.0.0.2/pixel.png\">",
    // Last: an unclosed table swallows what follows it, which the sanitiser then drops.
    "<math><mtext><table><mglyph><style><img src=x onerror=window.__pwned=10>",
  ];
  await send(page, "xss");
  for (const c of corpus) f("delta", { delta: c + "\n\n" });
  f("done", { content: corpus.map((c) => c + "\n\n").join("") });
  await page.waitForSelector(".send-btn:not([hidden])");
  // Hover everything and follow every link that stays in this page.
  await page.locator(".msg.assistant .md").last().locator("a, span, details, img").evaluateAll((els) =>
    els.forEach((e) => {
      e.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      if (e.tagName === "A" && e.target !== "_blank") e.click();
    }),
  );
  await page.waitForTimeout(300);
  const r = await page.evaluate(() => {
    const md = [...document.querySelectorAll(".msg.assistant .md")].at(-1);
    const bad = [...md.querySelectorAll("*")].flatMap((el) =>
      [...el.attributes].filter((a) => /^on/i.test(a.name) || (/^(href|src|action|data)$/i.test(a.name) && /^\s*(javascript|data|vbscript):/i.test(a.value))).map((a) => el.tagName + " " + a.name + "=" + a.value),
    );
    window.__html = md.innerHTML;
    return { html: md.innerHTML, pwned: window.__pwned, scripts: md.querySelectorAll("script, iframe, object, embed, form, svg, math, base, meta, link, style").length, bad, text: md.innerText };
  });
  assert.equal(r.pwned, undefined);
  assert.equal(r.scripts, 0);
  assert.deepEqual(r.bad, []);
  assert.match(r.text, /<script>window.__pwned=19<\/script>/, "code keeps the text: " + r.html);
  const violations = await page.evaluate(() => window.__violations);
  assert.ok(violations.every((v) => v.startsWith("img-src") || v.startsWith("style-src")), violations.join("; "));
  await page.close();
});

test("permissions: queued one at a time, replays ignored, other sessions denied, stop denies the rest", async () => {
  const page = await open();
  await send(page, "поправь файлы");
  const base = rt.callsOf("ResolvePermission").length;
  f("perm_request", { id: "p1", tool: "edit", args: JSON.stringify({ path: "a.txt", old: "x\nold\ny", new: "x\nnew\ny" }), mode: "ask" });
  f("perm_request", { id: "p2", tool: "bash", args: JSON.stringify({ command: "ls" }) });
  f("perm_request", { id: "p3", tool: "mystery", args: "not json" });
  rt.chat({ type: "perm_request", session_id: "other", id: "px", tool: "bash", args: "{}" });
  await rt.waitCall("ResolvePermission", base + 1);
  assert.deepEqual(rt.callsOf("ResolvePermission")[base].args, ["px", false, false, ""]);
  await page.waitForSelector("#perm-window:not([hidden]) .perm");
  assert.equal(await page.locator(".perm h3").innerText(), "Редактировать файл");
  assert.deepEqual(await page.locator(".perm .diff-card .add, .perm .diff-card .del").allInnerTexts(), ["- old", "+ new"]);
  await page.screenshot({ path: join(artifactsDir(), "permission.png") });
  await page.locator(".perm .allow").click();
  await rt.waitCall("ResolvePermission", base + 2);
  assert.deepEqual(rt.callsOf("ResolvePermission")[base + 1].args, ["p1", true, false, ""]);
  f("perm_request", { id: "p1", tool: "edit", args: "{}" });
  assert.equal(await page.locator(".perm h3").innerText(), "Выполнить команду");
  await page.locator(".perm .deny").click();
  await rt.waitCall("ResolvePermission", base + 3);
  assert.deepEqual(rt.callsOf("ResolvePermission")[base + 2].args, ["p2", false, false, ""]);
  assert.equal(await page.locator(".perm h3").innerText(), "Вызов инструмента: mystery");
  assert.equal(await page.locator(".perm-args").innerText(), "not json");
  f("perm_request", { id: "p4", tool: "write", args: "{}" });
  // Frames come in order on their own stream, apart from the clicks: the text
  // after p4 shows that p4 waits in the queue before stop is clicked.
  f("delta", { delta: "Жду ответа." });
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Жду ответа."));
  assert.equal(await page.locator(".perm h3").innerText(), "Вызов инструмента: mystery");
  await page.locator(".perm .stop-turn").click();
  await rt.waitCall("ResolvePermission", base + 5);
  // Both denials go out at once, each a call of its own: they may arrive in either order.
  const answers = rt.callsOf("ResolvePermission").slice(base + 3).map((c) => c.args);
  answers.sort((a, b) => String(a[0]).localeCompare(String(b[0])));
  assert.deepEqual(answers, [["p3", false, false, ""], ["p4", false, false, ""]]);
  assert.deepEqual(rt.callsOf("KillSession").at(-1).args, ["s1"]);
  assert.equal(await page.locator("#perm-window").isHidden(), true);
  // frames after stop do not grow the answer
  f("delta", { delta: "ещё текст" });
  f("done", {});
  await page.waitForTimeout(200);
  assert.doesNotMatch(await page.locator("#chat").innerText(), /ещё текст/);
  assert.equal(rt.callsOf("ResolvePermission").length, base + 5);
  await page.close();
});

test("question cards: countdown from the deadline, options fill, the core closes", async () => {
  const page = await open({ clock: true });
  await send(page, "спроси меня");
  // The page's clock stands still between the steps below, however slow the machine.
  const now = (await page.evaluate(() => Date.now())) + 1000;
  await page.clock.pauseAt(now);
  f("question_request", { id: "q1", question: { question: "Какой <b>формат</b>?", options: ["DOCX", "PDF", ""], default: "DOCX", timeout_s: 60, deadline_ms: now + 40_000 } });
  await page.waitForSelector(".qcard[data-id=q1]");
  assert.equal(await page.locator(".qcard .count").innerText(), "Осталось 40 с");
  assert.equal(await page.locator(".qcard .q-text").innerText(), "Какой <b>формат</b>?");
  assert.equal(await page.locator(".qcard .q-opts button").count(), 2);
  await page.locator(".qcard .q-opts button", { hasText: "PDF" }).click();
  assert.equal(await page.locator(".qcard textarea").inputValue(), "PDF");
  assert.equal(rt.callsOf("ResolveQuestion").length, 0);
  await page.screenshot({ path: join(artifactsDir(), "question.png") });
  await page.clock.runFor(31_000);
  assert.equal(await page.locator(".qcard .count").innerText(), "Осталось 9 с");
  assert.equal(await page.locator(".qcard .count.urgent").count(), 1);
  await page.clock.resume();
  await page.locator(".qcard .q-actions .primary").click();
  const q = await rt.waitCall("ResolveQuestion");
  assert.deepEqual(q.args, ["q1", "PDF", false]);
  f("question_answer", { id: "q1", question: { text: "PDF" } });
  await page.waitForFunction(() => document.querySelector(".qcard .q-outcome")?.textContent === "Ответ: PDF");
  f("done", { content: "" });
  await page.waitForSelector(".qcard", { state: "detached" });
  await page.close();
});

test("steering: a steer line only after the ack; a leftover after done becomes the next turn", async () => {
  const page = await open();
  await send(page, "сделай отчёт");
  f("delta", { delta: "Начинаю." });
  await page.locator("#composer-input").fill("короче, пожалуйста");
  await page.locator("#composer-input").press("Enter");
  const s = await rt.waitCall("Steer");
  assert.deepEqual(s.args, ["s1", "короче, пожалуйста"]);
  assert.equal(await page.locator("#composer-input").inputValue(), "");
  assert.equal(await page.locator(".steer-line").count(), 0);
  f("steer_ack", { steer: { texts: ["короче, пожалуйста"] } });
  await page.waitForSelector(".steer-line");
  await page.locator("#composer-input").fill("и добавь таблицу");
  await page.locator("#composer-input").press("Enter");
  await rt.waitCall("Steer", 2);
  const n = rt.callsOf("ChatStream").length;
  f("done", { content: "Начинаю." });
  f("steer_leftover", { steer: { texts: ["и добавь таблицу"], reason: "turn_over" } });
  const next = await rt.waitCall("ChatStream", n + 1);
  assert.equal(next.args[1], "и добавь таблицу");
  f("done", { content: "" });
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.close();
});

test("the turn watchdog releases the composer after the core's turn limit", async () => {
  const page = await open({ clock: true });
  await send(page, "долгая задача");
  f("thinking");
  f("delta", { delta: "Работаю…" });
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Работаю"));
  await page.clock.runFor(11 * 60_000);
  assert.equal(await page.locator(".send-btn").isHidden(), true, "still waiting after 11 minutes");
  await page.clock.runFor(21 * 60_000);
  await page.waitForSelector(".send-btn:not([hidden])");
  assert.match(await page.locator("#chat").innerText(), /Ход прерван/);
  // The page reports it on its own time: wait for the report to arrive.
  const diag = () => rt.callsOf("DiagPush").map((c) => c.args[0].code);
  for (const until = Date.now() + 10_000; !diag().includes("no_done_timeout") && Date.now() < until; ) await new Promise((r) => setTimeout(r, 20));
  assert.ok(diag().includes("no_done_timeout"), diag().join(","));
  await page.close();
});

/** Visible controls whose box meets `el`'s, other than `el`'s own and those around it. */
function coveredBy(page, selector) {
  return page.evaluate((selector) => {
    const el = document.querySelector(selector);
    const b = el.getBoundingClientRect();
    const out = [];
    for (const c of document.querySelectorAll("button, a[href], input, select, textarea, [role=button], [role=tab], [tabindex]:not([tabindex='-1'])")) {
      if (c === el || c.contains(el) || el.contains(c) || !c.getClientRects().length) continue;
      const r = c.getBoundingClientRect();
      if (r.width && r.height && r.left < b.right && b.left < r.right && r.top < b.bottom && b.top < r.bottom) out.push(c.getAttribute("aria-label") || c.title || c.textContent.trim() || c.className);
    }
    return out;
  }, selector);
}

test("the program's own timing notes go to diagnostics only; a fault of the stream shows in Russian, covers no control and its list closes with Escape", async () => {
  const page = await open({
    init: () => {
      // While the mark is up every render takes 150 ms by the page's clock.
      const real = performance.now.bind(performance);
      let skew = 0;
      window.__slow = false;
      performance.now = () => real() + (window.__slow ? (skew += 150) : skew);
    },
  });
  const diag = () => rt.callsOf("DiagPush").map((c) => c.args[0]?.code);
  await page.evaluate(() => (window.__slow = true));
  await send(page, "прочитай файл");
  f("tool_calls", { tool_calls: [{ id: "r1", type: "function", function: { name: "read", arguments: JSON.stringify({ path: "a.txt" }) } }] });
  f("tool_output", { tool_call_id: "r1", output: "текст" });
  f("delta", { delta: "Готово." });
  f("done", { content: "Готово." });
  await page.waitForSelector(".send-btn:not([hidden])");
  for (const until = Date.now() + 10_000; !diag().includes("render_slow") && Date.now() < until; ) await new Promise((r) => setTimeout(r, 20));
  await page.evaluate(() => (window.__slow = false));
  assert.ok(diag().includes("render_slow"), diag().join(","));
  assert.equal(await page.locator(".anomaly-badge:visible").count(), 0, "a slow render put a badge before the user");

  // A turn that ends in an error frame without its closing one is a fault of the stream the user may report.
  await send(page, "ещё раз");
  f("error", { error: "upstream closed" });
  const badge = page.locator(".anomaly-badge");
  await badge.waitFor();
  const latin = /[A-Za-z]/;
  assert.doesNotMatch((await badge.innerText()) + (await badge.getAttribute("title")) + (await badge.getAttribute("aria-label") ?? ""), latin);
  assert.deepEqual(await coveredBy(page, ".anomaly-badge"), []);
  await page.evaluate(() => {
    window.quorel.tabs.setEnabled("editor", true);
    window.quorel.tabs.activate("editor");
  });
  await page.waitForSelector("#plugin-editor.ed-ready .ProseMirror");
  if (await badge.isVisible()) assert.deepEqual(await coveredBy(page, ".anomaly-badge"), [], "over the editor");
  await page.evaluate(() => window.quorel.tabs.activate("chat"));

  await badge.click();
  const list = page.getByRole("dialog", { name: "Сбои потока ответа" });
  await list.waitFor();
  const text = await list.innerText();
  assert.doesNotMatch(text, latin, text);
  assert.match(text, /ошибк/i);
  await page.keyboard.press("Escape");
  await list.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement?.classList.contains("anomaly-badge")), true);
  await page.close();
});

test("a failing send yields one error and frees the composer; reload picks up without doubling", async () => {
  rt.on("ChatStream", () => {
    throw new Error("агент не собран");
  });
  let page = await open();
  await send(page, "привет");
  await page.waitForSelector(".err-box");
  assert.equal(await page.locator(".err-box").count(), 1);
  assert.match(await page.locator(".err-box").innerText(), /агент не собран/);
  assert.doesNotMatch(await page.locator(".err-box").innerText(), /^>/m, "the technical line is not a quote mark");
  assert.match(await page.locator(".err-box .err-detail").innerText(), /^Технические подробности: .*агент не собран/);
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.close();
  rt.on("ChatStream", null);

  rt.on("ResumeTurn", (sid) => {
    setTimeout(() => {
      rt.chat({ type: "pickup", session_id: sid });
      rt.chat({ type: "delta", session_id: sid, delta: "Полный ответ" });
      rt.chat({ type: "delta", session_id: sid, delta: " целиком." });
      rt.chat({ type: "done", session_id: sid, content: "Полный ответ целиком." });
    }, 50);
    return 3;
  });
  page = await open({ messages: [{ role: "user", content: "вопрос" }, { role: "assistant", content: "Полный ответ" }] });
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent === "Полный ответ целиком.");
  await page.waitForTimeout(200);
  assert.equal(await page.locator(".msg.assistant").count(), 1);
  assert.equal(await answerText(page), "Полный ответ целиком.");
  rt.on("ResumeTurn", 0);
  await page.close();
});

test("restore brings the session back to a message and fills the composer; files are promised only with a snapshot", async () => {
  const cases = [
    { has_snapshot: true, dialog: /файлы рабочей папки вернутся/, toast: "Сессия и файлы возвращены." },
    { has_snapshot: false, dialog: /Файлы рабочей папки останутся как есть/, toast: "Сессия возвращена; файлы не менялись — снимка файлов не было." },
  ];
  for (const c of cases) {
    rt.on("SessionCheckpoints", [{ turn_id: "t1", message_idx: 0, has_snapshot: c.has_snapshot }]);
    const restores = rt.callsOf("RestoreSession").length;
    const page = await open({ messages: [{ role: "user", content: "первый вопрос" }, { role: "assistant", content: "ответ" }] });
    await page.waitForSelector(".msg.user .restore-btn", { state: "attached" });
    await page.locator(".msg.user").hover();
    await page.locator(".restore-btn").click();
    assert.match(await page.locator(".dialog").innerText(), c.dialog);
    await page.getByRole("button", { name: "Вернуть", exact: true }).click();
    const r = await rt.waitCall("RestoreSession", restores + 1);
    assert.deepEqual(r.args, ["s1", { turn_id: "t1" }]);
    await page.waitForFunction(() => document.querySelector("#composer-input").value === "первый вопрос");
    assert.equal(await page.locator(".msg").count(), 0);
    await page.locator(".toast.ok", { hasText: c.toast }).waitFor();
    await page.close();
  }
  rt.on("SessionCheckpoints", [{ turn_id: "t1", message_idx: 0, has_snapshot: true }]);
});

test("the header follows the name the store gave the session after a turn", async () => {
  const page = await open();
  await page.waitForFunction(() => document.querySelector(".name-strip .name")?.textContent === "Отчёт за квартал");
  await send(page, "продажи за март");
  // The store names the session after its first message.
  rt.on("GetSession", (id) => ({ id, name: "Продажи за март", messages: stored }));
  stored = [{ role: "user", content: "продажи за март" }, { role: "assistant", content: "Итог." }];
  f("delta", { delta: "Итог." });
  f("done", { content: "Итог." });
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.waitForFunction(() => document.querySelector(".name-strip .name")?.textContent === "Продажи за март");
  rt.on("GetSession", (id) => ({ id, name: "Отчёт за квартал", messages: stored }));
  await page.close();
});

test("a turn just finished offers restore on its message without reopening the session", async () => {
  const page = await open();
  await send(page, "перепиши план");
  f("delta", { delta: "Готово." });
  stored = [{ role: "user", content: "перепиши план" }, { role: "assistant", content: "Готово." }];
  f("done", { content: "Готово." });
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.waitForSelector(".msg.user .restore-btn", { state: "attached" });
  await page.waitForSelector(".msg.assistant .fork-btn", { state: "attached" });
  await page.close();
});

test("a replay that another tab asked for replaces the answer this page is streaming", async () => {
  const page = await open();
  await send(page, "длинный ответ");
  f("delta", { delta: "Первая часть. " });
  f("delta", { delta: "Вторая часть. " });
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Вторая часть"));
  assert.equal(await page.locator(".msg.assistant .work").isHidden(), true, "a plain answer shows an empty work block");
  // The program sends a replay to every page of the main window.
  f("pickup");
  f("thinking");
  f("delta", { delta: "Первая часть. Вторая часть. " });
  f("delta", { delta: "Третья." });
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Третья"));
  assert.equal(await answerText(page), "Первая часть. Вторая часть. Третья.");
  f("done", { content: "Первая часть. Вторая часть. Третья." });
  await page.waitForSelector(".send-btn:not([hidden])");
  assert.equal(await answerText(page), "Первая часть. Вторая часть. Третья.");
  assert.equal(await page.locator(".msg.assistant").count(), 1);
  await page.close();
});

// A history of 300 messages whose answers differ in height; every third one,
// with a code block, is taller than half the view.
function longHistory(pairs = 150) {
  const messages = [];
  const code = (i) => Array.from({ length: 16 }, (_, k) => `const x${k} = ${i};`).join("\n");
  for (let i = 0; i < pairs; i++) {
    const extra = i % 3 === 0 ? "\n\n- пункт\n- пункт\n- пункт" : i % 3 === 1 ? "\n\n```js\n" + code(i) + "\n```" : "";
    messages.push({ role: "user", content: "вопрос " + i }, { role: "assistant", content: "ответ **" + i + "**\n\nвторой абзац" + extra });
  }
  return messages;
}

const mounted = (page) => page.locator(".msgs > .msg").count();

/**
 * Scrolls into a tall answer near the middle of the view, its question just
 * above the view, until the pin names that question; returns the name ("" if
 * it never did).
 */
function readInsideTallAnswer(page) {
  return page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const chat = document.querySelector("#chat");
    const pin = document.querySelector(".pin");
    for (let k = 0; k < 300; k++) {
      const view = chat.getBoundingClientRect();
      const mid = view.top + view.height / 2;
      const q = [...chat.querySelectorAll(".msgs > .msg.user")]
        .filter((u) => u.nextElementSibling?.querySelector(".code-card"))
        .sort((a, b) => Math.abs(a.getBoundingClientRect().top - mid) - Math.abs(b.getBoundingClientRect().top - mid))[0];
      if (!q) {
        await frame();
        continue;
      }
      chat.scrollTop += q.getBoundingClientRect().bottom - view.top + 8;
      await frame();
      await frame();
      if (q.isConnected && !pin.hidden && pin.textContent === q.innerText.trim()) return pin.textContent;
    }
    return "";
  });
}

test("a long history opens at its tail; streaming follows the bottom only when the reader is there", async () => {
  const page = await open({ messages: longHistory() });
  await page.waitForSelector(".history-divider");
  assert.equal(await mounted(page), 30);
  assert.equal(await page.locator(".history-divider").innerText(), "Показать ещё 270 предыдущих сообщений");
  // The pin names the question the reader is under once it left the view.
  await page.locator("#chat").evaluate((c) => (c.scrollTop = c.scrollHeight - c.clientHeight - 300));
  assert.match(await readInsideTallAnswer(page), /^вопрос 1\d\d$/);
  // The divider mounts 50 more above without moving the text under the reader's eyes.
  await page.locator(".history-divider").scrollIntoViewIfNeeded();
  // Once the window stopped mounting after the scroll, the divider is clicked
  // where it is (a locator click would first scroll it into view), and what
  // it did is read before the next frame.
  const click = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const count = () => Number(document.querySelector(".history-divider").innerText.match(/\d+/)[0]);
    const first = () => document.querySelector(".msgs > .msg");
    for (let same = 0, last = "", k = 0; same < 5 && k < 600; k++) {
      await frame();
      const now = count() + ":" + first().dataset.key;
      same = now === last ? same + 1 : 0;
      last = now;
    }
    const earlier = count();
    const el = first();
    const before = el.getBoundingClientRect().top;
    document.querySelector(".history-divider").click();
    return { earlier, now: count(), moved: el.getBoundingClientRect().top - before };
  });
  assert.equal(click.now, click.earlier - 50);
  assert.ok(Math.abs(click.moved) < 2, `the text moved by ${click.moved}px`);
  assert.ok((await mounted(page)) <= 140);

  // Streaming while the reader is far above does not pull the view down.
  await page.locator("#chat").evaluate((c) => (c.scrollTop = c.scrollHeight));
  await send(page, "ещё");
  await page.waitForTimeout(100);
  await page.locator("#chat").evaluate((c) => (c.scrollTop = c.scrollHeight - c.clientHeight - 400));
  await page.waitForTimeout(100);
  const pos = await page.locator("#chat").evaluate((c) => c.scrollTop);
  // 150 deltas within about 2 seconds
  for (let i = 0; i < 150; i++) {
    f("delta", { delta: i % 10 === 9 ? "строка\n\n" : "слово " });
    await new Promise((r) => setTimeout(r, 12));
  }
  await page.waitForFunction(() => document.querySelector(".msg.assistant:last-child .md")?.textContent.includes("строка"));
  await page.waitForTimeout(200);
  assert.equal(await page.locator("#chat").evaluate((c) => c.scrollTop), pos);
  const frames = await page.evaluate(() => performance.getEntriesByName("quorel-live-frame").length);
  assert.ok(frames >= 5, "Markdown applied while streaming, " + frames + " frames");
  f("done", {});
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.close();
});

test("a reload returns the reader to their place in the conversation", async () => {
  const page = await open({ messages: longHistory().slice(0, 60) });
  await page.waitForSelector(".msgs > .msg");
  // Scrolled into the middle: the first message whose top is in view.
  await page.locator("#chat").evaluate((c) => (c.scrollTop = Math.floor((c.scrollHeight - c.clientHeight) / 2)));
  const topKey = () =>
    page.locator("#chat").evaluate((c) => {
      const top = c.getBoundingClientRect().top;
      return [...c.querySelectorAll(".msgs > .msg")].find((el) => el.getBoundingClientRect().bottom > top)?.dataset.key;
    });
  await page.waitForTimeout(100);
  const before = await topKey();
  const pos = await page.locator("#chat").evaluate((c) => c.scrollTop);
  await page.reload();
  await page.waitForSelector("body.ready");
  await page.waitForSelector(".msgs > .msg");
  await page.waitForFunction((p) => Math.abs(document.querySelector("#chat").scrollTop - p) < 2, pos);
  assert.equal(await topKey(), before);
  await page.close();
});

test("scrolling through a long history: more mounted above, the text stays put, never over 140 mounted", async () => {
  const page = await open({ messages: longHistory() });
  await page.waitForSelector(".history-divider");
  const steps = [];
  for (let k = 0; k < 200; k++) {
    const step = await page.evaluate(async () => {
      const c = document.querySelector("#chat");
      const top = c.getBoundingClientRect().top;
      const el = [...document.querySelectorAll(".msgs > .msg")].find((e) => e.getBoundingClientRect().bottom > top + 20);
      const key = el.dataset.key;
      c.scrollTop -= 250;
      const was = el.getBoundingClientRect().top;
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      const now = document.querySelector(`.msgs > .msg[data-key="${key}"]`);
      return {
        moved: now ? now.getBoundingClientRect().top - was : null,
        mounted: document.querySelectorAll(".msgs > .msg").length,
        top: c.scrollTop,
        divider: !!document.querySelector(".history-divider"),
      };
    });
    steps.push(step);
    if (step.top === 0 && !step.divider) break;
  }
  const last = steps.at(-1);
  assert.equal(last.top, 0, "reached the top");
  assert.equal(last.divider, false, "the first message is mounted at the top");
  assert.equal(await page.locator(".msgs > .msg").first().innerText(), "вопрос 0");
  assert.ok(Math.max(...steps.map((s) => s.mounted)) <= 140, "mounted " + Math.max(...steps.map((s) => s.mounted)));
  const moved = steps.filter((s) => s.moved === null || Math.abs(s.moved) > 2);
  assert.deepEqual(moved, [], "the text under the reader's eyes moved");

  // A jump to the bottom mounts the tail again.
  await page.locator("#chat").evaluate((c) => (c.scrollTop = c.scrollHeight));
  await page.waitForFunction(() => {
    const c = document.querySelector("#chat");
    const last = document.querySelector(".msgs > .msg:last-child");
    return last?.innerText.includes("ответ 149") && c.scrollTop + c.clientHeight >= c.scrollHeight - 2;
  });
  assert.ok((await mounted(page)) <= 140);
  // A jump from the pin mounts the question with the messages before it.
  // In the middle, inside a tall answer whose question has left the view: the
  // pin names it and holds it over a few frames, so the click goes where q says.
  await page.locator("#chat").evaluate((c) => (c.scrollTop = c.scrollHeight / 2));
  const q = await readInsideTallAnswer(page);
  assert.match(q, /^вопрос \d+$/);
  await page.evaluate(async (q) => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
    const pin = document.querySelector(".pin");
    for (let same = 0, k = 0; same < 3 && k < 600; k++) {
      await frame();
      same = !pin.hidden && pin.textContent === q ? same + 1 : 0;
    }
  }, q);
  await page.locator(".pin").click();
  await page.waitForFunction((q) => [...document.querySelectorAll(".msgs > .msg.user")].some((e) => e.innerText === q && Math.abs(e.getBoundingClientRect().top - document.querySelector("#chat").getBoundingClientRect().top) < 80), q);

  // While a field inside the chat has the focus the window stays as it is.
  const field = await page.evaluateHandle(() => {
    const input = document.createElement("input");
    document.querySelector(".msgs > .msg:last-child").append(input);
    input.focus();
    return input;
  });
  const keys = () => page.evaluate(() => [...document.querySelectorAll(".msgs > .msg")].map((e) => e.dataset.key).join());
  const held = await keys();
  await page.locator("#chat").evaluate((c) => (c.scrollTop = 0));
  await page.waitForTimeout(200);
  assert.equal(await keys(), held);
  await field.evaluate((i) => i.blur());
  await page.locator("#chat").evaluate((c) => (c.scrollTop = 1));
  await page.waitForFunction(() => document.querySelector(".msgs > .msg")?.innerText === "вопрос 0");
  await page.close();
});

test("a skipped step stays skipped; stop keeps queued text until send-now", async () => {
  const page = await open();
  await send(page, "шаги");
  f("tool_run", { id: "k1", tool: "bash", action: "sleep 100", status: "running" });
  await page.waitForSelector(".tool-card[data-id=k1] .stop-step");
  await page.locator(".tool-card[data-id=k1] .stop-step").click();
  const skip = await rt.waitCall("SkipStep");
  assert.deepEqual(skip.args.slice(0, 2), ["s1", "k1"]);
  f("skip_ack", { step: { id: "k1", reason: "cancelled" } });
  await page.waitForSelector(".tool-card[data-id=k1][data-status=skipped]");
  f("tool_calls", { tool_calls: [{ id: "k1", type: "function", function: { name: "bash", arguments: '{"command":"sleep 100"}' } }] });
  f("tool_run", { id: "k1", tool: "bash", action: "sleep 100", status: "done" });
  await page.waitForTimeout(150);
  assert.equal(await page.locator(".tool-card[data-id=k1]").getAttribute("data-status"), "skipped");
  assert.equal(await page.locator(".tool-card[data-id=k1] .skipnote").isVisible(), true);

  // Text queued for after the answer survives a stop until "send now".
  await page.locator("#composer-input").fill("потом это");
  await page.locator(".queue-btn").click();
  assert.match(await page.locator(".queue-strip").innerText(), /потом это/);
  const n = rt.callsOf("ChatStream").length;
  await page.locator(".stop-btn").click();
  await page.waitForSelector(".send-btn:not([hidden])");
  await page.waitForTimeout(150);
  assert.equal(rt.callsOf("ChatStream").length, n);
  await page.getByRole("button", { name: "Отправить сейчас" }).click();
  assert.equal((await rt.waitCall("ChatStream", n + 1)).args[1], "потом это");
  f("done", { content: "" });
  await page.close();
});

test("a long code block streams by its new text: a first line without end, then its lines; the finished answer is one code card", async () => {
  const page = await open();
  await send(page, "код");
  const box = () => page.evaluate(() => {
    const b = [...document.querySelectorAll(".msg.assistant .md")].at(-1)?.querySelector(".live-code");
    return b ? { text: b.textContent, pieces: [...b.children].map((p) => p.textContent.length), kept: b.__kept === true } : null;
  });
  const mark = () => page.evaluate(() => ([...document.querySelectorAll(".msg.assistant .md")].at(-1).querySelector(".live-code").__kept = true));
  const streamed = async (text, size) => {
    for (let i = 0; i < text.length; i += size) {
      f("delta", { delta: text.slice(i, i + size) });
      await new Promise((r) => setTimeout(r, 20));
    }
  };
  // A first line longer than the live tail: shown as it comes, in the same box.
  const word = "ж".repeat(20000);
  await streamed("```" + word.slice(0, 5000), 500);
  await page.waitForFunction(() => [...document.querySelectorAll(".msg.assistant .md")].at(-1)?.querySelector(".live-code")?.textContent.length === 5000);
  await mark();
  await streamed(word.slice(5000), 1000);
  await page.waitForFunction(() => [...document.querySelectorAll(".msg.assistant .md")].at(-1).querySelector(".live-code").textContent.length === 20000);
  let b = await box();
  assert.equal(b.kept, true, "the box is appended to, not drawn again");
  assert.equal(b.text, word);
  assert.ok(b.pieces.length >= 3 && b.pieces.every((n) => n <= 8192), "the line is laid out in bounded pieces: " + b.pieces);
  // The line ends: the box starts again with the code after it, and goes on by its new lines.
  const lines = Array.from({ length: 600 }, (_, i) => `const v${i} = ${i};`).join("\n");
  await streamed(" info\n" + lines.slice(0, 3000), 700);
  await page.waitForFunction(() => !/ж/.test([...document.querySelectorAll(".msg.assistant .md")].at(-1).querySelector(".live-code")?.textContent ?? "ж"));
  await mark();
  await streamed(lines.slice(3000), 1500);
  await page.waitForFunction((n) => [...document.querySelectorAll(".msg.assistant .md")].at(-1).querySelector(".live-code").textContent.includes(n), "const v599 = 599;");
  b = await box();
  assert.equal(b.kept, true);
  assert.equal(b.pieces.reduce((a, n) => a + n, 0) + b.pieces.length - 1, lines.length, "every line is shown once");
  const full = "```" + word + " info\n" + lines + "\n```";
  f("delta", { delta: "\n```" });
  f("done", { content: full });
  await page.waitForSelector(".send-btn:not([hidden])");
  const card = page.locator(".msg.assistant .md").last().locator(".code-card");
  assert.equal(await card.count(), 1);
  // Its text, not its rendering: the long label is in pieces the browser skips off screen.
  assert.equal(await card.locator(".lang").textContent(), word);
  assert.equal(await page.locator(".msg.assistant .md").last().locator(".live-code").count(), 0);
  await page.close();
});

test("a long finished answer is laid out in pieces skipped off screen, with the gaps, text, selection and search of the whole", async () => {
  const page = await open();
  await send(page, "длинный ответ");
  let text = "";
  for (let i = 0; i < 40; i++) {
    text += `## Раздел ${i}\n\nАбзац ${i} с **жирным** текстом и [ссылкой](https://example.org/${i}).\n\n- пункт ${i}\n- ещё один\n\n> цитата ${i}\n\n`;
    if (i % 10 === 5) text += "| a | b |\n|---|---|\n| 1 | 2 |\n\n```js\nconst x = " + i + ";\n```\n\n";
  }
  text += "Последний абзац МЕТКА-КОНЦА.";
  f("delta", { delta: text });
  f("done", { content: text });
  await page.waitForSelector(".send-btn:not([hidden])");
  const got = await page.evaluate(async () => {
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const md = [...document.querySelectorAll(".msg.assistant .md")].at(-1);
    const pieces = [...md.children];
    // The same blocks without pieces, in the same box.
    const whole = document.createElement("div");
    whole.className = "md";
    whole.innerHTML = pieces.map((p) => p.innerHTML).join("");
    md.after(whole);
    const selected = (el) => {
      getSelection().selectAllChildren(el);
      const s = getSelection().toString();
      getSelection().removeAllRanges();
      return s;
    };
    const found = window.find("Раздел 0", false, false, true);
    getSelection().removeAllRanges();
    // The gap where one piece meets the next, and the answer's outer edges.
    const gaps = [];
    for (const k of [1, pieces.length - 1]) {
      const a = pieces[k - 1].lastElementChild;
      const b = pieces[k].firstElementChild;
      b.scrollIntoView({ block: "center" });
      for (let n = 0; n < 20 && ![a, b].every((e) => e.checkVisibility({ contentVisibilityAuto: true })); n++) await frame();
      const i = [...md.querySelectorAll(":scope > .md-piece > *")].indexOf(b);
      const wa = whole.children[i - 1];
      const wb = whole.children[i];
      gaps.push([b.getBoundingClientRect().top - a.getBoundingClientRect().bottom, wb.getBoundingClientRect().top - wa.getBoundingClientRect().bottom, b.tagName]);
    }
    const edges = (el, first, last) => [first.getBoundingClientRect().top - el.getBoundingClientRect().top, el.getBoundingClientRect().bottom - last.getBoundingClientRect().bottom];
    const blocks = md.querySelectorAll(":scope > .md-piece > *");
    const out = {
      pieces: pieces.length,
      kinds: [...new Set(pieces.map((p) => `${p.className} ${getComputedStyle(p).contentVisibility}`))],
      blocks: blocks.length,
      wholeBlocks: whole.children.length,
      text: md.textContent === whole.textContent,
      selected: selected(md) === selected(whole),
      found,
      gaps,
      edges: [edges(md, blocks[0], blocks[blocks.length - 1]), edges(whole, whole.firstElementChild, whole.lastElementChild)],
    };
    whole.remove();
    return out;
  });
  assert.ok(got.pieces >= 5, `${got.pieces} pieces`);
  assert.deepEqual(got.kinds, ["md-piece auto"]);
  assert.equal(got.blocks, got.wholeBlocks);
  assert.equal(got.text, true, "the text is the same");
  assert.equal(got.selected, true, "selecting the answer gives the same text");
  assert.equal(got.found, true, "text in a piece off screen is found in the page");
  for (const [inPieces, whole, tag] of got.gaps) assert.ok(Math.abs(inPieces - whole) < 0.5, `the gap before a ${tag} at a piece's edge: ${inPieces} against ${whole}`);
  assert.deepEqual(got.edges[0].map(Math.round), got.edges[1].map(Math.round), "no outer margin at the answer's first and last block");
  await page.close();
});

test("diagram blocks are drawn by the bundled library, hostile labels stay inert", async () => {
  const page = await open();
  await send(page, "нарисуй");
  const text = "Схема:\n\n```mermaid\ngraph TD\nA[Старт] --> B[\"<img src=x onerror=window.__pwned=1>\"]\nB --> C{Готово?}\n```\n";
  f("delta", { delta: text });
  f("done", { content: text });
  await page.waitForSelector(".msg.assistant .diagram svg", { timeout: 20000 });
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator(".diagram [onerror], .diagram script").count(), 0);
  assert.match(await page.locator(".diagram").evaluate((d) => d.textContent), /Старт/);
  await page.screenshot({ path: join(artifactsDir(), "diagram.png") });
  await page.close();
});

test("a lost event stream during a turn: the replay replaces the text, or the turn closes after 4 s", async () => {
  const page = await open();
  await send(page, "длинный ответ");
  f("delta", { delta: "Первая часть. " });
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Первая часть"));
  const resumes = rt.callsOf("ResumeTurn").length;
  rt.on("ResumeTurn", (sid) => {
    setTimeout(() => {
      rt.chat({ type: "pickup", session_id: sid });
      rt.chat({ type: "delta", session_id: sid, delta: "Первая часть. " });
      rt.chat({ type: "delta", session_id: sid, delta: "Вторая часть." });
    }, 20);
    return 2;
  });
  rt.dropEvents();
  await rt.waitCall("ResumeTurn", resumes + 1);
  await page.waitForFunction(() => document.querySelector(".msg.assistant .md")?.textContent.includes("Вторая часть"));
  assert.equal(await answerText(page), "Первая часть. Вторая часть.");
  f("done", { content: "Первая часть. Вторая часть." });
  await page.waitForSelector(".send-btn:not([hidden])");

  // Nothing to pick up: the answer closes as stopped and the composer is free again.
  rt.on("ResumeTurn", 0);
  await send(page, "ещё раз");
  f("delta", { delta: "Начало" });
  await page.waitForFunction(() => [...document.querySelectorAll(".msg.assistant .md")].at(-1)?.textContent.includes("Начало"));
  const reads = rt.callsOf("GetSession").length;
  rt.dropEvents();
  await page.waitForSelector(".send-btn:not([hidden])", { timeout: 15000 });
  // the session is read again from the store
  await rt.waitCall("GetSession", reads + 1);
  await page.close();
});

test("the streaming answer is drawn in its own place: a tool's Markdown output above it stays as it came", async () => {
  const page = await open();
  await send(page, "сводка по двум файлам");
  for (const [id, path, out] of [["o1", "a.md", "## Первый файл\n\n- пункт один"], ["o2", "b.md", "**Второй файл** готов"]]) {
    f("tool_run", { id, tool: "read", action: path, status: "running" });
    f("tool_output", { tool_call_id: id, name: "read", output: out });
    f("tool_run", { id, tool: "read", action: path, status: "done" });
  }
  await page.waitForSelector(".tool-output[data-for=o2] .md strong");
  for (const piece of ["Оба ", "файла ", "**прочитаны**."]) f("delta", { delta: piece });
  await page.waitForFunction(() => [...document.querySelectorAll(".msg.assistant strong")].some((b) => b.textContent === "прочитаны"));
  const shown = await page.evaluate(() => ({
    first: document.querySelector(".tool-output[data-for=o1] .md")?.textContent,
    second: document.querySelector(".tool-output[data-for=o2] .md")?.textContent,
    // The answer comes after the work block, never inside it or between the cards.
    inWork: [...document.querySelectorAll(".msg.assistant .work strong")].some((b) => b.textContent === "прочитаны"),
  }));
  assert.deepEqual(shown, { first: "Первый файл\nпункт один", second: "Второй файл готов", inWork: false });
  f("done", { content: "Оба файла **прочитаны**." });
  await page.waitForSelector(".send-btn:not([hidden])");
  assert.equal(await page.locator(".tool-output[data-for=o1] .md h2").innerText(), "Первый файл");
  assert.equal(await answerText(page), "Оба файла прочитаны.");
  await page.close();
});

test("a turn whose tool calls were all refused or failed ends with that mark, not with done", async () => {
  const cases = [
    { receipts: ["skipped"], state: "refused", text: "отклонено" },
    { receipts: ["error"], state: "failed", text: "ошибка" },
    { receipts: ["error", "skipped"], state: "failed", text: "ошибка" },
    { receipts: ["error", null], state: "done", text: "сделано" },
  ];
  for (const c of cases) {
    const page = await open();
    await send(page, "удали временные файлы");
    c.receipts.forEach((r, i) => {
      const id = "r" + i;
      f("tool_run", { id, tool: "bash", action: "rm -rf tmp" + i, status: "running" });
      if (r) f("tool_receipt", { tool_receipt: { id, status: r } });
      f("tool_run", { id, tool: "bash", action: "rm -rf tmp" + i, status: "done" });
    });
    f("delta", { delta: "Не получилось." });
    f("done", { content: "Не получилось." });
    await page.waitForSelector(".send-btn:not([hidden])");
    const work = page.locator(".msg.assistant .work").last();
    assert.equal(await work.getAttribute("data-state"), c.state, c.receipts.join(","));
    assert.equal(await work.locator(".work-status").innerText(), c.text, c.receipts.join(","));
    // The check mark is the sign of a done turn only.
    assert.equal(await work.locator('.work-status path[d="M5 12l5 5L20 7"]').count(), c.state === "done" ? 1 : 0, c.receipts.join(","));
    await page.close();
  }
});

test("the current session's row follows the header: the name the store gave it and its message count", async () => {
  let name = "Отчёт за квартал";
  rt.on("ListSessions", () => [{ id: "s1", name, message_count: stored.length }]);
  rt.on("GetSession", (id) => ({ id, name, messages: stored }));
  try {
    const page = await open();
    await page.locator(".rail .rail-btn").first().click();
    const row = page.locator('.session-row[data-id="s1"]');
    await row.waitFor();
    assert.equal(await row.locator(".row-name").textContent(), "Отчёт за квартал");
    await send(page, "продажи за март");
    name = "Продажи за март";
    stored = [{ role: "user", content: "продажи за март" }, { role: "assistant", content: "Итог." }];
    f("delta", { delta: "Итог." });
    f("done", { content: "Итог." });
    await page.waitForFunction(() => document.querySelector(".name-strip .name")?.textContent === "Продажи за март");
    await page.waitForFunction(() => document.querySelector('.session-row[data-id="s1"] .row-name')?.textContent === "Продажи за март");
    await page.waitForFunction(() => /сообщ\. 2$/.test(document.querySelector('.session-row[data-id="s1"] .row-meta')?.textContent ?? ""));
    await page.close();
  } finally {
    rt.on("ListSessions", [{ id: "s1", name: "Отчёт за квартал" }]);
    rt.on("GetSession", (id) => ({ id, name: "Отчёт за квартал", messages: stored }));
  }
});
