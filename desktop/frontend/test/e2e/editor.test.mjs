// End to end for the document editor: a DOCX made by LibreOffice opened in
// place, edited the way a user edits (typing, a bold word, a refused heading
// change, a pasted table), saved by the real program and read back with
// python-docx; every part not edited stays byte for byte. An oversized file
// never leaves the page.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launch, newPage } from "../support/browser.mjs";
import { startFakeModel } from "./fake-model.mjs";
import { artefacts, startProgram, endTest, openPastOnboarding } from "./program.mjs";

const WAIT = { timeout: 60_000 };
let browser, model, program, dir, docxPath;

// A small contract: a heading, three paragraphs, a price table and a stamp (a picture).
const FODT = `<?xml version="1.0" encoding="UTF-8"?>
<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
 xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0"
 xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0"
 xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0"
 xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0"
 xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0"
 xmlns:svg="urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0"
 office:version="1.3" office:mimetype="application/vnd.oasis.opendocument.text">
 <office:styles>
  <style:style style:name="Standard" style:family="paragraph"/>
  <style:style style:name="Heading_20_1" style:display-name="Heading 1" style:family="paragraph" style:parent-style-name="Standard" style:default-outline-level="1">
   <style:text-properties fo:font-size="16pt" fo:font-weight="bold"/>
  </style:style>
 </office:styles>
 <office:body><office:text>
  <text:h text:style-name="Heading_20_1" text:outline-level="1">Договор поставки</text:h>
  <text:p text:style-name="Standard">Первый абзац договора.</text:p>
  <text:p text:style-name="Standard">Второй абзац, в нём слово важное и точка.</text:p>
  <table:table table:name="Цены">
   <table:table-column table:number-columns-repeated="2"/>
   <table:table-row><table:table-cell><text:p>Товар</text:p></table:table-cell><table:table-cell><text:p>Цена</text:p></table:table-cell></table:table-row>
   <table:table-row><table:table-cell><text:p>Стол</text:p></table:table-cell><table:table-cell><text:p>100</text:p></table:table-cell></table:table-row>
  </table:table>
  <text:p text:style-name="Standard">Печать: <draw:frame draw:name="Печать" text:anchor-type="as-char" svg:width="1cm" svg:height="1cm"><draw:image><office:binary-data>iVBORw0KGgoAAAANSUhEUgAAAAQAAAAECAIAAAAmkwkpAAAAEElEQVR4nGM4IScHRwzEcQCxYxBBO0tjggAAAABJRU5ErkJggg==</office:binary-data></draw:image></draw:frame></text:p>
  <text:p text:style-name="Standard">Последний абзац.</text:p>
 </office:text></office:body>
</office:document>
`;

// Reads the saved file with python-docx and compares its package with the original.
const CHECK = String.raw`
import json, re, sys, zipfile
import docx
orig, saved = sys.argv[1], sys.argv[2]
d = docx.Document(saved)
out = {
  "paras": [{"style": p.style.name, "text": p.text, "bold": [r.text for r in p.runs if r.bold]} for p in d.paragraphs],
  "table": [[c.text for c in row.cells] for row in d.tables[0].rows],
}
a, b = zipfile.ZipFile(orig), zipfile.ZipFile(saved)
out["changed"] = sorted(n for n in a.namelist() if n not in b.namelist() or a.read(n) != b.read(n))
out["added"] = sorted(set(b.namelist()) - set(a.namelist()))
out["media"] = sorted(n for n in a.namelist() if n.startswith("word/media/"))
da, db = a.read("word/document.xml"), b.read("word/document.xml")
def para(text):
  for m in re.finditer(rb"<w:p[ >].*?</w:p>", da, re.S):
    if text.encode() in m.group(0): return m.group(0)
out["kept"] = {
  "heading": para("Договор поставки") in db,
  "last": para("Последний абзац.") in db,
  "stamp": para("Печать:") in db,
  "table": re.search(rb"<w:tbl>.*?</w:tbl>", da, re.S).group(0) in db,
  "sectPr": re.search(rb"<w:sectPr.*</w:body>", da, re.S).group(0) in db,
}
print(json.dumps(out, ensure_ascii=False))
`;

