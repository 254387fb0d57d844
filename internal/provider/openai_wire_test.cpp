/*
 * Checks the wire functions with hand-made values, without a network or a stream. One test
 * compares the request body as text, because key order and escaping matter there; other body tests
 * go through Body, which parses the result so that single keys can be looked up. Content and usage
 * mapping are covered by tables of inputs and expected values. The last test follows a reply from
 * JSON text through decoding to the final ChatResponse.
 */
#include "internal/provider/openai_wire.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/log_capture.h"

namespace quorel::provider {
namespace {

using ::testing::HasSubstr;

// Builds a body and parses it back. The default model "m" is filled in only when the test gives
// none. Parsing loses the written order, since nlohmann::json sorts object keys, so this helper
// cannot serve the test of key order.
nlohmann::json Body(const ChatRequest& request, OpenAIBodyOptions options = {}) {
  if (options.default_model.empty()) options.default_model = "m";
  base::Result<std::string> body = BuildOpenAIBody(request, options);
  EXPECT_TRUE(body.has_value()) << body.error().What();
  return *base::ParseJson(*body);
}

// The expected text pins more than the order. The angle brackets of <b> are escaped, the empty
// assistant content is still written, and the space inside the schema is gone. An empty call type
// and the tool type "custom" both come out as "function". Call c1 has its result in the history,
// so the repair adds no message.
TEST(OpenAIWireTest, BodyKeysComeInWireOrder) {
  ChatRequest request{
      .model = "gpt-4o",
      .messages = {Message{.role = "user", .content = "hi <b>"},
                   Message{.role = "assistant",
                           .content = "",
                           .reasoning_content = "r",
                           .tool_calls = {ToolCall{
                               .id = "c1",
                               .type = "",
                               .function = {.name = "read", .arguments = R"({"path":"a"})"}}}},
                   Message{.role = "tool", .content = "ok", .tool_call_id = "c1", .name = "read"}},
      .system = "be brief",
      .tools = {ToolDef{.type = "custom",
                        .name = "read",
                        .description = "reads",
                        .input_schema = R"({"type": "object"})"}},
      .max_tokens = 100,
      .temperature = 0.2};
  // The request names its own model, so the default "m" must not appear in the body.
  base::Result<std::string> body = BuildOpenAIBody(request, {.default_model = "m"});
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(
      *body,
      R"({"model":"gpt-4o","messages":[{"role":"system","content":"be brief"},)"
      R"({"role":"user","content":"hi \u003cb\u003e"},)"
      R"({"role":"assistant","content":"","reasoning_content":"r","tool_calls":[)"
      R"({"index":0,"id":"c1","type":"function","function":{"name":"read",)"
      R"("arguments":"{\"path\":\"a\"}"}}]},)"
      R"({"role":"tool","content":"ok","tool_call_id":"c1","name":"read"}],)"
      R"("tools":[{"type":"function","function":{"name":"read","description":"reads",)"
      R"("parameters":{"type":"object"}}}],"max_tokens":100,"temperature":0.2,"stream":false})");
}

// The request sets only a message, so the other values come from defaults. The second body turns
// on all three flags to show that each one adds or removes its own key.
TEST(OpenAIWireTest, DefaultsOfTemperatureLimitModelAndStream) {
  ChatRequest request{.messages = {Message{.role = "user", .content = "x"}}};
  nlohmann::json body = Body(request, {.default_model = "llama3.2"});
  EXPECT_EQ(body["model"], "llama3.2");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["max_tokens"], 4096);
  EXPECT_EQ(body["stream"], false);
  // Unused options must leave no key at all, not an empty list or a null.
  EXPECT_FALSE(body.contains("stream_options"));
  EXPECT_FALSE(body.contains("tools"));

  nlohmann::json omitted =
      Body(request, {.omit_temperature = true, .stream = true, .include_usage = true});
  EXPECT_FALSE(omitted.contains("temperature"));
  EXPECT_EQ(omitted["stream"], true);
  EXPECT_EQ(omitted["stream_options"], nlohmann::json({{"include_usage", true}}));
}

