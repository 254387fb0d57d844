// End to end for the page's attachments, text viewer, export, spell check and
// image viewer, against the real program in browser mode: a Cyrillic picture
// rendered by Chromium read by the in-page OCR engine, a Windows-1251 text
// file, an answer exported to DOCX and PDF with its folder opened through a
// fake xdg-open, a 600-page PDF extracted by the program, 'превед' corrected on
// whole words, and the viewer's zoom, rotation, a 12000×9000 picture and a
// TIFF decoded by the program.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, existsSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { deflateSync } from "node:zlib";
import { launch, newPage } from "../support/browser.mjs";
import { startFakeModel } from "./fake-model.mjs";
import { startProgram, endTest, openPastOnboarding } from "./program.mjs";

const WAIT = { timeout: 90_000 };
let browser, model, program;

before(async () => {
  model = await startFakeModel();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await model?.close();
});

afterEach(async (t) => {
  const p = program;
  program = null;
  await endTest(t, browser, p);
});

async function start() {
  const root = mkdtempSync(join(tmpdir(), "quorel-e2e-"));
  mkdirSync(join(root, "ws", ".quorel"), { recursive: true });
  const bin = join(root, "bin");
  mkdirSync(bin);
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${join(root, "opened.txt")}'\n`, { mode: 0o755 });
  program = await startProgram({
    root,
    env: {
      DEEPSEEK_BASE_URL: model.baseUrl,
      DEEPSEEK_API_KEY: "e2e-key",
      PATH: `${bin}:${process.env.PATH}`,
      DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent",
      // Debian's python, which has the PDF module's libraries (another python3 may come first in PATH).
      QUOREL_PDF_PYTHON: "/usr/bin/python3",
    },
  });
  const page = await newPage(browser);
  page.root = root;
  page.calls = [];
  page.on("request", (r) => {
    const m = /\/__quorel\/call\/([A-Za-z]+)/.exec(r.url());
    if (m) page.calls.push(m[1]);
  });
  await openPastOnboarding(page, program.url, WAIT);
  return page;
}

async function waitFor(check, what) {
  const until = Date.now() + WAIT.timeout;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > until) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 50));
  }
}

/** A grey PNG of any size, made without a drawing library (one row repeated). */
function greyPng(w, h) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 0; // greyscale
  const row = Buffer.alloc(w + 1, 0x80);
  row[0] = 0;
  const raw = Buffer.alloc((w + 1) * h);
  for (let y = 0; y < h; y++) row.copy(raw, y * (w + 1));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw)), chunk("IEND", Buffer.alloc(0))]);
}

/** A baseline uncompressed RGB TIFF, which Chromium cannot draw. */
function rgbTiff(w, h) {
  const pixels = Buffer.alloc(w * h * 3);
  for (let i = 0; i < w * h; i++) pixels.set([0x20, 0x90, 0xe0], i * 3);
  const entries = [
    [256, 3, 1, w],
    [257, 3, 1, h],
    [258, 3, 3, 0], // offset filled below
    [259, 3, 1, 1],
    [262, 3, 1, 2],
    [273, 4, 1, 0], // strip offset
    [277, 3, 1, 3],
    [278, 3, 1, h],
    [279, 4, 1, pixels.length],
    [284, 3, 1, 1],
  ];
  const ifdSize = 2 + entries.length * 12 + 4;
  const bpsAt = 8 + ifdSize;
  const dataAt = bpsAt + 6;
  entries[2][3] = bpsAt;
  entries[5][3] = dataAt;
  const head = Buffer.alloc(dataAt);
  head.write("II*\0", 0, "latin1");
  head.writeUInt32LE(8, 4);
  head.writeUInt16LE(entries.length, 8);
  entries.forEach(([tag, type, count, value], i) => {
    const at = 10 + i * 12;
    head.writeUInt16LE(tag, at);
    head.writeUInt16LE(type, at + 2);
    head.writeUInt32LE(count, at + 4);
    if (type === 3 && count === 1) head.writeUInt16LE(value, at + 8);
    else head.writeUInt32LE(value, at + 8);
  });
  head.writeUInt32LE(0, 10 + entries.length * 12);
  head.writeUInt16LE(8, bpsAt);
  head.writeUInt16LE(8, bpsAt + 2);
  head.writeUInt16LE(8, bpsAt + 4);
  return Buffer.concat([head, pixels]);
}