before(async () => {
  dir = mkdtempSync(join(tmpdir(), "quorel-e2e-editor-"));
  const src = join(dir, "Договор.fodt");
  writeFileSync(src, FODT);
  execFileSync("soffice", ["-env:UserInstallation=file://" + join(dir, "profile"), "--headless", "--convert-to", "docx:MS Word 2007 XML", "--outdir", dir, src], { stdio: "ignore", timeout: 180_000 });
  docxPath = join(dir, "Договор.docx");
  readFileSync(docxPath);
  model = await startFakeModel();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await model?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

afterEach(async (t) => {
  const p = program;
  program = null;
  await endTest(t, browser, p);
});

/** The program (with a file manager that only records what it was asked to show) and its editor tab, built. */
async function openEditor() {
  const bin = join(dir, "bin");
  mkdirSync(bin, { recursive: true });
  const shown = join(dir, "shown.txt");
  writeFileSync(join(bin, "xdg-open"), `#!/bin/sh\necho "$@" >> '${shown}'\n`);
  chmodSync(join(bin, "xdg-open"), 0o755);
  program = await startProgram({ env: { DEEPSEEK_BASE_URL: model.baseUrl, DEEPSEEK_API_KEY: "e2e-key", PATH: bin + ":" + process.env.PATH } });
  const page = await newPage(browser);
  page.calls_ = [];
  page.on("request", (r) => {
    const m = /\/__quorel\/call\/([A-Za-z]+)/.exec(r.url());
    if (m) page.calls_.push(m[1]);
  });
  await openPastOnboarding(page, program.url, WAIT);
  await page.evaluate(() => {
    window.quorel.tabs.setEnabled("editor", true);
    window.quorel.tabs.activate("editor");
  });
  await page.waitForSelector("#plugin-editor.ed-ready .ProseMirror", WAIT);
  return page;
}

/** Selects `word` inside the first editor block that holds it, as a user's drag would. */
async function selectWord(page, word) {
  await page.evaluate((w) => {
    const root = document.querySelector(".ProseMirror");
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const at = n.textContent.indexOf(w);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(n, at);
      range.setEnd(n, at + w.length);
      const sel = getSelection();
      sel.removeAllRanges();
      sel.addRange(range);
      return;
    }
    throw new Error("no " + w);
  }, word);
  await page.waitForFunction((w) => getSelection().toString() === w, word);
}

async function caretAtEnd(page, text) {
  await page.locator(".ProseMirror p", { hasText: text }).first().click();
  await page.keyboard.press("End");
}

test("a LibreOffice DOCX is edited in place and saved: only the edited paragraphs change", async () => {
  const page = await openEditor();
  await page.setInputFiles("#plugin-editor .ed-file", docxPath);
  await page.waitForSelector(".editor-view.ed-foreign .ProseMirror h1", WAIT);
  assert.equal(await page.locator(".ProseMirror h1").textContent(), "Договор поставки");
  assert.equal(await page.locator(".ProseMirror .dx-plate.dx-img").count(), 1);
  const paras = await page.locator(".ProseMirror p").count();

  // Typing changes the text; Enter makes no new paragraph.
  await caretAtEnd(page, "Первый абзац договора.");
  await page.keyboard.type(" Дописано в редакторе.");
  await page.keyboard.press("Enter");
  await page.keyboard.press("Shift+Enter");
  assert.equal(await page.locator(".ProseMirror p").count(), paras);
  await page.locator(".ProseMirror p", { hasText: "Первый абзац договора. Дописано в редакторе." }).waitFor(WAIT);

  // A bold word is allowed.
  await selectWord(page, "важное");
  await page.keyboard.press("Control+b");
  await page.locator(".ProseMirror p strong", { hasText: "важное" }).waitFor(WAIT);

  // A heading level cannot change: the button is off, the shortcut refused.
  await page.locator(".ProseMirror h1").click();
  assert.equal(await page.locator('.ed-toolbar [data-cmd="h2"]').isDisabled(), true);
  await page.keyboard.press("Control+Alt+2");
  await page.locator(".toast", { hasText: "только текст и начертание" }).first().waitFor(WAIT);
  assert.equal(await page.locator(".ProseMirror h2").count(), 0);
  assert.equal(await page.locator(".ProseMirror h1").textContent(), "Договор поставки");

  // A pasted table arrives as its text.
  await caretAtEnd(page, "Второй абзац");
  await page.evaluate(() => {
    const dt = new DataTransfer();
    dt.setData("text/html", "<meta charset='utf-8'><table><tr><td>Ячейка1</td><td><b>Ячейка2</b></td></tr></table>");
    dt.setData("text/plain", "Ячейка1\tЯчейка2");
    document.querySelector(".ProseMirror").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
  });
  await page.locator(".ProseMirror p", { hasText: "Ячейка1 Ячейка2" }).waitFor(WAIT);
  assert.equal(await page.locator(".ProseMirror table").count(), 1);
  assert.equal(await page.locator(".ProseMirror p").count(), paras);

  await page.locator('.ed-status [data-cmd="docx"]').click();
  await page.waitForSelector(".editor-view[data-saved]", WAIT);
  const saved = await page.locator(".editor-view").getAttribute("data-saved");
  assert.ok(saved.startsWith(join(program.workspace, ".quorel", "exports")), saved);
  await page.screenshot({ path: join(artefacts(), "e2e-editor-saved.png") });

  const r = JSON.parse(execFileSync("/usr/bin/python3", ["-c", CHECK, docxPath, saved], { encoding: "utf8" }));
  const texts = r.paras.map((p) => p.text);
  assert.deepEqual(texts, ["Договор поставки", "Первый абзац договора. Дописано в редакторе.", "Второй абзац, в нём слово важное и точка.Ячейка1 Ячейка2", "Печать: ", "Последний абзац."]);
  assert.equal(r.paras[0].style, "Heading 1");
  assert.deepEqual(r.paras[2].bold, ["важное", "Ячейка2"]);
  assert.deepEqual(r.table, [["Товар", "Цена"], ["Стол", "100"]]);
  assert.deepEqual(r.changed, ["word/document.xml"]);
  assert.deepEqual(r.added, []);
  // The picture went to the page as a plate only, and comes back byte for byte.
  assert.equal(r.media.length, 1);
  assert.deepEqual(r.kept, { heading: true, last: true, stamp: true, table: true, sectPr: true });
  assert.deepEqual(page.errors, []);
});

test("a DOCX above 32 MB is refused in the page: no request leaves it", async () => {
  const page = await openEditor();
  const big = join(dir, "большой.docx");
  writeFileSync(big, Buffer.alloc(33 * 1024 * 1024, 0x50));
  await page.setInputFiles("#plugin-editor .ed-file", big);
  await page.locator(".toast", { hasText: "не больше 32 МБ" }).waitFor(WAIT);
  assert.equal(page.calls_.filter((c) => c.startsWith("Docx")).length, 0);
  assert.equal(await page.locator(".editor-view.ed-foreign").count(), 0);
  assert.deepEqual(page.errors, []);
});