// The history ends with a call that nobody answered. The repair has to add a tool message with the
// same id, which makes two messages out of one. Its text is not checked here.
TEST(OpenAIWireTest, ToolPairingIsRepaired) {
  ChatRequest request{
      .messages = {Message{.role = "assistant",
                           .tool_calls = {ToolCall{.id = "c1", .function = {.name = "t"}}}}}};
  nlohmann::json body = Body(request);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][1]["role"], "tool");
  EXPECT_EQ(body["messages"][1]["tool_call_id"], "c1");
}

// The expected values are raw JSON, so a plain text result includes its quotes.
TEST(OpenAIWireTest, ContentOfMessagesWithImages) {
  struct Case {
    std::string name;
    Message message;
    std::string want;
  };
  // The first two cases form a pair: blank text beside an image is left out, while text with
  // spaces around it is sent untrimmed. An empty mime type becomes image/png. An image without
  // data does not count, so a message with no other image falls back to a string.
  const std::vector<Case> cases = {
      {"two images, one empty, blank text: one image part, no text part",
       Message{.role = "user",
               .content = "   ",
               .images = {MessageImage{.mime = "", .data = "QUJD"},
                          MessageImage{.mime = "image/jpeg", .data = ""}}},
       R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}}])"},
      {"images then the untrimmed text",
       Message{.role = "user",
               .content = " look ",
               .images = {MessageImage{.mime = "image/jpeg", .data = "AA"},
                          MessageImage{.mime = "image/gif", .data = "BB"}}},
       R"([{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AA"}},)"
       R"({"type":"image_url","image_url":{"url":"data:image/gif;base64,BB"}},)"
       R"({"type":"text","text":" look "}])"},
      {"only an image without data: the text as a string",
       Message{.role = "user", .content = "hi", .images = {MessageImage{.data = ""}}}, R"("hi")"},
      {"an assistant message sends only its text",
       Message{.role = "assistant", .content = "seen", .images = {MessageImage{.data = "AA"}}},
       R"("seen")"},
      {"empty text is the empty string", Message{.role = "user"}, R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assistant case drops an image, which is logged, so the output is captured here; the next
    // test checks the warning.
    base::testing::LogCapture log;
    EXPECT_EQ(OpenAIContent(c.message), c.want);
  }
}

// The warning must give the number of dropped images and the role of the message, because the
// content itself shows no sign of the loss.
TEST(OpenAIWireTest, DroppedImagesOfOtherRolesAreLogged) {
  base::testing::LogCapture log;
  (void)OpenAIContent(Message{.role = "assistant", .images = {MessageImage{.data = "AA"}}});
  EXPECT_TRUE(log.Contains("[openai] WARN: сброшено 1 картинок у \"assistant\"-сообщения"))
      << log.Text();
}

// The error comes from rendering the tool, so neither a message nor a model is needed. Only the
// start of the text is compared, which ties the failure to the named tool without fixing the rest
// of the wording.
TEST(OpenAIWireTest, ToolWithInvalidSchemaFailsToBuild) {
  ChatRequest request{.tools = {ToolDef{.name = "broken", .input_schema = "{not json"}}};
  base::Result<std::string> body = BuildOpenAIBody(request, {});
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().What(), HasSubstr("marshal tool broken: "));
}

