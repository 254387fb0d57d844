import { test } from "node:test";
import assert from "node:assert/strict";
import { detectArtifact, artifactTitle, artifactMeta, normaliseType } from "../../src/chat/artifact-detect";

test("a marker names the kind in Russian or English, any case; its text is shown without it", () => {
  const cases: Array<[string, string | null, string]> = [
    ["[artifact: договор]\nДоговор поставки\n\n1. Предмет", "contract", "Договор поставки\n\n1. Предмет"],
    ["\n  [ARTIFACT:Letter]\nТекст", "letter", "Текст"],
    ["[artifact: служебная записка]\nО закупке", "memo", "О закупке"],
    ["[artifact: кп]\nЦены", "proposal", "Цены"],
    ["[artifact: contract_draft]\nx", "contract", "x"],
    ["[artifact: стих]\nx", "other", "x"],
    ["Текст [artifact: договор]", null, ""],
  ];
  for (const [text, type, body] of cases) {
    const a = detectArtifact(text);
    assert.equal(a?.type ?? null, type, text);
    if (a) assert.equal(a.body, body, text);
  }
  assert.equal(normaliseType(" Отчёта "), "report");
});

test("without a marker the text's own shape decides, in order", () => {
  const cases: Array<[string, string | null]> = [
    ["Уважаемый Иван Петрович!\n\nПрошу рассмотреть заявку.\n\nС уважением,\nАнна", "letter"],
    ["Уважаемый Иван Петрович!\n\nПрошу рассмотреть заявку.", null],
    ["Служебная записка\nО переносе отпуска", "memo"],
    ["Коммерческое предложение\nСтоимость работ: 100 000 ₽", "proposal"],
    ["Протокол встречи 12.03\n- Присутствовали: все", "protocol"],
    ["Статус\n- Сделано: вёрстка\n- В работе: API", "report"],
    ["План запуска\n1. Сборка — 10:00\n2. Проверка", "plan"],
    ["Стороны договорились о поставке товара.", "contract"],
    ["Итоги:\n- первое\n- второе", "summary"],
    ["Итоги:\n- первое\n- второе" + " слово".repeat(250), null],
    ["Просто ответ на вопрос о погоде.", null],
  ];
  for (const [text, type] of cases) assert.equal(detectArtifact(text)?.type ?? null, type, text);
});

test("the title is a short first line that is not a salutation, an addressee or a list item", () => {
  const cases: Array<[string, string]> = [
    ["Договор поставки\nтекст", "Договор поставки"],
    ["\n\n## План запуска\n", "План запуска"],
    ["Уважаемый Иван!\n", ""],
    ["Кому: директору\n", ""],
    ["№ 15 от 01.02\n", ""],
    ["1. Первое\n", ""],
    ["- пункт\n", ""],
    ["А1 формат\n", ""],
    ["x".repeat(91) + "\n", ""],
  ];
  for (const [body, title] of cases) assert.equal(artifactTitle(body), title, body);
  assert.equal(artifactMeta("Письмо\nГосподину Иванову И. И., директору"), "Господину Иванову И");
  assert.equal(artifactMeta("Уважаемая Анна Сергеевна!\nТекст."), "Уважаемая Анна Сергеевна!");
  assert.equal(artifactMeta("Без адресата."), "");
});
