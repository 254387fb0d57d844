/*
 * Pins the exact JSON text of requests, responses, tool definitions and model infos, then parses
 * that text again and compares the structs. Where the way back is not exact, the test first
 * adjusts its expected value, and those adjustments show what the JSON form does not keep.
 */
#include "internal/provider/chat_request.h"

#include <gtest/gtest.h>

#include "internal/provider/model_info.h"

namespace quorel::provider {
namespace {

TEST(ChatRequestJsonTest, WritesDeclaredKeysWithOmissions) {
  // A set session_id must leave no trace in the output, while the empty message list must still
  // appear.
  ChatRequest bare{.model = "m", .session_id = "never-written"};
  EXPECT_EQ(ToJson(bare), R"({"model":"m","messages":[]})");

  // Sets each field once. The second tool has no type and no schema, so one array shows both the
  // full and the shortened form; the schema's spaces show that it is compacted.
  ChatRequest full{
      .model = "deepseek-v4-flash",
      .messages = {{.role = "user", .content = "hi"}},
      .system = "S",
      .tools = {{.type = "custom",
                 .name = "read",
                 .description = "Reads a file",
                 .input_schema = R"({"type": "object", "properties": {}})"},
                {.name = "list", .description = ""}},
      .max_tokens = 1000,
      .temperature = 0.3,
      .stream = true,
      .session_id = "s1",
  };
  EXPECT_EQ(
      ToJson(full),
      R"({"model":"deepseek-v4-flash","messages":[{"role":"user","content":"hi"}],)"
      R"("system":"S","tools":[{"type":"custom","name":"read","description":"Reads a file",)"
      R"("input_schema":{"type":"object","properties":{}}},{"name":"list","description":""}],)"
      R"("max_tokens":1000,"temperature":0.3,"stream":true})");

  auto back = ChatRequestFromJson(nlohmann::json::parse(ToJson(full)));
  ASSERT_TRUE(back.has_value()) << back.error().What();
  // The session id was never written, so the parsed request cannot have it.
  full.session_id.clear();
  // The schema comes back compact with sorted keys.
  full.tools[0].input_schema = R"({"properties":{},"type":"object"})";
  EXPECT_EQ(*back, full);
}

TEST(ChatRequestJsonTest, WholeTemperatureIsWrittenWithoutFraction) {
  // The value 1 must appear as 1 and not as 1.0.
  EXPECT_EQ(ToJson(ChatRequest{.model = "m", .temperature = 1}),
            R"({"model":"m","messages":[],"temperature":1})");
}

TEST(ChatResponseJsonTest, UsageIsAlwaysWritten) {
  ChatResponse r{.message = {.role = "assistant", .content = "ok"}};
  EXPECT_EQ(ToJson(r), R"({"message":{"role":"assistant","content":"ok"},)"
                       R"("usage":{"input_tokens":0,"output_tokens":0}})");
  r.usage = {.input_tokens = 3, .output_tokens = 1, .prompt_cache_miss_tokens = 3};
  r.model = "deepseek-v4-pro";
  r.provider = "deepseek";
  const std::string text = ToJson(r);
  EXPECT_EQ(text, R"({"message":{"role":"assistant","content":"ok"},)"
                  R"("usage":{"input_tokens":3,"output_tokens":1,"prompt_cache_miss_tokens":3},)"
                  R"("model":"deepseek-v4-pro","provider":"deepseek"})");
  auto back = ChatResponseFromJson(nlohmann::json::parse(text));
  ASSERT_TRUE(back.has_value());
  // The wire kind is not a key of its own. The reader infers it from the presence of
  // prompt_cache_miss_tokens, so r needs the same value before the comparison.
  EXPECT_EQ(back->usage.wire, CacheWire::kMissNamed);
  r.usage.wire = CacheWire::kMissNamed;
  EXPECT_EQ(*back, r);
}

TEST(ChatResponseJsonTest, BadUsageFailsTheWholeRecord) {
  // The message is valid, so the failure can come only from the string in input_tokens.
  auto r = ChatResponseFromJson(
      nlohmann::json::parse(R"({"message":{"role":"assistant"},"usage":{"input_tokens":"x"}})"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), R"(usage: field "input_tokens": cannot use a string as an integer)");
}

TEST(ModelInfoJsonTest, WritesEveryKey) {
  ModelInfo m{
      .id = "deepseek-v4-pro", .name = "DeepSeek V4 Pro", .provider = "deepseek", .tier = "pro"};
  EXPECT_EQ(ToJson(m), R"({"id":"deepseek-v4-pro","name":"DeepSeek V4 Pro","provider":"deepseek",)"
                       R"("tier":"pro","vision":false})");
  // The text above shows false being written; true is needed here, because a reader that ignored
  // the key would still return the default.
  m.vision = true;
  auto back = ModelInfoFromJson(nlohmann::json::parse(ToJson(m)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, m);
}

TEST(ToolDefJsonTest, EmptySchemaAndTypeAreOmitted) {
  EXPECT_EQ(ToJson(ToolDef{.name = "n", .description = "d"}), R"({"name":"n","description":"d"})");
}

}  // namespace
}  // namespace quorel::provider
