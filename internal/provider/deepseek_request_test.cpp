/*
 * Checks the request body byte for byte by comparing the whole JSON string, so a change in key
 * order fails as surely as a change in a value. One test varies thinking mode, temperature, token
 * limit and streaming over a fixed message; the other runs a conversation with tools and reasoning
 * through the builder and also checks what it logs.
 */
#include "internal/provider/deepseek_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"

namespace quorel::provider {
namespace {

ChatRequest Hello() {
  return ChatRequest{.model = "deepseek-v4-flash", .messages = {{.role = "user", .content = "hi"}}};
}

// The messages part is the same in each case of the table, so the cases spell out only what
// follows it.
constexpr std::string_view kHelloMessages =
    R"("messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}])";

TEST(DeepSeekBodyTest, ThinkingTemperatureAndLimits) {
  struct Case {
    const char* name;
    ChatRequest request;
    ThinkingMode mode;
    int64_t budget;
    std::string tail;  // everything after the messages
  };
  ChatRequest warm = Hello();
  warm.temperature = 0.7;
  warm.max_tokens = 1000;
  ChatRequest streamed = Hello();
  streamed.stream = true;
  // The stream flag comes before the thinking object, which the budget case pins by setting both.
  // An unset token limit is expected as 65536.
  const Case cases[] = {
      {"auto leaves thinking out, defaults fill in", Hello(), ThinkingMode::kAuto, 0,
       R"("max_tokens":65536,"temperature":0.3})"},
      {"the request's own temperature and limit", warm, ThinkingMode::kAuto, 0,
       R"("max_tokens":1000,"temperature":0.7})"},
      {"off", Hello(), ThinkingMode::kOff, 0,
       R"("max_tokens":65536,"temperature":0.3,"thinking":{"type":"disabled"}})"},
      {"budget", streamed, ThinkingMode::kBudget, 4096,
       R"("max_tokens":65536,"temperature":0.3,"stream":true,)"
       R"("thinking":{"type":"enabled","budget_tokens":4096}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(BuildDeepSeekBody(c.request, c.mode, c.budget),
              R"({"model":"deepseek-v4-flash",)" + std::string(kHelloMessages) + "," + c.tail);
  }
}

// A turn with reasoning and a tool call gives a thinking block followed by a tool_use block, and a
// turn with nothing but reasoning is still sent. The tool's answer goes back under the user role.
TEST(DeepSeekBodyTest, ReasoningGoesBackWithAssistantTurns) {
  ChatRequest r{
      .model = "deepseek-v4-pro",
      .messages = {{.role = "system", .content = "rules"},
                   {.role = "user", .content = "go"},
                   {.role = "assistant",
                    .reasoning_content = "plan",
                    .tool_calls = {{.id = "t", .type = "function", .function = {"ls", "{}"}}}},
                   {.role = "tool", .content = "a.txt", .tool_call_id = "t"},
                   {.role = "assistant", .reasoning_content = "only thought"}},
      .tools = {{.name = "ls", .description = "List", .input_schema = R"({"type":"object"})"}},
  };
  // Must exist before the body is built, because the line checked at the end is logged during the
  // build.
  base::testing::LogCapture log;
  EXPECT_EQ(
      BuildDeepSeekBody(r, ThinkingMode::kAuto, 0),
      R"({"model":"deepseek-v4-pro","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"go"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"plan"},)"
      R"({"type":"tool_use","id":"t","name":"ls","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"a.txt"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"only thought"}]}],)"
      R"("system":"rules","tools":[{"name":"ls","description":"List",)"
      R"("input_schema":{"type":"object"}}],"max_tokens":65536,"temperature":0.3})");
  EXPECT_THAT(log.Lines(), ::testing::ElementsAre("[deepseek] hoisted 1 system message(s) from "
                                                  "history into top-level system field"));
}

}  // namespace
}  // namespace quorel::provider
