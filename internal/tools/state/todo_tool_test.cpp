#include "internal/tools/state/todo_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/tools/builtin_tools.h"
#include "internal/tools/state/todo_store.h"

namespace quorel::tools {
namespace {

using ::testing::StartsWith;

TEST(TodoToolTest, WithoutAStoreTheCallFails) {
  ToolOutput out = TodoToolHandler(base::Context::Background(), R"({"action":"list"})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->What(), "todo store unavailable in this context");
}

TEST(TodoToolTest, ActionsAndTheirTexts) {
  base::testing::TempDir dir;
  TodoStore store(dir / ".quorel/todo.json");
  // The context only borrows the store, so the store is declared first and outlives every call.
  const base::Context ctx = WithTodoStore(base::Context::Background(), &store);
  const ToolHandler handler = TodoTool().handler;  // the catalogue record is wired

  struct Case {
    std::string_view args;
    std::string_view text;   // expected text of a successful call
    std::string_view error;  // or the expected error
  };
  // The two adds create tasks 1 and 2 and the update changes task 1, which the later list call
  // shows. Action values and argument keys match in any letter case, yet the error quotes the
  // action as it was sent.
  const Case cases[] = {
      {R"({"action":"LIST"})", "Список задач:\n(пусто)", ""},
      {R"({"action":"add","text":"  buy milk "})",
       "Добавлено: #1 — buy milk (open).\n\n- [open] #1 — buy milk\n", ""},
      {R"({"Action":"add","TEXT":"call Bob"})",
       "Добавлено: #2 — call Bob (open).\n\n- [open] #1 — buy milk\n- [open] #2 — call Bob\n", ""},
      {R"({"action":"update","id":"1","status":"In_Progress"})",
       "#1 → in_progress\n\n- [in_progress] #1 — buy milk\n- [open] #2 — call Bob\n", ""},
      {R"({"action":"list"})",
       "Список задач:\n- [in_progress] #1 — buy milk\n- [open] #2 — call Bob\n", ""},
      {R"({"action":"add","text":"   "})", "", "todo add requires text"},
      {R"({"action":"update","id":"9","status":"done"})", "", R"(todo "9" not found)"},
      {R"({"action":"update","id":"1","status":"closed"})", "",
       R"(invalid status "closed" (use open|in_progress|done))"},
      {"{}", "", R"(unknown todo action "" (use add|update|list))"},
      {"", "", "invalid args: empty"},
      {R"({"action":"Remove"})", "", R"(unknown todo action "Remove" (use add|update|list))"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolOutput out = handler(ctx, c.args);
    // An empty error marks a case that must succeed. Empty arguments already fail in parsing,
    // while {} parses and fails only when the action is looked up.
    if (c.error.empty()) {
      ASSERT_TRUE(out.ok()) << out.error->What();
      EXPECT_EQ(out.text, c.text);
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error->What(), c.error);
    }
  }

  // Checked apart from the table because only the start of this message is fixed here.
  ToolOutput bad = handler(ctx, R"({"action": 5})");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error->What(), StartsWith("invalid args: "));
}

}  // namespace
}  // namespace quorel::tools
