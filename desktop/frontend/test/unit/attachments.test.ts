import { test } from "node:test";
import assert from "node:assert/strict";
import { composeMessage, cutNote, cutText, decodeText, filesToSend, htmlToText, kindOf, partHeading, readComposed, type Pending, type Recognition } from "../../src/attach/kinds";
import { csvOf, tsvOf } from "../../src/attach/table-text";
import { ocrScale, preprocess } from "../../src/attach/page-ocr";

test("files are classified by type, then by name where the type says nothing", () => {
  const cases: Array<[string, string, string]> = [
    ["notes.md", "", "text"],
    ["report.docx", "application/zip", "docx"],
    ["report.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"],
    ["scan.pdf", "application/octet-stream", "pdf"],
    ["scan.PDF", "application/download", "pdf"],
    ["shot.png", "image/png", "image"],
    ["logo.svg", "image/svg+xml", "none"],
    ["archive.zip", "application/zip", "none"],
    ["run.py", "", "text"],
    ["data.json", "application/json", "text"],
    ["fake.pdf", "text/plain", "text"],
  ];
  for (const [name, mime, want] of cases) assert.equal(kindOf(name, mime), want, name + " " + mime);
});

test("a Windows-1251 text is read as Cyrillic; UTF-8 stays UTF-8", () => {
  // "Привет, мир" in Windows-1251.
  const cp1251 = new Uint8Array([0xcf, 0xf0, 0xe8, 0xe2, 0xe5, 0xf2, 0x2c, 0x20, 0xec, 0xe8, 0xf0]);
  assert.equal(decodeText(cp1251), "Привет, мир");
  assert.equal(decodeText(new TextEncoder().encode("Привет, мир")), "Привет, мир");
  // One stray byte in a long UTF-8 text is below the one-in-a-hundred line.
  const long = new TextEncoder().encode("ж".repeat(200) + "\xff");
  const mixed = new Uint8Array([...new TextEncoder().encode("ж".repeat(200)), 0xff]);
  assert.ok(long.length > 0);
  assert.equal(decodeText(mixed), "ж".repeat(200) + "\uFFFD");
});

test("the DOCX HTML becomes lines, with at most one blank line between", () => {
  assert.equal(htmlToText("<h1>Заголовок</h1><p>Один<br>два</p>\n\n\n<p> </p><p>&lt;три&gt; &amp;</p><table><tr><td>a</td><td>b</td></tr></table>"), "Заголовок\nОдин\nдва\n\n<три> &\nab");
});

const file = (name: string, type: string, size = 10): Pending => ({ name, type, size, data: "data:" + type + ";base64,AAAA" });
const done = (text: string, extra: Partial<Recognition> = {}): Recognition => ({ text, progress: "", done: true, ...extra });

test("the message carries what was read, failures and an inventory line for unreadable files", () => {
  const files = [file("shot.png", "image/png"), file("scan.pdf", "application/pdf"), file("a.zip", "application/zip", 2048), file("photo.jpg", "image/jpeg")];
  const ocr = [done("текст"), done("", { error: "pdf module failed" }), undefined, done("", { noText: true })];
  const msg = composeMessage("Смотри", files, ocr, [undefined, undefined, undefined, { description: "кот", progress: "", done: true }]);
  assert.equal(
    msg,
    "Смотри\n\n--- Extracted content from attached files ---\n\n### OCR from shot.png\nтекст\n\n### OCR from scan.pdf\nТекст не извлечён: [pdf module failed]\n\n### a.zip\n[content not read — attached by reference: application/zip, 2,0 КБ]\n\n### Vision description of photo.jpg\nкот",
  );
  // A photograph without text adds nothing.
  assert.equal(composeMessage("x", [file("p.jpg", "image/jpeg")], [done("", { noText: true })], []), "x");
});

test("a text cut to the limit says so, and how much of how much was kept, in the message too", () => {
  const cut = cutText("ж".repeat(1_359_153));
  assert.equal(cut.text.length, 20_000);
  assert.deepEqual({ truncated: cut.truncated, total: cut.total }, { truncated: true, total: 1_359_153 });
  assert.equal(cutNote(20_000, 1_359_153), "обрезано: 20 000 из 1 359 153 знаков");
  assert.equal(cutNote(20_000, 20_001), "обрезано: 20 000 из 20 001 знака");
  assert.equal(cutNote(20_000, 20_011), "обрезано: 20 000 из 20 011 знаков");
  const msg = composeMessage("Кратко", [file("отчёт.pdf", "application/pdf")], [done("начало", { cut: { kept: 20_000, total: 1_359_153 } })], []);
  assert.equal(msg, "Кратко\n\n--- Extracted content from attached files ---\n\n### OCR from отчёт.pdf\nначало\n[обрезано: 20 000 из 1 359 153 знаков]");
});

