import { test } from "node:test";
import assert from "node:assert/strict";
import { fileStem, foreignMarkOutside, rowsToCSV, rowsToTSV, safeCell, stripDataUrl, structureSignature, type SigNode } from "../../src/editor/doc-rules";

// A document node as the editor's model has it, small enough to write by hand.
function el(type: string, attrs: Record<string, unknown>, ...children: SigNode[]): SigNode {
  return { type: { name: type }, attrs, isText: false, childCount: children.length, child: (i) => children[i] };
}
function text(t: string, ...marks: string[]): SigNode {
  return { type: { name: "text" }, attrs: { t }, isText: true, childCount: 0, child: () => { throw new Error("none"); }, marks: marks.map((m) => ({ type: { name: m } })) };
}

test("a bold word keeps the structure; a new heading level, split paragraph or lost address does not", () => {
  const doc = (...blocks: SigNode[]) => el("doc", {}, ...blocks);
  const head = (level: number) => el("heading", { level, dxB: "1", dxPid: "AB12" }, text("Заголовок"));
  const para = (...t: SigNode[]) => el("paragraph", { dxB: "2" }, ...t);
  const base = structureSignature(doc(head(1), para(text("один два три"))));
  assert.equal(structureSignature(doc(head(1), para(text("один "), text("два", "bold"), text(" три")))), base);
  assert.notEqual(structureSignature(doc(head(2), para(text("один два три")))), base);
  assert.notEqual(structureSignature(doc(head(1), para(text("один")), el("paragraph", {}, text("два три")))), base);
  assert.notEqual(structureSignature(doc(head(1), el("paragraph", {}, text("один два три")))), base);
  // Cells carry their spans: a merge changes the shape.
  const cell = (colspan: number) => el("tableCell", { dxTc: "0", colspan, rowspan: 1 }, para(text("x")));
  assert.notEqual(structureSignature(doc(el("table", { dxB: "3" }, el("tableRow", {}, cell(1))))), structureSignature(doc(el("table", { dxB: "3" }, el("tableRow", {}, cell(2))))));
});

test("marks outside the allowed set are found, the allowed ones pass", () => {
  const d = (...marks: string[]) => el("doc", {}, el("paragraph", {}, text("a", ...marks)));
  assert.equal(foreignMarkOutside(d("bold", "italic", "underline", "strike", "superscript", "subscript")), null);
  assert.equal(foreignMarkOutside(d("bold", "link")), "link");
  assert.equal(foreignMarkOutside(d("textStyle")), "textStyle");
});

test("cells that would start a spreadsheet formula get an apostrophe", () => {
  for (const [cell, want] of [["=SUM(A1)", "'=SUM(A1)"], ["+7 900", "'+7 900"], ["-5", "'-5"], ["@cmd", "'@cmd"], ["обычный", "обычный"], [" =x", " =x"], ["", ""]]) {
    assert.equal(safeCell(cell), want, cell);
  }
  assert.equal(rowsToTSV([["=1+1", "a\tb"], ["x", "-2"]]), "'=1+1\ta b\nx\t'-2");
  assert.equal(rowsToCSV([["=HYPERLINK(\"x\")", "a,b"]]), "\"'=HYPERLINK(\"\"x\"\")\",\"a,b\"");
});

test("file names lose their extension and the characters file systems refuse", () => {
  assert.equal(fileStem("Отчёт.md"), "Отчёт");
  assert.equal(fileStem("Отчёт.DOCX"), "Отчёт");
  assert.equal(fileStem('a/b\\c:d*e?f"g<h>i|j\r\n\tk'), "a_b_c_d_e_f_g_h_i_j_k");
  assert.equal(fileStem("  ::  "), "_");
  assert.equal(fileStem("   "), "document");
});

test("a data URL is stripped to bare base64", () => {
  assert.equal(stripDataUrl("data:application/octet-stream;base64,UEsDBA=="), "UEsDBA==");
  assert.equal(stripDataUrl("UEsDBA=="), "UEsDBA==");
});
