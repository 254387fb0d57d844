/*
 * Checks the request builder and the reply converter against exact expected values. The body and
 * table tests compare whole JSON strings, so field order, escaping and absent fields count as much
 * as the values, and they compare the captured log lines too. Most history rules sit in one table,
 * run with reasoning switched off; a separate test covers reasoning switched on. The last test
 * goes the other way, from reply JSON through the decoder to a ChatResponse.
 */
#include "internal/provider/anthropic_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/raw_json.h"

namespace quorel::provider {
namespace {

using ::testing::ElementsAre;

Message User(std::string text) { return {.role = "user", .content = std::move(text)}; }
Message ToolResult(std::string id, std::string text) {
  return {.role = "tool", .content = std::move(text), .tool_call_id = std::move(id)};
}
// The default arguments are a valid empty object, so a test that doesn't care about them triggers
// no invalid-arguments warning.
ToolCall Call(std::string id, std::string name, std::string args = "{}") {
  return {.id = std::move(id), .type = "function", .function = {std::move(name), std::move(args)}};
}

TEST(AnthropicBodyTest, HoistsSystemMessagesAndLogsOnce) {
  // Created before the body is built, so that it catches the line logged by the hoist.
  base::testing::LogCapture log;
  ChatRequest r{.model = "claude-sonnet-5",
                .messages = {{.role = "system", .content = "R"}, User("Hi")},
                .system = "S",
                .temperature = 0.7};
  // The hoisted "R" follows the existing "S" after a blank line, which shows as \n\n in the JSON.
  // The request sets a temperature and no token limit, so the expected body has no temperature
  // field and carries the default 65536.
  EXPECT_EQ(
      BuildAnthropicBody(r, false),
      R"({"model":"claude-sonnet-5","messages":[{"role":"user","content":[{"type":"text",)"
      R"("text":"Hi"}]}],"system":"S\n\nR","max_tokens":65536,"thinking":{"type":"disabled"}})");
  EXPECT_THAT(log.Lines(), ElementsAre("[anthropic] hoisted 1 system message(s) from history into "
                                       "top-level system field"));
}

// Call t2 never gets a result, so the repair adds a placeholder, which stands ahead of the real
// result for t1. Both then share one user message with the text "b", results first. The body also
// shows that an explicit limit of 1000 is kept and that stream comes before thinking.
TEST(AnthropicBodyTest, ToolResultsGatherIntoTheNextUserMessage) {
  ChatRequest r{
      .model = "m",
      .messages = {User("a"),
                   {.role = "assistant", .tool_calls = {Call("t1", "read"), Call("t2", "list")}},
                   ToolResult("t1", "ok"),
                   User("b")},
      .max_tokens = 1000};
  EXPECT_EQ(
      BuildAnthropicBody(r, true),
      R"({"model":"m","messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"a"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"t1","name":"read","input":{}},)"
      R"({"type":"tool_use","id":"t2","name":"list","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t2","content":)"
      R"("[tool result missing: the turn was aborted before the tool executed]"},)"
      R"({"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"b"}]}],)"
      R"("max_tokens":1000,"stream":true,"thinking":{"type":"disabled"}})");
}

TEST(AnthropicMessagesTest, Table) {
  struct Case {
    const char* name;
    std::vector<Message> history;
    std::string want;  // the messages array
    // The complete log output in order; an empty list means the case must log nothing.
    std::vector<std::string> want_log;
  };
  const Case cases[] = {
      {"empty tool output is sent as one space",
       {{.role = "assistant", .tool_calls = {Call("t", "run")}}, ToolResult("t", "")},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"run","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":" "}]}])",
       {}},
      {"images of a user message, the empty one skipped, then the text",
       {{.role = "user",
         .content = "see",
         .images = {{.data = "AAAA"},
                    {.mime = "image/jpeg", .data = ""},
                    {.mime = "image/jpeg", .data = "BBBB"}}}},
       R"([{"role":"user","content":[{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/png","data":"AAAA"}},{"type":"image","source":{"type":"base64",)"
       R"("media_type":"image/jpeg","data":"BBBB"}},{"type":"text","text":"see"}]}])",
       {}},
      {"images on assistant and tool messages are ignored silently",
       {{.role = "assistant", .content = "x", .images = {{.data = "AAAA"}}},
        {.role = "tool", .content = "y", .images = {{.data = "AAAA"}}, .tool_call_id = "z"}},
       R"([{"role":"assistant","content":[{"type":"text","text":"x"}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"z","content":"y"}]}])",
       {}},
      {"unknown roles keep their role and lose their images with a warning",
       {{.role = "developer", .content = "d", .images = {{.data = "AAAA"}}}},
       R"([{"role":"developer","content":[{"type":"text","text":"d"}]}])",
       {"[anthropic-wire] WARN: сброшено 1 картинок у \"developer\"-сообщения — изображения "
        "допустимы только в user-сообщениях"}},
      {"an empty user text is a bare text block",
       {User("")},
       R"([{"role":"user","content":[{"type":"text"}]}])",
       {}},
      {"assistant messages without blocks are dropped, reasoning is not sent",
       {User("a"), User("b"), {.role = "assistant", .reasoning_content = "hm"}},
       R"([{"role":"user","content":[{"type":"text","text":"a"}]},)"
       R"({"role":"user","content":[{"type":"text","text":"b"}]}])",
       {}},
      {"invalid arguments are sent as {} and logged",
       {{.role = "assistant", .content = "c", .tool_calls = {Call("t", "edit", R"({"a":)")}}},
       R"([{"role":"assistant","content":[{"type":"text","text":"c"},)"
       R"({"type":"tool_use","id":"t","name":"edit","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":)"
       R"("[tool result missing: the turn was aborted before the tool executed]"}]}])",
       {"[anthropic] WARN assistant tool_use \"edit\" had invalid Arguments (5 bytes) — falling "
        "back to {}"}},
      {"arguments keep their key order, compacted",
       {{.role = "assistant", .tool_calls = {Call("t", "w", "{\"z\": 1, \"a\": \"<\"}")}},
        ToolResult("t", "done <b>")},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"w",)"
       R"("input":{"z":1,"a":"\u003c"}}]},{"role":"user","content":[{"type":"tool_result",)"
       R"("tool_use_id":"t","content":"done \u003cb\u003e"}]}])",
       {}},
      {"results pending before an assistant message go into their own user message",
       {{.role = "assistant", .tool_calls = {Call("t", "f")}},
        ToolResult("t", "r"),
        {.role = "assistant", .content = "next"}},
       R"([{"role":"assistant","content":[{"type":"tool_use","id":"t","name":"f","input":{}}]},)"
       R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"r"}]},)"
       R"({"role":"assistant","content":[{"type":"text","text":"next"}]}])",
       {}},
  };
  for (const Case& c : cases) {
    // The checks below are shared by the whole table, so a failure needs the case name to be
    // traced to its row.
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps one case's warnings out of the next one's comparison.
    base::testing::LogCapture log;
    // The history is copied because the builder changes the request, while the table is const.
    ChatRequest r{.messages = c.history};
    base::JsonWriter w;
    w.BeginArray();
    // Reasoning is left at its default of off; the case whose assistant message holds only "hm"
    // depends on that to be dropped.
    for (const AnthropicMessage& m : BuildAnthropicMessages(r, {.log_tag = "anthropic"})) {
      WriteJson(w, m);
    }
    w.EndArray();
    EXPECT_EQ(w.Take(), c.want);
    EXPECT_EQ(log.Lines(), c.want_log);
  }
}