test("images go whenever the model may see them; recognised documents and unreadable files stay behind", () => {
  const files = [file("shot.png", "image/png"), file("ok.pdf", "application/pdf"), file("bad.pdf", "application/pdf"), file("a.zip", "application/zip")];
  const ocr = [done("текст"), done("pdf text"), done("", { error: "x" }), undefined];
  assert.deepEqual(filesToSend(files, ocr, true).map((f) => f.name), ["shot.png", "bad.pdf"]);
  assert.deepEqual(filesToSend(files, ocr, null).map((f) => f.name), ["shot.png", "bad.pdf"]);
  assert.deepEqual(filesToSend(files, ocr, false).map((f) => f.name), ["bad.pdf"]);
});

test("table text: CSV quotes commas, quotes and line feeds; formulas are defused", () => {
  const rows = [["Имя", "Сумма"], ["Иванов, И.", "=1+1"], ['a "b"', "@x"]];
  assert.equal(csvOf(rows), '\uFEFFИмя,Сумма\r\n"Иванов, И.",\'=1+1\r\n"a ""b""",\'@x');
  assert.equal(tsvOf([["a", "-3"]]), "a\t'-3");
});

test("OCR preprocessing: the long side goes to 2200 within 0.5x to 3x; dark pictures are inverted", () => {
  assert.equal(ocrScale(1100, 500), 2);
  assert.equal(ocrScale(100, 50), 3);
  assert.equal(ocrScale(12000, 9000), 0.5);
  const dark = new Uint8ClampedArray([10, 10, 10, 255, 200, 200, 200, 255, 10, 10, 10, 255]);
  preprocess(dark);
  assert.deepEqual([dark[0], dark[4]], [255, 0]);
  const light = new Uint8ClampedArray([50, 50, 50, 255, 250, 250, 250, 255, 250, 250, 250, 255]);
  preprocess(light);
  assert.deepEqual([light[0], light[4]], [0, 255]);
});

test("a sent message is taken apart again: the user's text, each file's part and its cut, whatever the file holds", () => {
  const files = [file("скан.png", "image/png"), file("отчёт.pdf", "application/pdf"), file("заметки.md", "text/markdown"), file("битый.pdf", "application/pdf"), file("a.zip", "application/zip", 2048), file("кот.jpg", "image/jpeg")];
  const md = "# Заметки\n\n### Итоги\n\nвсё\n\n### OCR\nне заголовок файла";
  const ocr = [
    done("текст со скана"),
    done("начало отчёта", { cut: { kept: 20_000, total: 1_359_153 } }),
    done(md),
    done("", { error: "pdf module failed" }),
    undefined,
    done("", { noText: true }),
  ];
  const vision = [undefined, undefined, undefined, undefined, undefined, { description: "рыжий кот\nна окне", progress: "", done: true }];
  const sent = composeMessage("Сравни\n\nфайлы", files, ocr, vision);
  const { text, parts } = readComposed(sent);
  assert.equal(text, "Сравни\n\nфайлы");
  assert.deepEqual(parts, [
    { kind: "read", name: "скан.png", body: "текст со скана" },
    { kind: "read", name: "отчёт.pdf", body: "начало отчёта", cut: "обрезано: 20 000 из 1 359 153 знаков" },
    { kind: "read", name: "заметки.md", body: md },
    { kind: "failed", name: "битый.pdf", body: "pdf module failed" },
    { kind: "reference", name: "a.zip", body: "application/zip, 2,0 КБ" },
    { kind: "described", name: "кот.jpg", body: "рыжий кот\nна окне" },
  ]);
  assert.deepEqual(parts.map(partHeading), ["Распознанный текст", "Текст PDF", "Текст файла", "Текст PDF", "Не прочитан, приложен ссылкой", "Описание изображения"]);
  // Files alone, with no words of the user's.
  const alone = readComposed(composeMessage("", [file("a.docx", "")], [done("абзац")], []));
  assert.deepEqual(alone, { text: "", parts: [{ kind: "read", name: "a.docx", body: "абзац" }] });
  assert.equal(partHeading(alone.parts[0]), "Текст документа");
  // A message with no parts, or one whose parts cannot be read, is all the user's.
  assert.deepEqual(readComposed("просто вопрос"), { text: "просто вопрос", parts: [] });
  const odd = "вопрос\n\n--- Extracted content from attached files ---\n\nчто-то своё";
  assert.deepEqual(readComposed(odd), { text: odd, parts: [] });
});
