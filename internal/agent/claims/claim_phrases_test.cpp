/*
 * Checks the phrase tables and the output comparison directly, without an agent or a model. Most
 * tests run a table of cases whose rows sit on both sides of a rule: negation near or far, a word
 * whole or embedded, a line just short enough or just long enough. A change to a phrase table or a
 * limit is likely to show up here first.
 */
#include "internal/agent/claims/claim_phrases.h"

#include <gtest/gtest.h>

namespace quorel::agent {
namespace {

TEST(ClaimPhrasesTest, DetectDeliverableClaim) {
  struct Case {
    std::string_view answer;
    // The claim kinds are bits, so a row can expect both at once, as "Сборка прошла. Я изменил
    // main.go!" does.
    unsigned want;
  };
  const Case kCases[] = {
      {"Я создал файл main.go.", kClaimArtifact},
      {"Файл обновлён, всё готово", kClaimArtifact},
      {"Тесты прошли успешно.", kClaimExec},
      {"Exit code 0, all good.", kClaimExec},
      {"Сборка прошла. Я изменил main.go!", kClaimExec | kClaimArtifact},
      // Negation words as whole words within 30 bytes, before or after.
      {"Я не запустил тесты.", kClaimNone},
      {"Запустил, но тесты не прошли", kClaimNone},
      {"Тесты прогнаны? Нет", kClaimExec},  // the "нет" is in another sentence
      {"Нет, файл создан не был", kClaimNone},
      // Quotation marks and dashes outside ASCII are word boundaries.
      {"Сервер «не» запустил", kClaimNone},
      {"Готово ✅ — тесты прошли", kClaimExec},
      // A word that only ends in "не" does not negate.
      {"В кухне запустил сборку.", kClaimExec},
      // A negation more than 30 bytes away does not count.
      {"Не надо волноваться, всё хорошо, я запустил сервер.", kClaimExec},
      // Hypothetical sentences claim nothing.
      {"Я бы создал файл config.yaml.", kClaimNone},
      {"Если нужно, я создал шаблон", kClaimNone},
      {"Можно сказать, что тесты прошли", kClaimNone},
      // Claims inside code and quotations are ignored.
      {"Вот пример:\n```\nя создал файл\n```\nГотово.", kClaimNone},
      {"Выведите `я создал` в консоль.", kClaimNone},
      {"> я создал файл\nЭто цитата из задачи.", kClaimNone},
      // Claim phrases match inside longer words.
      {"Перезапустил сервис.", kClaimExec},
      {"Ответ на вопрос: монада — это моноид в категории эндофункторов.", kClaimNone},
      {"", kClaimNone},
  };
  for (const Case& c : kCases) {
    // Names the failing row, since the rows share a single EXPECT line.
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(DetectDeliverableClaim(c.answer), c.want);
  }
}

// Each text goes through all three functions, because their tables are independent and one request
// can ask for work and forbid it at once.
TEST(ClaimPhrasesTest, RequestAnalysis) {
  struct Case {
    std::string_view text;
    bool work;
    bool forbids;
    bool verbatim;
  };
  const Case kCases[] = {
      {"", true, false, false},
      {"   \n", true, false, false},
      {"Что такое монада?", false, false, false},
      {"посмотри блог", true, false, false},  // "лог" inside a longer word
      {"Please fix the parser", true, false, false},
      {"please fix", false, false, false},  // "fix " needs its blank
      {"Исправь ошибку, но ничего не меняй в тестах", true, true, false},
      {"Don't use tools, just explain", false, true, false},
      {"Запусти ls и покажи вывод дословно", true, false, true},
      {"paste the output of uname", false, false, true},
      {"ТОЛЬКО ТЕКСТ, пожалуйста", false, true, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RequestAsksForWork(c.text), c.work);
    EXPECT_EQ(UserForbidsTools(c.text), c.forbids);
    EXPECT_EQ(UserRequestsVerbatimOutput(c.text), c.verbatim);
  }
}

TEST(ClaimPhrasesTest, AnswerEchoesToolOutput) {
  // "total 12" has 8 characters and is too short to count, so the directory line is the one an
  // answer has to repeat.
  const std::vector<std::string> ls = {"total 12\ndrwxr-xr-x 2 root root 4096 src\n"};
  struct Case {
    std::string_view name;
    // Outputs vary by row to test the length limit: 11 characters are ignored, which leaves
    // nothing to echo and gives true, while 12 characters must be found in the answer. The code
    // block row shows that fenced text counts here, unlike in claim detection.
    std::vector<std::string> outputs;
    std::string_view answer;
    bool want;
  };
  const Case kCases[] = {
      {"quoted bullet", ls, "Вот:\n> - drwxr-xr-x 2 root root 4096 src  \r", true},
      {"code block", ls, "```\ndrwxr-xr-x 2 root root 4096 src\n```", true},
      {"paraphrase", ls, "В папке одна директория src.", false},
      {"only short output lines", {"ok\n12345678901\n"}, "ничего", true},
      {"twelve characters must be echoed", {"123456789012\n"}, "ничего", false},
      {"lines without letters", {"------------------\n=============\n"}, "ничего", true},
      {"no outputs", {}, "ничего", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AnswerEchoesToolOutput(c.answer, c.outputs), c.want);
  }
}

TEST(ClaimPhrasesTest, NormalizeEchoLine) {
  EXPECT_EQ(NormalizeEchoLine("  >> * item text \r"), "item text");
  // Trimming comes first and leaves a lone "-", which the bullet rule does not touch; it is
  // dropped for having no letter or digit.
  EXPECT_EQ(NormalizeEchoLine("- "), "");
  EXPECT_EQ(NormalizeEchoLine("--- | ---"), "");
}

// Builds a tool result with just the fields that ExecToolOutputs reads: role, name and content.
provider::Message Tool(std::string name, std::string content) {
  provider::Message m;
  m.role = "tool";
  m.name = std::move(name);
  m.content = std::move(content);
  return m;
}

TEST(ClaimPhrasesTest, ExecToolOutputsNewestFirstWithinTheLimitReturnedOldestFirst) {
  // The "read" result and the empty bash result must be missing from all expected lists. The three
  // others have 12, 6 and 20 bytes.
  const std::vector<provider::Message> messages = {
      Tool("bash", "first-output"), Tool("read", "not exec"), Tool("powershell", "second"),
      Tool("bash", ""), Tool("bash", "third-output-is-long")};
  // A limit of 0 selects the default, which all 38 bytes fit into.
  EXPECT_EQ(ExecToolOutputs(messages, 0),
            (std::vector<std::string>{"first-output", "second", "third-output-is-long"}));
  // 20 + 6 bytes fit in 26; the oldest would pass the limit.
  EXPECT_EQ(ExecToolOutputs(messages, 26),
            (std::vector<std::string>{"second", "third-output-is-long"}));
  // The newest output always counts, whatever its size.
  EXPECT_EQ(ExecToolOutputs(messages, 3), (std::vector<std::string>{"third-output-is-long"}));
}

}  // namespace
}  // namespace quorel::agent
