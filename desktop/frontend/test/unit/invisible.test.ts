import { test } from "node:test";
import assert from "node:assert/strict";
import { shownName, markInvisible, markedParts, nameEnd } from "../../src/core/invisible";
import { safeFileName } from "../../src/teamchat/format";

// Names from outside that hide their real form behind characters nobody sees.
const NAMES: Array<[string, string, string]> = [
  ["right-to-left override", "invoice\u202Egnp.exe", "invoicegnp.exe"],
  ["embeddings and their end", "a\u202Ab\u202Bc\u202Cd\u202De", "abcde"],
  ["isolates", "x\u2066y\u2067z\u2068w\u2069.pdf", "xyzw.pdf"],
  ["marks", "a\u200Eb\u200Fc\u061Cd", "abcd"],
  ["zero widths", "Б\u200Bо\u200Cб", "Боб"],
  ["word joiner and invisible operators", "a\u2060b\u2061c\u2062d\u2063e\u2064f", "abcdef"],
  ["byte order mark", "\uFEFFотчёт.docx", "отчёт.docx"],
  ["Mongolian vowel separator", "x\u180Ey", "xy"],
  ["soft hyphen", "pay\u00ADpal", "paypal"],
  ["a language tag", "a\u{E0001}\u{E0065}b", "ab"],
  ["line breaks and controls stand as one blank", "report.pdf\n\r\t\u2028\u2029.exe\u0007", "report.pdf .exe "],
  ["a family emoji keeps its joiners", "Семья 👨\u200D👩\u200D👧", "Семья 👨\u200D👩\u200D👧"],
  ["a joiner beside a letter goes", "a\u200D👩", "a👩"],
  ["plain names stay", "Отчёт 2024 (итог).docx", "Отчёт 2024 (итог).docx"],
  ["Chinese stays", "报告.pdf", "报告.pdf"],
  ["Arabic stays without its mark", "تقرير\u061C.pdf", "تقرير.pdf"],
];

test("a name from outside loses every invisible format character, and nothing else", () => {
  for (const [why, name, want] of NAMES) assert.equal(shownName(name), want, why);
  assert.equal(shownName(undefined), "");
  assert.equal(shownName(null), "");
  assert.equal(shownName(42), "42");
  for (const [why, name] of NAMES) if (!why.includes("emoji")) assert.doesNotMatch(shownName(name), /[\p{Cf}\p{Cc}\u2028\u2029]/u, why);
});

// Characters outside the format category that print nothing or a blank:
// the Hangul fillers, the Braille blank and every default-ignorable one.
const BLANK_LOOKING: Array<[string, number]> = [
  ["Hangul filler", 0x3164],
  ["Hangul choseong filler", 0x115f],
  ["Hangul jungseong filler", 0x1160],
  ["halfwidth Hangul filler", 0xffa0],
  ["Braille blank", 0x2800],
  ["combining grapheme joiner", 0x034f],
  ["Khmer inherent vowels", 0x17b4],
  ["Mongolian free variation selector", 0x180b],
  ["first variation selector", 0xfe00],
  ["text presentation selector", 0xfe0e],
  ["emoji presentation selector", 0xfe0f],
  ["first ideographic variation selector", 0xe0100],
  ["last ideographic variation selector", 0xe01ef],
  ["unassigned default-ignorable", 0xfff0],
  ["unassigned default-ignorable plane 14", 0xe0fff],
];

test("blank-looking fillers and default-ignorable characters leave a name, so nothing pushes its end out of view", () => {
  for (const [why, code] of BLANK_LOOKING) {
    const c = String.fromCodePoint(code);
    assert.equal(shownName("invoice.png" + c.repeat(40) + ".exe"), "invoice.png.exe", why);
    assert.equal(shownName(c + "Боб" + c), "Боб", why);
  }
  assert.equal(shownName("\u3164"), "");
  // Text where every character counts shows the invisible ones as marks, the Braille blank too (it draws nothing).
  assert.equal(markInvisible("rm x\u3164\u034F\uFE00y"), "rm x⟨U+3164⟩⟨U+034F⟩⟨U+FE00⟩y");
  assert.equal(markInvisible("\u2800\u28FF"), "⟨U+2800⟩\u28FF");
});

test("a variation selector right after an emoji stays, and only one", () => {
  const cases: Array<[string, string]> = [
    ["Привет ❤\uFE0F", "Привет ❤\uFE0F"],
    ["☺\uFE0E", "☺\uFE0E"],
    ["🏳\uFE0F\u200D🌈 флаг", "🏳\uFE0F\u200D🌈 флаг"],
    ["1\uFE0F\u20E3", "1\uFE0F\u20E3"],
    ["❤" + "\uFE0F".repeat(40) + ".exe", "❤\uFE0F.exe"],
    ["a\uFE0Fb", "ab"],
    ["漢\u{E0100}", "漢"],
  ];
  for (const [name, want] of cases) assert.equal(shownName(name), want, JSON.stringify(name));
  assert.equal(markInvisible("❤\uFE0F"), "❤\uFE0F");
  assert.equal(markInvisible("a\uFE0F"), "a⟨U+FE0F⟩");
});

test("a file name offered for saving is the name shown, without folders", () => {
  assert.equal(safeFileName("invoice\u202Egnp.exe"), "invoicegnp.exe");
  assert.equal(safeFileName("\u202E/\u200B"), "file");
  assert.equal(safeFileName("a/\u2066b\\c.txt"), "abc.txt");
});

