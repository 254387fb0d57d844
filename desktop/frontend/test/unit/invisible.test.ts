import { test } from "node:test";
import assert from "node:assert/strict";
import { shownName, markInvisible } from "../../src/core/invisible";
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
  ["line breaks and controls stand as blanks", "report.pdf\n\r\t\u2028\u2029.exe\u0007", "report.pdf" + " ".repeat(5) + ".exe "],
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
    // Line breaks and tabs of code are its own.
    ["if x:\n\treturn", "if x:\n\treturn"],
    ["👨\u200D👩", "👨\u200D👩"],
  ];
  for (const [text, want] of cases) assert.equal(markInvisible(text), want, JSON.stringify(text));
});
