import { test } from "node:test";
import assert from "node:assert/strict";
import { helpMatches } from "../../src/ui/help-search";
import { HELP } from "../../src/ui/help-content";

test("help search finds other forms of a word", () => {
  const cases: Array<[string, string, boolean]> = [
    ["почта", "Настройки почты", true],
    ["почта", "Письмо уйдёт по почте", true],
    ["Почту", "почтовый ящик", true],
    ["документы", "открыть документ", true],
    ["голосовой ввод", "Голосового ввода язык", true],
    ["ёлка", "елки", true],
    ["почта", "Голосовой ввод", false],
    ["ввод тема", "голосовой ввод", false],
    ["", "что угодно", true],
  ];
  for (const [q, text, want] of cases) assert.equal(helpMatches(q, text), want, `${q} / ${text}`);
});

test("help has its four sections in order with ten features, eight examples and six questions", () => {
  assert.deepEqual(
    HELP.map((s) => [s.id, s.title, "cards" in s ? s.cards.length : "items" in s ? s.items.length : 1]),
    [["about", "Что это", 1], ["features", "Возможности", 10], ["examples", "Примеры", 8], ["faq", "Вопросы и ответы", 6]],
  );
});