/** A PDF of `pages` pages of plain text in a standard font, each line naming its page. */
function textPdf(pages, linesPerPage = 60) {
  const objects = [];
  const add = (body) => objects.push(body) + 1; // object 1 is the page tree
  const font = add("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const kids = [];
  for (let p = 1; p <= pages; p++) {
    let stream = "BT /F1 9 Tf 11 TL 36 806 Td\n";
    for (let l = 1; l <= linesPerPage; l++) stream += `(Page ${p} line ${l}: the quarterly report lists revenue, costs and margins.) '\n`;
    stream += "ET";
    const content = add(`<< /Length ${Buffer.byteLength(stream)} >>\nstream\n${stream}\nendstream`);
    kids.push(add(`<< /Type /Page /Parent 1 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 ${font} 0 R >> >> /Contents ${content} 0 R >>`));
  }
  const all = [`<< /Type /Pages /Kids [${kids.map((k) => k + " 0 R").join(" ")}] /Count ${pages} >>`, ...objects];
  all.push("<< /Type /Catalog /Pages 1 0 R >>");
  let out = "%PDF-1.4\n";
  const offsets = all.map((body, i) => {
    const at = Buffer.byteLength(out);
    out += `${i + 1} 0 obj\n${body}\nendobj\n`;
    return at;
  });
  const xref = Buffer.byteLength(out);
  out += `xref\n0 ${all.length + 1}\n0000000000 65535 f \n` + offsets.map((o) => String(o).padStart(10, "0") + " 00000 n \n").join("");
  out += `trailer\n<< /Size ${all.length + 1} /Root ${all.length} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(out, "latin1");
}

test("attachments: a Cyrillic picture is read in the page, a cp1251 text file too, and both reach the model", async () => {
  const page = await start();
  // Chromium renders the picture the user attaches.
  const shot = await browser.newPage();
  await shot.setViewportSize({ width: 1000, height: 260 });
  await shot.setContent('<body style="margin:0;background:#fff"><p style="font:44px DejaVu Sans,sans-serif;margin:40px;color:#111">Съешь же ещё этих мягких<br>французских булок</p></body>');
  const png = await shot.screenshot({ type: "png" });
  await shot.close();

  const cp1251 = Buffer.from([0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2, 0x2c, 0x20, 0xec, 0xe8, 0xf0, 0x21, 0x0a]); // "Привет, мир!"
  await page.locator(".attach-input").setInputFiles([
    { name: "scan.png", mimeType: "image/png", buffer: png },
    { name: "old.txt", mimeType: "text/plain", buffer: cp1251 },
  ]);
  const ocrChip = page.locator('.attach-chip[data-name="scan.png"] .ac-open');
  await ocrChip.waitFor(WAIT);
  assert.match(await ocrChip.getAttribute("title"), /tesseract\.js/);
  assert.ok(!page.calls.includes("OCR"), "the page's own engine read it: " + page.calls.join(","));
  await page.locator('.attach-chip[data-name="old.txt"] .ac-open').waitFor(WAIT);

  // The viewer shows what was read.
  await ocrChip.click();
  const text = await page.locator(".text-viewer .tv-text").textContent();
  assert.match(text.toLowerCase(), /французских/);
  assert.match(text.toLowerCase(), /булок/);
  await page.locator(".text-viewer .tv-close").click();

  model.script("[e2e:attach]", [["Прочитал."]]);
  await page.locator("#composer-input").fill("[e2e:attach] что тут?");
  await page.locator("#composer-input").press("Enter");
  await page.locator(".msg.assistant", { hasText: "Прочитал." }).waitFor(WAIT);
  const req = model.requestsFor("[e2e:attach]")[0];
  const sent = JSON.stringify(req.body.messages);
  assert.match(sent, /--- Extracted content from attached files ---/);
  assert.match(sent, /### OCR from old.txt\\nПривет, мир!/);
  assert.match(sent.toLowerCase(), /### ocr from scan.png\\n[^"]*булок/);
  // The picture itself went to the program as the call's body and on to the model whole.
  assert.ok(sent.includes(png.toString("base64")), "the picture did not reach the model whole");
  assert.equal(await page.locator(".attach-chip").count(), 0, "the tray is empty after sending");
});

test("attachments: a DOCX goes to the program as the call's body, never as base64 in JSON, and its text is read", async () => {
  const page = await start();
  const file = readFileSync(new URL("../../../../internal/document/testdata/docx_read/python_docx.docx", import.meta.url));
  const sent = [];
  page.on("request", (r) => {
    if (/\/__quorel\/call\/DocxToHTML$/.test(r.url())) sent.push({ type: r.headers()["content-type"], args: r.headers()["x-quorel-args"], json: r.postData() });
  });
  await page.locator(".attach-input").setInputFiles([{ name: "письмо.docx", mimeType: "", buffer: file }]);
  const chip = page.locator('.attach-chip[data-name="письмо.docx"] .ac-open');
  await chip.waitFor(WAIT);
  assert.match(await chip.textContent(), /^DOCX: \d+/);
  assert.equal(sent.length, 1);
  // The file itself is the body (Chromium does not hand a file's body to the
  // test; the text read from it shows it arrived); the header carries the rest.
  assert.equal(sent[0].type, "application/octet-stream");
  assert.deepEqual(JSON.parse(decodeURIComponent(sent[0].args)), [{}]);
  assert.equal(sent[0].json, null);
});

test("attachments: a 600-page PDF is extracted by the program and reaches the page whole", async () => {
  const page = await start();
  // Some 2.5 MB of text and, beside it, the pages' layout: an answer of several MB.
  const pdf = textPdf(600);
  await page.locator(".attach-input").setInputFiles([{ name: "отчёт.pdf", mimeType: "application/pdf", buffer: pdf }]);
  const status = page.locator('.attach-chip[data-name="отчёт.pdf"] .ac-status');
  await page.locator('.attach-chip[data-name="отчёт.pdf"] .ac-status:is(.done, .failed, .empty)').waitFor({ timeout: 180_000 });
  assert.equal(await status.getAttribute("class"), "ac-status done", await status.textContent());
  const chip = status.locator(".ac-open");
  // Far more than an attachment carries: the chip says how much of it was kept.
  assert.match(await chip.textContent(), /^PDF \(обрезано: 20\s000 из \d{1,3}(\s\d{3})+ знаков\)$/);
  await chip.click();
  assert.match(await page.locator(".text-viewer .tv-text").textContent(), /^Page 1 line 1: the quarterly report/);
  await page.locator(".text-viewer .tv-close").click();

  // The whole answer, through the page's own bridge code: every page, the last one's text and layout too.
  const got = await page.evaluate(async (data) => {
    const r = await window.quorelData.call("pdf.extract", { pdf: data });
    const { text, ...rest } = r;
    return { pages: r.pages, irPages: r.ir?.pages?.length, textBytes: new TextEncoder().encode(text).length, end: text.slice(-80), restBytes: JSON.stringify(rest).length };
  }, pdf.toString("base64"));
  assert.equal(got.pages, 600);
  assert.equal(got.irPages, 600);
  assert.ok(got.textBytes > 1 << 20, "a text of " + got.textBytes + " bytes");
  assert.ok(got.restBytes > 1 << 20, "the rest: " + got.restBytes + " bytes");
  assert.match(got.end, /Page 600 line 60: the quarterly report lists revenue, costs and margins\.$/);
});

test("export: a recognised text becomes DOCX and PDF among the exports, and its folder opens", async () => {
  const page = await start();
  const text = Buffer.from("Отчёт за квартал\n\nВыручка выросла на 5 %.\n", "utf8");
  await page.locator(".attach-input").setInputFiles([{ name: "report.txt", mimeType: "text/plain", buffer: text }]);
  await page.locator('.attach-chip[data-name="report.txt"] .ac-open').click();
  const exports = join(page.root, "ws", ".quorel", "exports");

  await page.locator(".text-viewer .tv-docx").click();
  const docxLine = page.locator(".text-viewer .tv-file");
  await docxLine.waitFor(WAIT);
  const docx = await waitFor(() => existsSync(exports) && readdirSync(exports).find((f) => f.endsWith(".docx")), "a DOCX export");
  assert.equal(readFileSync(join(exports, docx)).subarray(0, 2).toString("latin1"), "PK");
  const opened = join(page.root, "opened.txt");
  await waitFor(() => existsSync(opened), "the folder opened");
  assert.equal(readFileSync(opened, "utf8").trim().split("\n")[0], exports);

  await page.locator(".text-viewer .tv-pdf").click();
  const pdf = await waitFor(() => readdirSync(exports).find((f) => f.endsWith(".pdf")), "a PDF export");
  assert.equal(readFileSync(join(exports, pdf)).subarray(0, 5).toString("latin1"), "%PDF-");

  // The folder button shows the last export's folder again.
  await page.locator(".text-viewer .tv-open").click();
  await page.locator(".toast", { hasText: "Папка открыта" }).waitFor(WAIT);
  await waitFor(() => readFileSync(opened, "utf8").trim().split("\n").length >= 3, "the folder opened again");
  // The PDF-to-DOCX button is only for PDF attachments.
  assert.equal(await page.locator(".text-viewer .tv-pdf-row").isVisible(), false);
});

test("spell check: 'превед' becomes 'привет' on whole words from the context menu", async () => {
  const page = await start();
  const field = page.locator("#composer-input");
  await field.fill("превед медвед, превед! преведы");
  await field.click({ button: "right" });
  await page.locator(".context-menu").waitFor(WAIT);
  await page.locator(".context-menu .cm-item", { hasText: "Проверить всё поле" }).click();
  const row = page.locator(".spell-window .spell-row", { has: page.locator(".spell-word", { hasText: /^превед$/ }) });
  await row.waitFor(WAIT);
  await row.locator(".spell-fix", { hasText: /^привет$/ }).click();
  await page.waitForFunction(() => document.querySelector("#composer-input").value.startsWith("привет"), null, WAIT);
  assert.equal(await field.inputValue(), "привет медвед, привет! преведы");
  await page.keyboard.press("Escape");
});

test("image viewer: zoom, rotation, a 12000×9000 picture fitted below 10 %, a TIFF decoded once and cached", async () => {
  const page = await start();
  await page.locator('[data-tab="viewer"]').first().click();
  const big = greyPng(12000, 9000);
  const tiff = rgbTiff(40, 30);
  await page.locator(".image-viewer .iv-open").click();
  const input = page.locator(".image-viewer .iv-input");
  await input.waitFor({ state: "attached", ...WAIT });
  await input.setInputFiles([
    { name: "huge.png", mimeType: "image/png", buffer: big },
    { name: "scan.tiff", mimeType: "image/tiff", buffer: tiff },
  ]);
  const viewer = page.locator(".image-viewer");
  await page.waitForFunction(() => document.querySelector(".iv-img")?.naturalWidth === 12000, null, WAIT);
  const scale = Number(await viewer.getAttribute("data-scale"));
  assert.ok(scale < 0.1 && scale >= 0.005, "fitted scale " + scale);

  await viewer.locator(".iv-in").click();
  assert.ok(Math.abs(Number(await viewer.getAttribute("data-scale")) - scale * 1.25) < 1e-9);
  await page.keyboard.press("r");
  assert.equal(await viewer.getAttribute("data-rotation"), "90");
  assert.match(await page.locator(".iv-img").evaluate((e) => e.style.transform), /rotate\(90deg\)/);

  // The TIFF goes through the program's decoder once; paging back reuses it.
  const decodes = () => page.calls.filter((c) => c === "ImgDecode").length;
  await page.keyboard.press("ArrowRight");
  await page.waitForFunction(() => document.querySelector(".iv-img")?.naturalWidth === 40 && !document.querySelector(".iv-img").hidden, null, WAIT);
  assert.equal(decodes(), 1);
  await page.keyboard.press("ArrowLeft");
  await page.waitForFunction(() => document.querySelector(".iv-img")?.naturalWidth === 12000, null, WAIT);
  await page.keyboard.press("ArrowRight");
  await page.waitForFunction(() => document.querySelector(".iv-img")?.naturalWidth === 40, null, WAIT);
  assert.equal(decodes(), 1, "the decoded TIFF was reused");
  assert.equal(await page.locator(".iv-counter").textContent(), "2 / 2");
});
