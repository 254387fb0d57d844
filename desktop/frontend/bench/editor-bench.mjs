// Opening a 10 MB DOCX in the document editor, against the real program in
// browser mode: from choosing the file to an editable foreign document
// (upload, the program's live-editing session and HTML, the editor's load).
// Baseline in the same run: the program's plain preview of the same file
// (DocxToHTML through the same bridge), which reads the package without a
// session or an editor.
//   QUOREL_BINARY=build/release/desktop/quorel node bench/editor-bench.mjs
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, newPage } from "../test/support/browser.mjs";
import { startProgram } from "../test/e2e/program.mjs";

const RUNS = Number(process.env.BENCH_RUNS || 5);
const dir = mkdtempSync(join(tmpdir(), "quorel-editor-bench-"));
const docx = join(dir, "big.docx");

// 4,000 paragraphs, a 300-row table and an incompressible picture: 10 MB.
execFileSync("/usr/bin/python3", ["-c", String.raw`
import io, os, struct, sys, zlib, docx
from docx.shared import Inches
def png(w, h):
  raw = b"".join(b"\x00" + os.urandom(w * 3) for _ in range(h))
  chunk = lambda t, d: struct.pack(">I", len(d)) + t + d + struct.pack(">I", zlib.crc32(t + d) & 0xffffffff)
  return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0)) + chunk(b"IDAT", zlib.compress(raw, 0)) + chunk(b"IEND", b"")
d = docx.Document()
d.add_heading("Большой документ", 1)
for i in range(4000):
  p = d.add_paragraph("Абзац %d: съешь же ещё этих мягких французских булок, да выпей чаю. " % i)
  p.add_run("Полужирный хвост.").bold = (i % 3 == 0)
t = d.add_table(rows=300, cols=4)
for r, row in enumerate(t.rows):
  for c, cell in enumerate(row.cells): cell.text = "%d.%d" % (r, c)
d.add_picture(io.BytesIO(png(1830, 1830)), width=Inches(4))
d.save(sys.argv[1])
`, docx]);
const size = readFileSync(docx).length;

const browser = await launch();
const program = await startProgram();
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
try {
  const page = await newPage(browser);
  await page.goto(program.url);
  await page.waitForSelector("body.ready");
  await page.evaluate(() => {
    localStorage.setItem("quorel-onboarded", "1");
    document.querySelector(".ob-card")?.remove();
    window.quorel.tabs.setEnabled("editor", true);
    window.quorel.tabs.activate("editor");
  });
  await page.waitForSelector("#plugin-editor.ed-ready .ProseMirror", { timeout: 60_000 });

  const open = [];
  const preview = [];
  const b64 = readFileSync(docx).toString("base64");
  for (let i = 0; i < RUNS; i++) {
    // The editor: the file chosen → an editable view of it.
    await page.evaluate(() => window.quorel.editor.open({ text: "", name: "x" }));
    await page.waitForSelector(".editor-view:not(.ed-foreign)");
    const t0 = await page.evaluate(() => performance.now());
    await page.setInputFiles("#plugin-editor .ed-file", docx);
    await page.waitForSelector(".editor-view.ed-foreign .ProseMirror h1", { timeout: 120_000 });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    open.push((await page.evaluate(() => performance.now())) - t0);
    // Baseline: the plain preview of the same bytes through the same bridge.
    preview.push(await page.evaluate(async (data) => {
      const t = performance.now();
      await window.quorelData.call("docx.toHtml", { data });
      return performance.now() - t;
    }, b64));
  }
  const o = median(open);
  const p = median(preview);
  console.log(`DOCX ${(size / 1e6).toFixed(1)} MB, ${RUNS} runs, medians:`);
  console.log(`  open in the editor (choice → editable view)  ${o.toFixed(0)} ms  (goal ≤ 1000 ms)`);
  console.log(`  baseline: DocxToHTML of the same file          ${p.toFixed(0)} ms`);
  console.log(`  ratio                                          ${(o / p).toFixed(2)}×`);
} finally {
  await browser.close();
  await program.stop();
  program.cleanup();
  rmSync(dir, { recursive: true, force: true });
}
