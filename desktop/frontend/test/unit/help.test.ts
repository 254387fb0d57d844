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

test("help promises nothing this build lacks", () => {
  const all = JSON.stringify(HELP);
  for (const missing of ["скреп", "Прикрепите", "SMTP", "почт", "DOCX", "PDF", "Командн", "общий чат", "анимац"]) assert.ok(!all.includes(missing), missing);
});
