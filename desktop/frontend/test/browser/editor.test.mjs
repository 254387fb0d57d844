// The document editor against a fake program: what a save of a foreign
// document sends back, the convert dialog's counts, and the ordinary mode's
// Markdown and DOCX export.
import { test, before, after, afterEach } from "node:test";
import assert from "node:assert/strict";
import { startFakeRuntime, defaultHandlers } from "../support/fake-runtime.mjs";
import { launch, openMain, invisibleShown } from "../support/browser.mjs";

let rt, ctx, page;

const esc = (s) => s.replace(/&/g, "&amp;").replace(/"/g, "&quot;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
// A table whose second row is shorter than the first, a merged table shown as
// a plate whose preview holds a placeholder of its own, a picture and a field.
const PREVIEW = '<table><tr><td rowspan="2">A</td><td>B <span data-dx-raw="r9" class="dx-raw"></span></td></tr><tr><td>C</td></tr></table>';
const OPENED =
  '<h1 data-dx-b="1" data-dx-pid="1A2B3C4D">Заголовок</h1>' +
  '<p data-dx-b="2">Текст\tс табуляцией и  двумя пробелами <span data-dx-raw="r1" data-dx-label="нередактируемый элемент" class="dx-raw"></span></p>' +
  '<table data-dx-b="3" class="dx-tbl"><tbody><tr><td data-dx-tc="0"><p data-dx-b="4">a</p></td><td data-dx-tc="1"><p data-dx-b="5">b</p></td></tr>' +
  '<tr><td data-dx-tc="0"><p data-dx-b="6">c</p></td></tr></tbody></table>' +
  `<div data-dx-block="7" data-dx-label="таблица (объединённые ячейки)" data-dx-preview="${esc(PREVIEW)}" class="dx-block"></div>` +
  '<p data-dx-b="8">Рисунок <span data-dx-img="img1" data-dx-label="изображение" class="dx-raw dx-img"></span></p>';

// A document whose plates carry names written to read as something else.
const DISGUISED =
  '<p data-dx-b="1">Схема <span data-dx-img="img1" data-dx-label="scheme\u202Egnp.exe" class="dx-raw dx-img"></span></p>' +
  '<div data-dx-block="2" data-dx-label="\u2066таблица\u2069\u200B" class="dx-block"></div>';

before(async () => {
  rt = await startFakeRuntime({
    handlers: defaultHandlers({
      DocxOpen: (r) => ({ sessionId: "0123456789abcdef0123456789abcdef", name: r?.name ?? "a.docx", html: r?.name === "b.docx" ? DISGUISED : OPENED, blocks: 8, rawCount: 2, warnings: ["предупреждение"] }),
      DocxSave: () => ({ url: "/api/export-file/x.docx", path: "/ws/.quorel/exports/x.docx", name: "x.docx", size: 1 }),
      DocxDiscard: { ok: true },
      Export: () => ({ url: "/api/export-file/y.docx", path: "/ws/.quorel/exports/y.docx", name: "y.docx", size: 1 }),
      RevealInExplorer: null,
    }),
  });
  ctx = await launch();
});

after(async () => {
  await ctx?.close();
  await rt?.close();
});

afterEach(async () => {
  await page?.close();
  page = null;
});

async function editor() {
  page = await openMain(ctx, rt);
  await page.evaluate(() => {
    window.quorel.tabs.setEnabled("editor", true);
    window.quorel.tabs.activate("editor");
  });
  await page.waitForSelector("#plugin-editor.ed-ready .ProseMirror");
  return page;
}

async function openForeign(p) {
  await p.setInputFiles("#plugin-editor .ed-file", { name: "a.docx", mimeType: "application/octet-stream", buffer: Buffer.from("PK fake") });
  await p.waitForSelector(".editor-view.ed-foreign .ProseMirror h1");
}

test("a foreign document goes back without filler cells, column groups or a trailing paragraph", async () => {
  const p = await editor();
  await openForeign(p);
  const open = await rt.waitCall("DocxOpen");
  // The file itself is the body of the call, its name an argument.
  assert.deepEqual(open.args[0], { name: "a.docx" });
  assert.ok(Buffer.isBuffer(open.args[1]) && open.args[1].equals(Buffer.from("PK fake")));
  // The editor fills the short row; the plates show their labels.
  assert.equal(await p.locator(".ProseMirror table tr").nth(1).locator("td").count(), 2);
  assert.equal(await p.locator(".ProseMirror .dx-plate.dx-img").textContent(), "изображение");
  assert.match(await p.locator(".ProseMirror .dx-block-preview").innerHTML(), /<table>/);

  await p.locator('.ed-status [data-cmd="docx"]').click();
  const save = await rt.waitCall("DocxSave");
  const { sessionId, html, title } = save.args[0];
  assert.equal(sessionId, "0123456789abcdef0123456789abcdef");
  assert.equal(title, "a");
  assert.doesNotMatch(html, /colgroup|<td(?![^>]*data-dx-tc)[^>]*>|data-dx-preview/);
  assert.match(html, /<p data-dx-b="8">Рисунок <span data-dx-img="img1" data-dx-label="изображение" class="dx-raw dx-img"><\/span><\/p>$/);
  assert.match(html, /<h1 data-dx-b="1" data-dx-pid="1A2B3C4D">Заголовок<\/h1>/);
  // Whitespace is the document's text.
  assert.match(html, /Текст\tс табуляцией и  двумя пробелами <span data-dx-raw="r1"/);
  assert.match(html, /<div data-dx-block="7" data-dx-label="таблица \(объединённые ячейки\)" class="dx-block"><\/div>/);
  await p.waitForSelector(".editor-view[data-saved]");
  assert.deepEqual(p.errors, []);
});

test("Enter in a foreign document says at once that no paragraph is added, and what to do instead", async () => {
  const p = await editor();
  await openForeign(p);
  await p.waitForSelector('.toast:has-text("Документ открыт")');
  await p.locator('.ProseMirror p[data-dx-b="2"]').click();
  await p.keyboard.press("End");
  await p.keyboard.press("Enter");
  const note = p.locator('.toast:has-text("Новый абзац")');
  await note.waitFor({ timeout: 2000 });
  assert.match(await note.textContent(), /Перевести в обычный документ/);
  // The structure stays; what is typed next goes on in the same paragraph, as the notice said.
  await p.keyboard.type("ещё");
  assert.equal(await p.locator(".ProseMirror p").count(), 6);
  assert.match(await p.locator('.ProseMirror p[data-dx-b="2"]').textContent(), /ещё$/);
  // The other line-break keys are refused the same way; the notice is not repeated while it shows.
  for (const key of ["Shift+Enter", "Control+Enter", "Enter"]) await p.keyboard.press(key);
  assert.equal(await p.locator('.toast:has-text("Новый абзац")').count(), 1);
  assert.equal(await p.locator(".ProseMirror p").count(), 6);
  assert.equal(await p.locator(".ProseMirror p br:not(.ProseMirror-trailingBreak)").count(), 0);
});

test("converting counts the plates of the document, not those inside a preview", async () => {
  const p = await editor();
  await openForeign(p);
  await p.locator('.ed-status [data-cmd="convert"]').click();
  const dialog = p.locator(".dialog");
  await dialog.waitFor();
  assert.match(await dialog.textContent(), /блоков — 1, изображений — 1, прочих элементов — 1/);
  await dialog.getByRole("button", { name: "Перевести" }).click();
  await rt.waitCall("DocxDiscard");
  await p.waitForSelector(".editor-view:not(.ed-foreign)");
  assert.equal(await p.locator('.ed-toolbar [data-cmd="h2"]').isDisabled(), false);
});

test("a Markdown document is shown as rich text and exported as a new DOCX from its HTML", async () => {
  const p = await editor();
  await p.evaluate(() => window.quorel.editor.open({ text: "# План\n\nПервый **важный** шаг\n\n- один\n- два", name: "План: март?.md" }));
  await p.waitForSelector(".ProseMirror h1");
  assert.equal(await p.locator(".ProseMirror strong").textContent(), "важный");
  assert.equal(await p.locator(".ProseMirror li").count(), 2);
  await p.locator('.ed-status [data-cmd="docx"]').click();
  const call = await rt.waitCall("Export");
  assert.equal(call.args[0].html, true);
  assert.equal(call.args[0].format, "docx");
  assert.equal(call.args[0].title, "План_ март_");
  assert.match(call.args[0].text, /<h1>План<\/h1>/);
  const md = await p.evaluate(() => window.quorel.editor.view.serialize().text);
  assert.match(md, /^# План\n\nПервый \*\*важный\*\* шаг\n\n- один\n- два/);
  assert.deepEqual(p.errors, []);
});

test("pasted tables take their cells' widths from each table's column group", async () => {
  const p = await editor();
  await p.evaluate(() => window.quorel.editor.open({ text: "Начало\n\nСередина", name: "t.md" }));
  await p.locator(".ProseMirror p", { hasText: "Начало" }).click();
  const paste = (html) =>
    p.evaluate((h) => {
      const dt = new DataTransfer();
      dt.setData("text/html", h);
      document.querySelector(".ProseMirror").dispatchEvent(new ClipboardEvent("paste", { clipboardData: dt, bubbles: true, cancelable: true }));
    }, html);
  const widths = () => p.locator(".ProseMirror td").evaluateAll((cells) => cells.map((c) => c.getAttribute("colwidth")));
  await paste('<table><colgroup><col width="120"><col width="80"></colgroup><tr><td>a</td><td>b</td></tr><tr><td>c</td><td>d</td></tr></table>');
  await p.locator(".ProseMirror td", { hasText: /^d$/ }).waitFor();
  assert.deepEqual(await widths(), ["120", "80", "120", "80"]);
  // A later paste reads its own table, not the one remembered from before.
  // (Into a paragraph of its own after the first table: pasted into a cell, a
  // table merges with the one around it.)
  await p.locator(".ProseMirror p", { hasText: "Середина" }).click();
  await paste('<table><colgroup><col width="33"></colgroup><tr><td>e</td><td>f</td></tr></table><p>конец</p>');
  await p.locator(".ProseMirror td", { hasText: /^f$/ }).waitFor();
  assert.deepEqual(await widths(), ["120", "80", "120", "80", "33", null]);
  assert.deepEqual(p.errors, []);
});

test("a plate's label from the document shows no invisible characters", async () => {
  const p = await editor();
  await p.setInputFiles("#plugin-editor .ed-file", { name: "b.docx", mimeType: "application/octet-stream", buffer: Buffer.from("PK fake") });
  await p.waitForSelector(".editor-view.ed-foreign .ProseMirror .dx-plate.dx-img");
  assert.equal(await p.locator(".ProseMirror .dx-plate.dx-img").textContent(), "schemegnp.exe");
  assert.equal(await p.locator(".ProseMirror .dx-block-label").textContent(), "таблица");
  assert.deepEqual(await invisibleShown(p), []);
});

test("the editor's notices leave its note and bars in view; the tab shows no empty side panel", async () => {
  const p = await editor();
  await openForeign(p);
  await p.waitForSelector('.toast:has-text("Документ открыт")');
  const covered = await p.evaluate(() => {
    const out = [];
    for (const t of document.querySelectorAll(".toast")) {
      const a = t.getBoundingClientRect();
      for (const el of document.querySelectorAll(".ed-foreign-note, .ed-toolbar, .ed-status")) {
        const b = el.getBoundingClientRect();
        if (b.width && a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom) out.push(el.className);
      }
    }
    return out;
  });
  assert.deepEqual(covered, []);
  // The panel button has nothing to open here.
  await p.locator(".rail .rail-btn").first().click({ force: true });
  assert.equal(await p.evaluate(() => document.body.classList.contains("panel-open")), false);
  assert.equal(await p.getByText("В этом модуле панель не используется").count(), 0);
});

test("the program's refusals of a document read in Russian, with the program's text in brackets", async () => {
  const p = await editor();
  const cases = [
    ["docx main part not found", "Основная часть документа DOCX (word/document.xml) пуста или отсутствует: текста в нём нет (docx main part not found)"],
    ["invalid docx: docx fidelity: not a valid zip: zip: not a valid zip file", "Файл не читается как документ DOCX (invalid docx: docx fidelity: not a valid zip: zip: not a valid zip file)"],
    // A text the page does not know still leads in Russian.
    ["docx: something new", "Не удалось открыть документ DOCX (docx: something new)"],
  ];
  for (const [said, shown] of cases) {
    rt.on("DocxOpen", () => {
      throw Object.assign(new Error(said), { status: 400 });
    });
    await p.setInputFiles("#plugin-editor .ed-file", { name: "пустой.docx", mimeType: "application/octet-stream", buffer: Buffer.from("PK fake") });
    await p.locator(".toast.error", { hasText: said }).waitFor();
    assert.deepEqual(await p.locator(".toast.error", { hasText: said }).allInnerTexts(), [shown]);
  }
  // Saving a document whose editing the program no longer holds.
  rt.on("DocxOpen", (r) => ({ sessionId: "0123456789abcdef0123456789abcdef", name: r?.name ?? "a.docx", html: OPENED, blocks: 8, rawCount: 2, warnings: [] }));
  rt.on("DocxSave", () => {
    throw Object.assign(new Error("docx session not found"), { status: 404 });
  });
  await openForeign(p);
  await p.locator('.ed-status [data-cmd="docx"]').click();
  await p.locator(".toast.error", { hasText: "docx session not found" }).waitFor();
  assert.match(await p.locator(".toast.error", { hasText: "docx session not found" }).innerText(), /^Правка этого документа уже закрыта или устарела: откройте файл заново \(docx session not found\)$/);
  rt.on("DocxSave", () => ({ url: "/api/export-file/x.docx", path: "/ws/.quorel/exports/x.docx", name: "x.docx", size: 1 }));
});
