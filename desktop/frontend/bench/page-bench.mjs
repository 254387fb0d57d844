// Benchmarks of the page, each figure next to a baseline measured in the same run.
//   node bench/page-bench.mjs            (builds into a temporary folder first)
//   BENCH_BEFORE=<git ref>               also builds the page of that commit and
//                                        measures the renderer and the live view
//                                        of both, side by side
//   BENCH_ONLY=node,hostile,start,live   runs only these sections
//   BENCH_VERBOSE=1                      every hostile text on its own row in Node
//                                        too (Chromium's rows are always shown)
//   BENCH_TRACE=<folder>                 keeps the Chromium trace of each live
//                                        stream there (JSON, for DevTools)
import { build } from "esbuild";
import { mkdtempSync, mkdirSync, symlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { execFileSync, execSync } from "node:child_process";
import { startFakeRuntime, defaultHandlers } from "../test/support/fake-runtime.mjs";
import { launch } from "../test/support/browser.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, "..");
const work = mkdtempSync(join(tmpdir(), "quorel-page-bench-"));
const only = process.env.BENCH_ONLY ? new Set(process.env.BENCH_ONLY.split(",")) : null;
const runs = (section) => !only || only.has(section);

/** The page's sources of a commit, next to this tree's node_modules. */
function checkout(ref) {
  const top = execFileSync("git", ["-C", root, "rev-parse", "--show-toplevel"], { encoding: "utf8" }).trim();
  const prefix = execFileSync("git", ["-C", root, "rev-parse", "--show-prefix"], { encoding: "utf8" }).trim().replace(/\/$/, "");
  const dir = join(work, "before");
  mkdirSync(dir);
  execSync(`git -C ${JSON.stringify(top)} archive ${JSON.stringify(ref)} ${JSON.stringify(prefix)} | tar -x -C ${JSON.stringify(dir)}`);
  const at = join(dir, prefix);
  symlinkSync(join(root, "node_modules"), join(at, "node_modules"));
  return at;
}

// Each variant: the built page, the renderer for Node and the page's rendering path for a plain page.
const variants = [{ name: "after", root }];
if (process.env.BENCH_BEFORE) variants.push({ name: "before", root: checkout(process.env.BENCH_BEFORE) });
for (const v of variants) {
  const out = join(work, v.name);
  v.dist = join(out, "dist");
  execFileSync(process.execPath, [join(v.root, "build.mjs"), "--out", v.dist], { stdio: "inherit", cwd: v.root });
  const entry = join(out, "md-entry.ts");
  writeFileSync(entry, `export { mdToHtml, escHtml } from ${JSON.stringify(join(v.root, "src/md/markdown.ts"))};`);
  await build({ entryPoints: [entry], outfile: join(out, "md.mjs"), bundle: true, platform: "node", format: "esm", logLevel: "warning" });
  v.md = await import(join(out, "md.mjs"));
  const pageEntry = join(out, "page-entry.ts");
  writeFileSync(pageEntry, `export { renderMarkdown } from ${JSON.stringify(join(v.root, "src/chat/sanitize.ts"))}; export { mdToHtml } from ${JSON.stringify(join(v.root, "src/md/markdown.ts"))};`);
  v.pageMd = join(out, "page-md.js");
  await build({ entryPoints: [pageEntry], outfile: v.pageMd, bundle: true, platform: "browser", format: "iife", globalName: "pageMd", logLevel: "warning" });
}
const [now] = variants;
const { mdToHtml, escHtml } = now.md;
const dist = now.dist;
/** "after (before)" when a before variant is measured. */
const pair = (fmt, a, b) => (b === undefined ? fmt(a) : `${fmt(a)} (before ${fmt(b)})`);

const chunk = `## Отчёт о работе №{n}

Проверил модуль **оплаты** и нашёл три проблемы.Шаг 1: прочитал \`payment.go\`.

- Первая: таймаут не *ограничен*;
- Вторая: ошибка [теряется](https://example.org/docs);
- Третья: ~~нет~~ ==есть== повтор.

| файл | строк | статус |
|---|---|---|
| payment.go | 412 | правка |
| retry.go | 88 | ок |

\`\`\`go
func Pay(ctx context.Context, id string) error {
	return retry(ctx, 3, func() error { return charge(id) })
}
\`\`\`

> Итог: после правки тесты проходят.

`;
function textOf(bytes) {
  let s = "";
  for (let n = 1; Buffer.byteLength(s) < bytes; n++) s += chunk.replace("{n}", n);
  return s;
}
function time(fn, minMs = 400) {
  fn();
  let runs = 0;
  const t0 = performance.now();
  while (performance.now() - t0 < minMs) {
    fn();
    runs++;
  }
  return (performance.now() - t0) / runs;
}
const results = [];

// Hostile texts of 1 MB: every renderer pass must stay linear.
const MB = 1 << 20;
const fill = (unit) => unit.repeat(Math.ceil(MB / unit.length)).slice(0, MB);
const hostile = {
  "<a ": fill("<a "),
  "<a>": fill("<a>"),
  "<script>": fill("<script>x"),
  "<!--": fill("<!--"),
  "backquotes": fill("`"),
  "``` x": fill("``` x "),
  "```a / b```c lines": fill("```a\nb```c\n"),
  "**a ": fill("**a "),
  "~~a ": fill("~~a "),
  "_a ": fill("_a "),
  "[ and ![": fill("[a](![b"),
  "[a](u \"": fill('[a](u "'),
  "blanks before Шаг": fill("a" + " ".repeat(5000) + "Шаг x"),
  "line breaks": fill("\n"),
  "list stars": fill("\n* "),
  "> > >": fill("> "),
  "footnotes": fill("[^a]: x\n[^a] "),
  "handlers": fill('<a onx="<a onx="'),
  "mixed markers": fill("<a **[`_~~![<!--"),
  "tiny fences between blank lines": fill("\n\n\nx\n\n```\n\n\n```\n"),
  "step marks around fences and code": fill("a.Б ```x.Б``` `c.Б` Шаг 1"),
  "href= before blanks": "<a href=" + " ".repeat(MB - 9) + "x",
  "footnote references without end": "[^a]: x\n\n" + fill("[^a").slice(9),
  "backslashes": fill("\\"),
  "inline code": fill("`a"),
  "one rule-like line": fill("- ").slice(1) + "x",
  "< alone": fill("<"),
  "<span> without end": fill("<span>x"),
  "<br without >": fill("<br "),
  "<svg without >": fill("<svg "),
};

if (runs("node")) {
  for (const kb of [20, 100, 500]) {
    const text = textOf(kb * 1024);
    const md = variants.map((v) => time(() => v.md.mdToHtml(text)));
    const base = time(() => escHtml(text));
    results.push({ bench: `mdToHtml ${kb} KB`, ms: pair((x) => x.toFixed(2), ...md), baseline: `escHtml ${base.toFixed(3)} ms`, ratio: (md[0] / base).toFixed(1) });
  }
  const base = time(() => escHtml(hostile["<a "]), 200);
  const worst = variants.map(() => ({ name: "", ms: 0 }));
  const rows = [];
  for (const [name, text] of Object.entries(hostile)) {
    const row = { text: name };
    variants.forEach((v, i) => {
      const ms = time(() => v.md.mdToHtml(text), 200);
      row[v.name] = ms.toFixed(1);
      if (ms > worst[i].ms) worst[i] = { name, ms };
    });
    rows.push(row);
  }
  results.push({ bench: `mdToHtml, worst of ${Object.keys(hostile).length} hostile 1 MB texts (Node)`, ms: pair((w) => w.ms.toFixed(1), ...worst), baseline: `escHtml 1 MB ${base.toFixed(2)} ms; worst: ${worst.map((w) => w.name).join(" / ")}`, ratio: (worst[0].ms / base).toFixed(1) });
  if (process.env.BENCH_VERBOSE) console.table(rows);
}

// --- the page in Chromium -----------------------------------------------------
const ctx = await launch();

// The hostile texts in Chromium, the whole drawing of each: renderer and
// sanitiser, insertion into an answer's box under the page's stylesheet, the
// layout forced by reading its height, and the next frame's own work (its
// style, layout and paint, from the animation frame to the first task after
// it; the wait for that frame is not counted).
const HOSTILE_GOAL_MS = 200;
if (runs("hostile")) {
  const pages = [];
  for (const v of variants) {
    const page = await ctx.newPage();
    await page.goto("about:blank");
    await page.addStyleTag({ path: join(v.dist, "app.css") });
    await page.addScriptTag({ path: v.pageMd });
    await page.evaluate(() => {
      const chat = document.createElement("div");
      Object.assign(chat.style, { height: "100%", overflow: "auto" });
      chat.innerHTML = '<div class="msgs"><div class="msg user"><div class="bubble">вопрос</div></div></div>';
      document.body.append(chat);
    });
    pages.push(page);
  }
  // The median of three runs (texts this long are never served from the page's cache).
  const measure = (page, text) =>
    page.evaluate(async (t) => {
      const list = document.querySelector(".msgs");
      const nextFrame = () =>
        new Promise((done) =>
          requestAnimationFrame(() => {
            const f0 = performance.now();
            const ch = new MessageChannel();
            ch.port1.onmessage = () => done(performance.now() - f0);
            ch.port2.postMessage(0);
          }),
        );
      const runs = [];
      for (let i = 0; i < 3; i++) {
        await nextFrame();
        const msg = document.createElement("div");
        msg.className = "msg assistant";
        const body = document.createElement("div");
        body.className = "body";
        const md = document.createElement("div");
        md.className = "md";
        body.append(md);
        msg.append(body);
        list.append(msg);
        const t0 = performance.now();
        const html = window.pageMd.renderMarkdown(t);
        const t1 = performance.now();
        md.innerHTML = html;
        void md.offsetHeight;
        const t2 = performance.now();
        const frame = await nextFrame();
        msg.remove();
        runs.push({ render: t1 - t0, layout: t2 - t1, frame, total: t2 - t0 + frame });
      }
      const mid = (k) => runs.map((r) => r[k]).sort((a, b) => a - b)[1];
      return { render: mid("render"), layout: mid("layout"), frame: mid("frame"), total: mid("total") };
    }, text);
  // Rows of each variant, the variants taking turns text by text.
  const rows = variants.map(() => []);
  for (const [name, text] of Object.entries(hostile)) for (let i = 0; i < pages.length; i++) rows[i].push({ name, ...(await measure(pages[i], text)) });
  for (const p of pages) await p.close();
  for (const r of rows) r.sort((a, b) => b.total - a.total);
  const [w, wb] = rows.map((r) => r[0]);
  const missed = rows[0].filter((r) => r.total > HOSTILE_GOAL_MS);
  results.push({
    bench: `1 MB hostile text drawn in Chromium: renderer + sanitiser + insertion + layout + next frame (worst of ${rows[0].length}, median of 3 runs)`,
    ms: pair((x) => x.total.toFixed(1), w, wb),
    baseline: `${w.name}${wb ? " / before: " + wb.name : ""}; of it renderer + sanitiser ${pair((x) => x.render.toFixed(1), w, wb)} ms; goal ${HOSTILE_GOAL_MS} ms: ${missed.length ? "NOT met by " + missed.map((r) => r.name).join(", ") : "met by all"}`,
    ratio: "-",
  });
  const byName = (i, n) => rows[i]?.find((r) => r.name === n);
  const f = (k) => (x) => x[k].toFixed(1);
  console.log(`Each hostile 1 MB text in Chromium (ms, median of 3 runs; goal: whole drawing ≤ ${HOSTILE_GOAL_MS} ms)`);
  console.table(
    rows[0].map((r) => ({
      text: r.name,
      "renderer+sanitiser": pair(f("render"), r, byName(1, r.name)),
      "insertion+layout": pair(f("layout"), r, byName(1, r.name)),
      "next frame": pair(f("frame"), r, byName(1, r.name)),
      whole: pair(f("total"), r, byName(1, r.name)),
      goal: r.total <= HOSTILE_GOAL_MS ? "met" : "NOT met",
    })),
  );
}

async function cold(url) {
  const page = await ctx.newPage();
  await page.route("**/*", (r) => r.continue({ headers: { ...r.request().headers(), "cache-control": "no-cache" } }));
  await page.goto(url);
  return page;
}
const med = (a) => [...a].sort((x, y) => x - y)[Math.floor(a.length / 2)];
const q = (a, p) => (a.length ? [...a].sort((x, y) => x - y)[Math.min(a.length - 1, Math.floor(a.length * p))] : 0);
const TASK_GOAL_MS = 16;

/**
 * The length (ms) of every task the page's renderer ran on its main thread
 * while `during` ran, from a Chromium trace.
 */
async function mainThreadTasks(page, during, keep) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on("Tracing.dataCollected", (e) => events.push(...e.value));
  const complete = new Promise((r) => cdp.once("Tracing.tracingComplete", r));
  await cdp.send("Tracing.start", { categories: "toplevel,devtools.timeline,disabled-by-default-devtools.timeline", transferMode: "ReportEvents" });
  await during();
  await cdp.send("Tracing.end");
  await complete;
  await cdp.detach();
  if (keep && process.env.BENCH_TRACE) {
    mkdirSync(process.env.BENCH_TRACE, { recursive: true });
    writeFileSync(join(process.env.BENCH_TRACE, keep.replace(/[^\p{L}\p{N}]+/gu, "-") + ".json"), JSON.stringify({ traceEvents: events }));
  }
  const mains = new Set(events.filter((e) => e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain").map((e) => `${e.pid}:${e.tid}`));
  // Older builds name the task event by its runner.
  const taskName = events.some((e) => e.name === "RunTask") ? "RunTask" : "ThreadControllerImpl::RunTask";
  const byThread = new Map();
  for (const e of events) {
    if (e.ph !== "X" || e.name !== taskName) continue;
    const key = `${e.pid}:${e.tid}`;
    if (!mains.has(key)) continue;
    if (!byThread.has(key)) byThread.set(key, []);
    byThread.get(key).push(e.dur / 1000);
  }
  // The streaming page's renderer is the busy one.
  const sum = (a) => a.reduce((x, y) => x + y, 0);
  let tasks = [];
  let thread = "";
  for (const [k, t] of byThread) if (sum(t) > sum(tasks)) [tasks, thread] = [t, k];
  if (!tasks.length) throw new Error("the trace holds no task of a renderer's main thread");
  // What the long tasks spent their time in: the longest three steps inside each.
  const own = events.filter((e) => e.ph === "X" && `${e.pid}:${e.tid}` === thread);
  const wrappers = new Set([taskName, "RunTask", "ThreadControllerImpl::RunTask", "ThreadPool_RunTask"]);
  const inside = new Map();
  for (const t of own.filter((e) => e.name === taskName && e.dur / 1000 > TASK_GOAL_MS)) {
    const steps = own.filter((e) => !wrappers.has(e.name) && e.ts >= t.ts && e.ts + e.dur <= t.ts + t.dur).sort((x, y) => y.dur - x.dur);
    for (const e of steps.slice(0, 3)) inside.set(e.name, (inside.get(e.name) ?? 0) + 1);
  }
  tasks.longSteps = [...inside].sort((x, y) => y[1] - x[1]).slice(0, 6).map(([n, c]) => `${n}×${c}`).join(", ");
  return tasks;
}

if (runs("start")) {
  const thousand = [];
  for (let i = 0; i < 500; i++) thousand.push({ role: "user", content: "Вопрос " + i }, { role: "assistant", content: chunk.replace("{n}", i) });
  const rt = await startFakeRuntime({ dist, handlers: defaultHandlers({ ListSessions: [{ id: "big", name: "Большая" }], GetSession: (id) => ({ id, messages: thousand }), ChatStream: null }) });
  const starts = [];
  const baseLoads = [];
  let jsBeforePaint = 0;
  let jsTotal = 0;
  const sessionShown = [];
  const sessionRender = [];
  const sessionWarm = [];
  for (let i = 0; i < 5; i++) {
    const page = await cold(rt.url("main"));
    await page.waitForSelector("body.ready");
    await page.waitForFunction(() => performance.getEntriesByName("quorel-session-shown").length > 0, null, { timeout: 20000 });
    const m = await page.evaluate(() => {
      const paint = performance.getEntriesByName("first-paint")[0]?.startTime ?? performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? Infinity;
      const scripts = performance.getEntriesByType("resource").filter((r) => r.initiatorType === "script" || r.name.endsWith(".js"));
      return {
        interactive: performance.getEntriesByName("quorel-interactive")[0].startTime,
        before: scripts.filter((r) => r.startTime < paint).reduce((a, r) => a + (r.encodedBodySize || r.transferSize), 0),
        total: scripts.reduce((a, r) => a + (r.encodedBodySize || r.transferSize), 0),
        session: performance.getEntriesByName("quorel-session-shown")[0].duration,
        render: performance.getEntriesByName("quorel-session-render")[0].duration,
      };
    });
    // The same session opened again in the warm page: the list drawing alone.
    for (let k = 0; k < 2; k++) await page.evaluate(() => window.quorel.chat.openSession("big"));
    m.warm = await page.evaluate(() => performance.getEntriesByName("quorel-session-render").at(-1).duration);
    starts.push(m.interactive);
    jsBeforePaint = m.before;
    jsTotal = m.total;
    sessionShown.push(m.session);
    sessionRender.push(m.render);
    sessionWarm.push(m.warm);
    await page.close();
    const bp = await cold(rt.origin() + "/diag-capture.js");
    baseLoads.push(await bp.evaluate(() => performance.getEntriesByType("navigation")[0].responseEnd));
    await bp.close();
  }
  results.push({ bench: "main window to interactive (cold, median of 5)", ms: med(starts).toFixed(1), baseline: `small static file ${med(baseLoads).toFixed(1)} ms`, ratio: (med(starts) / med(baseLoads)).toFixed(1) });
  results.push({ bench: "1,000-message session: drawing the list, warm page", ms: med(sessionWarm).toFixed(1), baseline: `first in a cold page ${med(sessionRender).toFixed(1)} ms; open incl. reading ${med(sessionShown).toFixed(1)} ms`, ratio: "-" });
  results.push({ bench: "JS before first paint", ms: "-", baseline: `${(jsBeforePaint / 1024).toFixed(1)} KiB of ${(jsTotal / 1024).toFixed(1)} KiB loaded`, ratio: "-" });
  await rt.close();
}

// The live view. First an answer at 50 deltas per second for 10 seconds, then
// 100 KB answers streamed in 16-byte tokens, 16 tokens every 16 ms: an
// ordinary answer, one long code block, and one paragraph without a break.
// The variants take turns stream by stream, each in a page of its own.
const streams = {
  "answer": textOf(100 * 1024),
  "one code block": "Код:\n\n```ts\n" + Array.from({ length: 4000 }, (_, i) => `const v${i} = f(${i}); // строка ${i}`).join("\n").slice(0, 100 * 1024),
  "no blank line": Array.from({ length: 20000 }, (_, i) => (i % 7 ? "слово **жирно** " : "строка\n")).join("").slice(0, 100 * 1024),
  "a fence's first line without an end": "```" + "ж".repeat(100 * 1024),
  "hostile <a ": "<a ".repeat(35000).slice(0, 100 * 1024),
};
if (runs("live")) {
  const lanes = [];
  for (const v of variants) {
    const rt = await startFakeRuntime({ dist: v.dist, handlers: defaultHandlers({ ListSessions: [{ id: "big", name: "Большая" }], GetSession: (id) => ({ id, messages: [] }), ChatStream: null }) });
    const page = await cold(rt.url("main"));
    await page.waitForSelector("body.ready");
    await rt.waitConnected();
    lanes.push({ v, rt, page, turn: 0 });
  }
  const ask = async (lane, text) => {
    lane.turn++;
    await lane.page.locator("#composer-input").fill(text);
    await lane.page.locator("#composer-input").press("Enter");
    await lane.rt.waitCall("ChatStream", lane.turn, 20000);
  };
  const finish = async (lane) => {
    lane.rt.chat({ type: "done", session_id: "big" });
    await lane.page.waitForSelector(".send-btn:not([hidden])");
  };

  const slow = [];
  for (const lane of lanes) {
    const { rt, page } = lane;
    await ask(lane, "поток");
    await page.evaluate(() => {
      window.__long = [];
      new PerformanceObserver((l) => window.__long.push(...l.getEntries().map((e) => e.duration))).observe({ type: "longtask" });
    });
    const piece = chunk.replace("{n}", "x").slice(0, 60);
    for (let i = 0; i < 500; i++) {
      rt.chat({ type: "delta", session_id: "big", delta: piece });
      await new Promise((r) => setTimeout(r, 20));
    }
    await finish(lane);
    await page.waitForTimeout(300);
    slow.push(
      await page.evaluate(() => {
        const f = performance.getEntriesByName("quorel-live-frame").map((e) => e.duration);
        const md = performance.getEntriesByName("quorel-live-markdown").map((e) => e.duration);
        return { frames: f.length, max: Math.max(...f), p95: f.sort((a, b) => a - b)[Math.floor(f.length * 0.95)], long: window.__long.length, mdMax: Math.max(...md), mdP95: md.sort((a, b) => a - b)[Math.floor(md.length * 0.95)] };
      }),
    );
  }
  const [live, liveB] = slow;
  results.push({
    bench: "live frames, 500 deltas at 50/s (answer grows to 30 KB)",
    ms: pair((l) => `max ${l.max.toFixed(1)}, p95 ${l.p95.toFixed(1)}`, live, liveB),
    baseline: `${pair((l) => `${l.frames} frames, ${l.long} long tasks`, live, liveB)}; Markdown+sanitiser ${pair((l) => `max ${l.mdMax.toFixed(1)}, p95 ${l.mdP95.toFixed(1)}`, live, liveB)}`,
    ratio: "-",
  });

  // "Never blocks a frame": frame gaps in headless Chromium are 66-150 ms even
  // for a page that does nothing, so what is measured is the longest stretch
  // of work on the page's main thread, each task of its renderer's main
  // thread from a trace of the whole stream (the frames' style, layout and
  // paint included).
  for (const [name, text] of Object.entries(streams)) {
    const got = [];
    for (const lane of lanes) {
      const { rt, page } = lane;
      await ask(lane, "поток " + name);
      await page.evaluate(() => performance.clearMeasures("quorel-live-frame"));
      const tasks = await mainThreadTasks(page, async () => {
        for (let i = 0; i < text.length; i += 16 * 16) {
          for (let k = i; k < Math.min(text.length, i + 256); k += 16) rt.chat({ type: "delta", session_id: "big", delta: text.slice(k, k + 16) });
          await new Promise((r) => setTimeout(r, 16));
        }
        await page.waitForTimeout(200);
      }, `${lane.v.name}-${name}`);
      const frames = await page.evaluate(() => performance.getEntriesByName("quorel-live-frame").map((e) => e.duration));
      const busy = tasks.filter((d) => d >= 1);
      got.push({ n: frames.length, p99: q(frames, 0.99), max: Math.max(...frames), taskMax: Math.max(...tasks), taskP99: q(busy, 0.99), over: tasks.filter((d) => d > TASK_GOAL_MS).length, busy: busy.length, steps: tasks.longSteps });
      await finish(lane);
    }
    const [f, fb] = got;
    results.push({
      bench: `live, 100 KB in 16-byte tokens: ${name}; longest main-thread task (goal ${TASK_GOAL_MS} ms)`,
      ms: pair((x) => `max ${x.taskMax.toFixed(1)}, p99 ${x.taskP99.toFixed(1)}`, f, fb),
      baseline: pair((x) => `${x.over} tasks over ${TASK_GOAL_MS} ms${x.steps ? " (in them: " + x.steps + ")" : ""} of ${x.busy} of 1 ms or more; live frames: ${x.n}, p99 ${x.p99.toFixed(1)}, max ${x.max.toFixed(1)} ms; goal ${x.taskMax <= TASK_GOAL_MS ? "met" : x.taskP99 <= TASK_GOAL_MS ? "met at p99" : "NOT met"}`, f, fb),
      ratio: "-",
    });
  }
  // A page left open keeps its event socket, and the fake program's server would wait for it.
  for (const lane of lanes) {
    await lane.page.close();
    await lane.rt.close();
  }
}
await ctx.close();
console.table(results);
// The esbuild service would keep the process alive.
process.exit(0);