// The counterpart of the table's dropped-reasoning case. The history gives three messages:
// thinking plus tool_use, the tool result as a user message, and a last assistant message that
// exists only because its reasoning is sent.
TEST(AnthropicMessagesTest, ReasoningIsSentBackWhenAsked) {
  ChatRequest r{
      .messages = {
          {.role = "assistant", .reasoning_content = "plan", .tool_calls = {Call("t", "f")}},
          ToolResult("t", "r"),
          {.role = "assistant", .reasoning_content = "only"}}};
  std::vector<AnthropicMessage> got =
      BuildAnthropicMessages(r, {.log_tag = "deepseek", .send_reasoning = true});
  // Must be an ASSERT: the lines below index up to got[2] and would read past the end of a shorter
  // vector.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].content.size(), 2u);
  // Thinking has to be the first block, ahead of the tool call of the same turn.
  EXPECT_EQ(got[0].content[0], (AnthropicContent{.type = "thinking", .thinking = "plan"}));
  EXPECT_EQ(got[0].content[1].type, "tool_use");
  EXPECT_EQ(got[2].content,
            (std::vector<AnthropicContent>{{.type = "thinking", .thinking = "only"}}));
}

TEST(AnthropicResponseTest, ConvertsBlocksIntoOneAssistantMessage) {
  // The ordered parser is used because the tool input is later compared as text: {"z":1,"a":2}
  // must keep z first. The reply mixes its block types on purpose, so that joining across other
  // blocks is tested, and ends with a type the converter doesn't handle.
  auto parsed = ParseOrderedJson(
      R"({"content":[{"type":"thinking","thinking":"a"},{"type":"text","text":"Hel"},)"
      R"({"type":"thinking","thinking":"","text":"b"},{"type":"tool_use","id":"t","name":"f",)"
      R"("input":{"z":1,"a":2}},{"type":"text","text":"lo"},{"type":"server_tool_use"}],)"
      R"("usage":{"input_tokens":3,"output_tokens":4,"cache_read_input_tokens":1},)"
      R"("stop_reason":"tool_use","model":"claude-x"})");
  // Both ASSERTs guard a dereference that follows; the second also prints the decoder's error.
  ASSERT_TRUE(parsed.has_value());
  auto reply = AnthropicResponseFromJson(*parsed);
  ASSERT_TRUE(reply.has_value()) << reply.error().What();
  ChatResponse r = ConvertAnthropicResponse(std::move(*reply), "anthropic");
  // The reasoning "ab" takes "a" from a thinking field and "b" from the text field of a block
  // whose thinking is empty. The server_tool_use block leaves no trace in the message.
  EXPECT_EQ(r.message, (Message{.role = "assistant",
                                .content = "Hello",
                                .reasoning_content = "ab",
                                .tool_calls = {Call("t", "f", R"({"z":1,"a":2})")}}));
  // Compares the whole record, including the wire kind that the decoder set along with the three
  // counts.
  EXPECT_EQ(r.usage, (Usage{.input_tokens = 3,
                            .output_tokens = 4,
                            .cache_read_input_tokens = 1,
                            .wire = CacheWire::kInputMiss}));
  EXPECT_EQ(r.model, "claude-x");
  EXPECT_EQ(r.provider, "anthropic");
}

}  // namespace
}  // namespace quorel::provider
