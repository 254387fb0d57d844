// The whole program, measured from outside: the release build started in
// browser mode against the scripted model service of the desktop tests on
// 127.0.0.1, driven through its own bridge (the calls and the event socket
// the page uses), running 50-step tool turns (read and list_directory in
// turn, then an answer), each turn in a new session.
//
// Reported, per turn and in sum:
//   - the snapshot wait: the gap from the turn's first request to its second,
//     which holds the workspace snapshot taken before the turn's first tool;
//   - time per step: the gap between two requests reaching the model service
//     (the model answers at once, so this is the program's own time per step),
//     over the steps after the first tool; "paced" over all of them, with the
//     provider's request pacing (5 requests a second after a burst of 10,
//     which stays on: it protects the user's account); "unpaced" over those
//     inside the burst, which pacing does not delay (each turn starts after
//     the burst has filled again);
//   - the core's RSS, PSS, private memory, open descriptors and threads after
//     each turn, its peak RSS, and their growth from the first turn to the last;
//   - its RSS before and after the preview of a 10 MB DOCX and after a
//     one-word save of a 20,000-paragraph document, at once and 2 s later
//     (goal: back within 5 MB of where it was);
//   - the same preview from the page in Chromium, through the page's own
//     bridge code, right after another and after a pause in which the
//     program gives its memory back (goal: 1.5x).
//
// Usage (after `make build PRESET=release` and scripts/install-deps.sh):
//   scripts/run-bench.py node bench/program_bench.mjs [--turns N] [--binary PATH]
import { execFileSync } from "node:child_process";
import { existsSync, readFileSync, readdirSync, readlinkSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { performance } from "node:perf_hooks";
import { fileURLToPath } from "node:url";
import { createRequire } from "node:module";

const here = fileURLToPath(new URL(".", import.meta.url));
const root = resolve(here, "..");
const e2e = join(root, "desktop/frontend/test/e2e");
const { startFakeModel, tool } = await import(join(e2e, "fake-model.mjs"));
const { startProgram } = await import(join(e2e, "program.mjs"));
const WebSocket = createRequire(join(root, "desktop/frontend/package.json"))("ws");
const { launch, newPage } = await import(join(root, "desktop/frontend/test/support/browser.mjs"));

const STEPS = 50;
const BURST = 10; // the provider's burst; requests beyond it are paced at 5/s
const REFILL_MS = 2500; // time for the burst to fill again between turns

function arg(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
const turns = Number(arg("--turns", "10"));
process.env.QUOREL_BINARY = resolve(arg("--binary", process.env.QUOREL_BINARY || join(root, "build/release/desktop/quorel")));

// The program's process: the one running the binary in the workspace folder.
function findPid(binary, workspace) {
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/cwd`) === workspace && readlinkSync(`/proc/${name}/exe`) === binary) return Number(name);
    } catch {
      /* gone, or not ours */
    }
  }
  throw new Error("the program's process was not found");
}

function usage(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (key) => Number((status.match(new RegExp(`^${key}:\\s+(\\d+)`, "m")) || [0, 0])[1]);
  const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const pss = Number((rollup.match(/^Pss:\s+(\d+)/m) || [0, 0])[1]);
  return {
    rss: kb("VmRSS") / 1024,
    peak: kb("VmHWM") / 1024,
    anon: kb("RssAnon") / 1024,
    pss: pss / 1024,
    threads: kb("Threads"),
    fds: readdirSync(`/proc/${pid}/fd`).length,
  };
}

const model = await startFakeModel();
// Each request's arrival time, as the model service saw it.
const push = model.requests.push;
model.requests.push = function (record) {
  record.at = performance.now();
  return push.call(this, record);
};

const program = await startProgram({ env: { DEEPSEEK_BASE_URL: model.baseUrl, DEEPSEEK_API_KEY: "bench-key" } });
const url = new URL(program.url);
const token = new URLSearchParams(url.hash.slice(1)).get("token");
const base = `http://${url.host}`;
writeFileSync(join(program.workspace, "small.txt"), "a small file\nof two lines\n");
const pid = findPid(process.env.QUOREL_BINARY, program.workspace);

async function call(op, args) {
  const res = await fetch(`${base}/__quorel/call/${op}`, {
    method: "POST",
    headers: { "X-Quorel-Token": token, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const answer = await res.json();
  if (!answer.ok) throw new Error(`${op}: ${answer.error}`);
  return answer.result;
}

// A call with a file as its body, as the page sends one.
async function callBytes(op, args, bytes) {
  const res = await fetch(`${base}/__quorel/call/${op}`, {
    method: "POST",
    headers: { "X-Quorel-Token": token, "Content-Type": "application/octet-stream", "X-Quorel-Args": encodeURIComponent(JSON.stringify(args)) },
    body: bytes,
  });
  const answer = await res.json();
  if (!answer.ok) throw new Error(`${op}: ${answer.error}`);
  return answer.result;
}

// A document written by python-docx, once (kept in the temporary folder):
// `args` for python, the path added last.
function document(name, args) {
  const path = join(tmpdir(), name);
  if (!existsSync(path)) execFileSync("/usr/bin/python3", [...args, path], { stdio: "inherit" });
  return readFileSync(path);
}

// The core's RSS after `step`, at once and 2 s later.
async function rssAfter(step) {
  await step();
  const now = usage(pid).rss;
  await new Promise((r) => setTimeout(r, 2000));
  return { now, later: usage(pid).rss };
}

const socket = new WebSocket(`ws://${url.host}/__quorel/events?window=main`, ["quorel", `token.${token}`]);
await new Promise((ok, fail) => {
  socket.once("open", ok);
  socket.once("error", fail);
});
const waiting = new Map(); // session id -> {resolve, reject}
socket.on("message", (raw) => {
  let m;
  try {
    m = JSON.parse(String(raw));
  } catch {
    return;
  }
  if (m.event !== "chat" || !m.data) return;
  const w = waiting.get(m.data.session_id);
  if (!w) return;
  if (m.data.type === "done") w.resolve(m.data);
  else if (m.data.type === "error") w.reject(new Error(m.data.error));
  else if (m.data.type === "perm_request" || m.data.type === "question") w.reject(new Error(`the turn asked: ${JSON.stringify(m.data)}`));
});

function script(marker) {
  const replies = [];
  for (let k = 0; k < STEPS; k++) {
    replies.push([k % 2 === 0 ? tool("read", { path: "small.txt", step: k }) : tool("list_directory", { path: ".", step: k })]);
  }
  replies.push(["Готово."]);
  model.script(marker, replies);
}

// The program's CPU so far, in ms (user and system, from /proc).
function cpuMs(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
  const fields = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / 100; // utime, stime in ticks of 1/100 s
}

// The 10 MB DOCX preview from the page in Chromium, through the page's own
// bridge code (window.quorelData.call, as the editor's baseline calls it):
// right after another, and after a pause in which the program gives its
// memory back (its RSS within 5 MB of idle, at most 5 s). Medians of 3 of
// each; the program's CPU and the page's wall time.
async function previewAfterAPause(bytes) {
  const browser = await launch();
  try {
    const page = await newPage(browser);
    await page.goto(program.url);
    await page.waitForSelector("body.ready");
    // The document goes to the page once: handing 13 MB to the page for
    // every call would take longer than the pause after which the program
    // gives its memory back, and no call would follow another.
    await page.evaluate((b64) => {
      window.benchDocx = b64;
    }, bytes.toString("base64"));
    const once = async () => {
      const c0 = cpuMs(pid);
      const wall = await page.evaluate(async () => {
        const t = performance.now();
        await window.quorelData.call("docx.toHtml", { data: window.benchDocx });
        return performance.now() - t;
      });
      return { wall, cpu: cpuMs(pid) - c0 };
    };
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    await new Promise((r) => setTimeout(r, 3000));
    const idle = usage(pid).rss;
    const row = [];
    const after = [];
    const overIdle = [];
    for (let i = 0; i < 3; i++) {
      await once();
      row.push(await once());
      const until = performance.now() + 5000;
      while (usage(pid).rss > idle + 5 && performance.now() < until) await new Promise((r) => setTimeout(r, 50));
      await new Promise((r) => setTimeout(r, 1000));
      overIdle.push(usage(pid).rss - idle);
      after.push(await once());
    }
    return {
      rowCpu: median(row.map((x) => x.cpu)),
      rowWall: median(row.map((x) => x.wall)),
      afterCpu: median(after.map((x) => x.cpu)),
      afterWall: median(after.map((x) => x.wall)),
      overIdle: median(overIdle),
    };
  } finally {
    await browser.close();
  }
}

const mean = (xs) => xs.reduce((a, b) => a + b, 0) / Math.max(1, xs.length);
const rows = [];
let first;
let memory;
let paused;
try {
  for (let turn = 0; turn < turns; turn++) {
    await new Promise((r) => setTimeout(r, REFILL_MS));
    const marker = `[bench:turn${turn}]`;
    script(marker);
    const session = await call("CreateSession", [{}]);
    const done = new Promise((resolve, reject) => waiting.set(session.id, { resolve, reject }));
    const start = performance.now();
    await call("ChatStream", [session.id, `${marker} прочитай файл пятьдесят раз`, "plain", "", "", null]);
    await done;
    const total = performance.now() - start;
    waiting.delete(session.id);
    const at = model.requestsFor(marker).map((r) => r.at);
    if (at.length !== STEPS + 1) throw new Error(`turn ${turn}: ${at.length} model calls, want ${STEPS + 1}`);
    const gaps = at.slice(1).map((t, i) => t - at[i]);
    // The first gap holds the snapshot before the first tool; the steps follow.
    const [snapshot, ...steps] = gaps;
    const use = usage(pid);
    if (turn === 0) first = use;
    rows.push({ turn, total, snapshot, paced: mean(steps), unpaced: mean(steps.slice(0, BURST - 2)), ...use });
    const r = rows.at(-1);
    console.log(
      `turn ${String(turn + 1).padStart(3)}: ${r.total.toFixed(0)} ms, snapshot wait ${r.snapshot.toFixed(1)} ms, ` +
        `per step ${r.paced.toFixed(1)} ms paced / ${r.unpaced.toFixed(1)} ms unpaced; ` +
        `RSS ${r.rss.toFixed(1)} MB (peak ${r.peak.toFixed(1)}), PSS ${r.pss.toFixed(1)} MB, private ${r.anon.toFixed(1)} MB, fds ${r.fds}, threads ${r.threads}`,
    );
  }
  const idle = usage(pid).rss;
  const big = document("quorel-bench-big.docx", [join(root, "internal/document/testdata/docx_read/make_big_docx.py")]);
  const preview = await rssAfter(() => callBytes("DocxToHTML", [{}], big));
  const long = document(
    "quorel-bench-20k-paragraphs.docx",
    ["-c", `import sys, docx\nd = docx.Document()\nfor i in range(20000): d.add_paragraph(f"Абзац {i} с обычным текстом договора")\nd.save(sys.argv[1])`],
  );
  const save = await rssAfter(async () => {
    const opened = await callBytes("DocxOpen", [{ name: "long.docx" }], long);
    const html = opened.html.replace("Абзац 10001 ", "Абзац 10001 правка ");
    await call("DocxSave", [{ sessionId: opened.sessionId, html, title: "long" }]);
    await call("DocxDiscard", [{ sessionId: opened.sessionId }]);
  });
  memory = { idle, preview, save };
  paused = await previewAfterAPause(big);
} finally {
  socket.close();
  const { code, signal } = await program.stop();
  if (code !== 0) console.error(program.stderr().slice(-4000));
  console.error(`program ended with ${code ?? signal}`);
  program.cleanup();
  await model.close();
}

const last = rows.at(-1);
console.log(`\nprogram ${process.env.QUOREL_BINARY} in browser mode, ${turns} turns of ${STEPS} tool steps, a new session each`);
console.log(`snapshot wait (the turn's first request to its second): ${mean(rows.map((r) => r.snapshot)).toFixed(2)} ms`);
console.log(`per step after the first tool, unpaced (inside the burst of ${BURST}): ${mean(rows.map((r) => r.unpaced)).toFixed(2)} ms`);
console.log(
  // No floor is given: the burst fills again during the snapshot wait.
  `per step after the first tool, with the provider's pacing (5/s after a burst of ${BURST}): ` +
    `${mean(rows.map((r) => r.paced)).toFixed(2)} ms`,
);
console.log(`peak RSS ${last.peak.toFixed(1)} MB; after the last turn RSS ${last.rss.toFixed(1)} MB, PSS ${last.pss.toFixed(1)} MB`);
console.log(
  `growth from turn 1 to turn ${turns}: RSS ${(last.rss - first.rss).toFixed(2)} MB, private ${(last.anon - first.anon).toFixed(2)} MB, ` +
    `fds ${last.fds - first.fds}, threads ${last.threads - first.threads}`,
);
console.log(
  `memory: idle RSS ${memory.idle.toFixed(1)} MB; after a 10 MB DOCX preview ${memory.preview.now.toFixed(1)} MB, 2 s later ${memory.preview.later.toFixed(1)} MB; ` +
    `after a one-word save of 20,000 paragraphs ${memory.save.now.toFixed(1)} MB, 2 s later ${memory.save.later.toFixed(1)} MB`,
);
console.log(
  `10 MB DOCX preview from the page in Chromium (its bridge code, base64 in JSON): right after another ${paused.rowWall.toFixed(0)} ms ` +
    `(program CPU ${paused.rowCpu.toFixed(0)} ms); after a pause ${paused.afterWall.toFixed(0)} ms (CPU ${paused.afterCpu.toFixed(0)} ms): ` +
    `${(paused.afterWall / paused.rowWall).toFixed(2)}x wall, ${(paused.afterCpu / paused.rowCpu).toFixed(2)}x CPU (goal 1.5x); ` +
    `RSS during the pause ${paused.overIdle.toFixed(1)} MB over idle (goal 5)`,
);