TEST(OpenAIWireTest, UsageMapping) {
  struct Case {
    std::string name;
    OpenAIUsage in;
    Usage want;
  };
  // The first case derives 100 - 30 = 70 misses. In the second the reported 40 and 60 win over the
  // single cached token. Hits of 20 on a prompt of 10 would leave -10 misses and give 0. In the
  // last case the 10 reported misses disappear, because without hits no cache field is filled.
  const std::vector<Case> cases = {
      {"cached tokens in the details",
       {.prompt_tokens = 100, .completion_tokens = 5, .cached_tokens = 30},
       {.input_tokens = 100,
        .output_tokens = 5,
        .prompt_cache_hit_tokens = 30,
        .prompt_cache_miss_tokens = 70,
        .wire = CacheWire::kMissNamed}},
      {"hit/miss style wins over the details",
       {.prompt_tokens = 100,
        .completion_tokens = 5,
        .cached_tokens = 1,
        .prompt_cache_hit_tokens = 40,
        .prompt_cache_miss_tokens = 60},
       {.input_tokens = 100,
        .output_tokens = 5,
        .prompt_cache_hit_tokens = 40,
        .prompt_cache_miss_tokens = 60,
        .wire = CacheWire::kMissNamed}},
      {"hits above the prompt leave no negative misses",
       {.prompt_tokens = 10, .prompt_cache_hit_tokens = 20},
       {.input_tokens = 10,
        .prompt_cache_hit_tokens = 20,
        .prompt_cache_miss_tokens = 0,
        .wire = CacheWire::kMissNamed}},
      {"negative counts from the service read as 0",
       {.prompt_tokens = -50, .completion_tokens = -3, .cached_tokens = -7},
       {.wire = CacheWire::kNoCache}},
      {"negative prompt with hits: misses are 0, never negative",
       {.prompt_tokens = -50, .prompt_cache_hit_tokens = 20},
       {.prompt_cache_hit_tokens = 20,
        .prompt_cache_miss_tokens = 0,
        .wire = CacheWire::kMissNamed}},
      {"no hits: no cache fields",
       {.prompt_tokens = 10,
        .completion_tokens = 2,
        .total_tokens = 12,
        .prompt_cache_miss_tokens = 10},
       {.input_tokens = 10, .output_tokens = 2, .wire = CacheWire::kNoCache}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Usage got = ToUsage(c.in);
    EXPECT_EQ(got, c.want);
    // The total can match the prompt only while the hits fit into it, so the cases with 20 hits on
    // a smaller prompt, or with a negative prompt, are left out. For the others the cached tokens
    // must not be counted twice: 100 with 30 hits and 70 misses is 100, not 200.
    if (got.CacheHitTokens() <= c.in.prompt_tokens) {
      EXPECT_EQ(got.TotalInput(), c.in.prompt_tokens);
    }
  }
}

TEST(OpenAIWireTest, ReplyConversion) {
  // The arguments are a JSON string inside JSON. Decoding removes one level of escapes and must
  // leave the text {"a":1}, not a parsed object.
  base::Result<nlohmann::json> j = base::ParseJson(
      R"({"model":"gpt-x","choices":[{"index":0,"finish_reason":"tool_calls","message":{)"
      R"("role":"assistant","content":"ok","reasoning_content":"hm","tool_calls":[)"
      R"({"id":"c1","type":"function","function":{"name":"read","arguments":"{\"a\":1}"}}]}}],)"
      R"("usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})");
  // Both steps are asserted, since the lines after them dereference the results.
  ASSERT_TRUE(j.has_value());
  base::Result<OpenAIReply> reply = OpenAIReplyFromJson(*j);
  ASSERT_TRUE(reply.has_value()) << reply.error().What();
  ChatResponse got = ConvertOpenAIResponse(*reply, "openai");
  EXPECT_EQ(got.message.role, "assistant");
  EXPECT_EQ(got.message.content, "ok");
  EXPECT_EQ(got.message.reasoning_content, "hm");
  const std::vector<ToolCall> want_calls = {ToolCall{
      .id = "c1", .type = "function", .function = {.name = "read", .arguments = R"({"a":1})"}}};
  EXPECT_EQ(got.message.tool_calls, want_calls);
  EXPECT_EQ(got.model, "gpt-x");
  EXPECT_EQ(got.provider, "openai");
  // ToUsage sets kNoCache for a reply without hits, while the expected value leaves `wire` at its
  // default, so the two must compare equal. The reported total of 7 has no place in the result.
  EXPECT_EQ(got.usage, (Usage{.input_tokens = 3, .output_tokens = 4}));
}

}  // namespace
}  // namespace quorel::provider
