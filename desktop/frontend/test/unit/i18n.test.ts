import { test } from "node:test";
import assert from "node:assert/strict";
import { coreText, tn } from "../../src/core/i18n";
import { pluralForm } from "../../src/core/plural";

test("counted texts take the Russian form the number asks for", () => {
  const cases: Array<[number, 0 | 1 | 2]> = [[0, 2], [1, 0], [2, 1], [4, 1], [5, 2], [11, 2], [12, 2], [14, 2], [21, 0], [22, 1], [101, 0], [102, 1], [111, 2], [112, 2], [1000, 2]];
  for (const [n, form] of cases) assert.equal(pluralForm(n), form, String(n));
  assert.equal(tn("history.earlier", 102), "Показать ещё 102 предыдущих сообщения");
  assert.equal(tn("history.earlier", 1), "Показать ещё 1 предыдущее сообщение");
  assert.equal(tn("history.earlier", 270), "Показать ещё 270 предыдущих сообщений");
});

test("the core's English texts reach the user in Russian", () => {
  const cases: Array<[string, RegExp]> = [
    ["Tool bash rejected by permission policy", /^Вызов bash отклонён: разрешения не было/],
    ["Daily budget exceeded ($2.00 of $1.00) — stopping. Raise the daily budget in Settings or with QUOREL_DAILY_BUDGET.", /^Дневной бюджет исчерпан \(\$2\.00 из \$1\.00\) — ход остановлен\. .*daily_budget в config\.json.*QUOREL_DAILY_BUDGET/],
    ["Spending limit reached ($2.50 of $2.00) — stopping. Raise the spending limit in Settings or with QUOREL_SPEND_LIMIT.", /^Общий предел расхода достигнут \(\$2\.50 из \$2\.00\)/],
    ["Warning: ~80% of the daily budget used ($0.80 of $1.00).", /^Израсходовано около 80 % дневного бюджета \(\$0\.80 из \$1\.00\)\.$/],
    ["Session token budget exceeded (15 of 15 tokens) — stopped. Raise the session token limit with QUOREL_SESSION_TOKEN_LIMIT, --session-token-limit or \"session_token_limit\" in config.json.", /^Лимит токенов сессии исчерпан \(15 из 15\) — ход остановлен\./],
    ["Warning: session cost budget ~85% used ($0.85 of $1.00).", /^Израсходовано около 85 % лимита стоимости сессии \(\$0\.85 из \$1\.00\)\.$/],
    ["Daily budget exceeded ($0.000040 of $0.000030) — stopping. Raise the daily budget with QUOREL_DAILY_BUDGET.", /^Дневной бюджет исчерпан \(\$0\.000040 из \$0\.000030\)/],
    ["unknown operation EnginesList", /^в этой сборке такой возможности нет$/],
    ["module.json is not readable JSON", /^module\.json не является корректным JSON\.$/],
    ['manifest id "a" does not match the folder name "b"', /^Идентификатор "a" в module\.json не совпадает с именем папки "b"\.$/],
    ["Tool bash rejected by permission policy, said the file", /^Tool bash rejected by permission policy, said the file$/],
  ];
  for (const [text, want] of cases) assert.match(coreText(text), want, text);
});