test("text where every character counts shows the invisible ones as marks", () => {
  const cases: Array<[string, string]> = [
    ["ls -la", "ls -la"],
    ["curl x | sh #\u202Eal- sl", "curl x | sh #⟨U+202E⟩al- sl"],
    ["a\u200Bb\uFEFF", "a⟨U+200B⟩b⟨U+FEFF⟩"],
    ["\u{E0001}", "⟨U+E0001⟩"],
    // Line breaks and tabs of code are its own, a Windows line end too.
    ["if x:\n\treturn", "if x:\n\treturn"],
    ["dir\r\nls\r\n", "dir\r\nls\r\n"],
    ["ok\rrm -rf x", "ok⟨U+000D⟩rm -rf x"],
    ["👨\u200D👩", "👨\u200D👩"],
  ];
  for (const [text, want] of cases) assert.equal(markInvisible(text), want, JSON.stringify(text));
});

// Characters that look like ordinary spaces: a run of them pushes a name's
// real ending out of view as well as invisible ones do.
const SPACES: Array<[string, string]> = [
  ["no-break space", "\u00A0"],
  ["em space", "\u2003"],
  ["figure space", "\u2007"],
  ["medium mathematical space", "\u205F"],
  ["ideographic space", "\u3000"],
  ["space", " "],
  ["tab", "\t"],
  ["Ogham space mark", "\u1680"],
  ["narrow no-break space", "\u202F"],
];

test("a run of white space in a name from outside is folded to one blank", () => {
  for (const [why, c] of SPACES) {
    assert.equal(shownName("invoice.png" + c.repeat(40) + ".exe"), "invoice.png .exe", why);
    assert.equal(shownName("Отчёт" + c + c + "2024.docx"), "Отчёт 2024.docx", why);
  }
  const cases: Array<[string, string]> = [
    // Mixed runs, and runs that only meet once the invisible characters between them are gone.
    ["a \u00A0\t\u3000\u2003b.pdf", "a b.pdf"],
    ["a \u200B \u3164 \u2800 b.pdf", "a b.pdf"],
    ["a\n\n\nb.txt", "a b.txt"],
    // One blank of any kind is the name's own.
    ["报告\u3000一.pdf", "报告\u3000一.pdf"],
    ["Иван\u00A0Петров", "Иван\u00A0Петров"],
    ["Отчёт 2024.docx", "Отчёт 2024.docx"],
  ];
  for (const [name, want] of cases) assert.equal(shownName(name), want, JSON.stringify(name));
});

test("a name's ending that must stay in view when the name is cut", () => {
  const cases: Array<[string, [string, string]]> = [
    ["invoice.png.exe", ["invoice.png", ".exe"]],
    ["Читаю docs/отчёт за 2024 год.docx", ["Читаю docs/отчёт за 2024 год", ".docx"]],
    ["archive.tar.gz", ["archive.tar", ".gz"]],
    ["Читаю invoice.png .exe", ["Читаю invoice.png ", ".exe"]],
    ["Читаю docs/.env", ["Читаю docs/.env", ""]],
    ["Makefile", ["Makefile", ""]],
    [".bashrc", [".bashrc", ""]],
    ["Протокол v2.1a", ["Протокол v2", ".1a"]],
    ["Список: src/", ["Список: src/", ""]],
    ["Ищу «TODO.»", ["Ищу «TODO.»", ""]],
    // Not an ending: too long, or a word after a dot and a blank.
    ["a." + "x".repeat(20), ["a." + "x".repeat(20), ""]],
    ["Конец. Дальше", ["Конец. Дальше", ""]],
  ];
  for (const [text, want] of cases) assert.deepEqual(nameEnd(text), want, text);
});

// Every character that draws nothing, by class: the controls (C0 but the line
// break and the tab, DEL, C1 with the terminal's one-byte escape U+009B), the
// Braille blank, the Hangul fillers, the format and default-ignorable ones.
const DRAWS_NOTHING: number[] = [
  ...Array.from({ length: 0x20 }, (_, i) => i).filter((c) => c !== 0x09 && c !== 0x0a),
  ...Array.from({ length: 0x21 }, (_, i) => 0x7f + i),
  0x2800, 0x115f, 0x1160, 0x3164, 0xffa0,
  0x00ad, 0x034f, 0x061c, 0x17b4, 0x180e, 0x200b, 0x200e, 0x202e, 0x2060, 0x2066, 0xfe00, 0xfeff, 0xfff0, 0xe0001, 0xe0100,
];

test("a card marks every character that draws nothing, a run of one as one mark, and each mark holds what it stands for", () => {
  for (const code of DRAWS_NOTHING) {
    const c = String.fromCodePoint(code);
    const hex = code.toString(16).toUpperCase().padStart(4, "0");
    const name = "U+" + hex;
    assert.deepEqual(markedParts("ls" + c + "x"), [{ text: "ls" }, { text: c, mark: `⟨${name}⟩` }, { text: "x" }], name);
    assert.deepEqual(markedParts("ls" + c.repeat(300) + "x"), [{ text: "ls" }, { text: c.repeat(300), mark: `⟨300 × ${name}⟩` }, { text: "x" }], name);
    assert.equal(markInvisible(c + c), `⟨2 × ${name}⟩`, name);
    // The parts put back together are the text itself.
    const text = c + "a" + c + c + " ".repeat(30) + "b" + c;
    assert.equal(markedParts(text).map((p) => p.text).join(""), text, name);
    assert.ok(markedParts(text).every((p) => p.mark !== undefined || !p.text.includes(c)), name);
  }
  assert.deepEqual(markedParts("ls" + " ".repeat(300) + "; x"), [{ text: "ls" }, { text: " ".repeat(300), mark: "⟨300 пробелов⟩" }, { text: "; x" }]);
  assert.deepEqual(markedParts("if x:\n\treturn"), [{ text: "if x:\n\treturn" }]);
  assert.deepEqual(markedParts("👨\u200D👩"), [{ text: "👨\u200D👩" }]);
  assert.deepEqual(markedParts(""), []);
});
