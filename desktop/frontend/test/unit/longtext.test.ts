import { test } from "node:test";
import assert from "node:assert/strict";
import { overLimit, previewLine, utf8Length, SEND_LIMIT } from "../../src/teamchat/longtext";

test("a text's UTF-8 size is what the program counts, lone surrogates as U+FFFD; the limit is checked on it", () => {
  const texts = ["", "abc", "жук", "€", "😀", "a😀b", "\ud800", "x\udc00y", "\ud83d", "ж".repeat(1000) + "😀".repeat(1000) + "q".repeat(1000)];
  for (const t of texts) assert.equal(utf8Length(t), new TextEncoder().encode(t).length, JSON.stringify(t.slice(0, 8)));
  const cases: Array<[string, string, boolean]> = [
    ["a megabyte of Latin letters", "x".repeat(SEND_LIMIT), false],
    ["a byte more", "x".repeat(SEND_LIMIT + 1), true],
    ["a megabyte of Cyrillic letters", "ж".repeat(SEND_LIMIT / 2), false],
    ["a Cyrillic letter more", "ж".repeat(SEND_LIMIT / 2 + 1), true],
    ["astral characters of a megabyte", "😀".repeat(SEND_LIMIT / 4), false],
    ["one astral character more", "😀".repeat(SEND_LIMIT / 4 + 1), true],
    ["three-byte characters past a third of the limit", "€".repeat(SEND_LIMIT / 3 + 1), true],
  ];
  for (const [name, text, over] of cases) assert.equal(overLimit(text), over, name);
});

test("a held text's preview is its first line, cut short, never inside a surrogate pair", () => {
  assert.equal(previewLine("первая строка\nвторая"), "первая строка…");
  assert.equal(previewLine("коротко"), "коротко");
  assert.equal(previewLine("x".repeat(200)), "x".repeat(160) + "…");
  assert.equal(previewLine("x".repeat(159) + "😀" + "y"), "x".repeat(159) + "…");
});
