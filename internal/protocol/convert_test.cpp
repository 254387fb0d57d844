/*
 * Checks FromStreamResult by comparing the JSON of its events with exact text. Each case pairs one
 * StreamResult with the lines it should give; Json joins the events into a single string, so one
 * comparison covers which events appear, their order and their keys. The result with many fields
 * set at once shows the order, and the small ones each isolate a rule about hidden events or token
 * counts.
 */
#include "internal/protocol/convert.h"

#include <gtest/gtest.h>

namespace quorel::protocol {
namespace {

// Ends each event with a line break, so the expected text holds one line per event and its last
// line ends in a break too. An empty list gives "", which is how a case states that nothing is
// sent.
std::string Json(const std::vector<WireEvent>& events) {
  std::string out;
  for (const auto& e : events) out += ToJson(e) + "\n";
  return out;
}

TEST(FromStreamResultTest, GoldenEventsInTheFixedOrder) {
  struct Case {
    const char* name;
    agent::StreamResult result;
    std::string_view json;
  };
  // Sets error, thinking and done together: the expected text has the error line but neither a
  // thinking nor a done line.
  agent::StreamResult everything;
  everything.error = "boom";
  everything.code = "stream_cut";
  everything.thinking = true;
  everything.done = true;
  everything.delta = "d";
  everything.thinking_text = "t";
  everything.notice = "n";
  everything.tool_calls = {
      {.id = "c1", .type = "function", .function = {.name = "read", .arguments = "{}"}}};
  // The reason "why" has no counterpart in the expected tool_run line, so this field must not
  // reach the front end. The same goes for `denied` in tool_out and the two prefix_break fields in
  // cache_diag below.
  everything.tool_run = agent::ToolRunStatus{
      .id = "c1", .name = "read", .action = "a", .status = "done", .reason = "why"};
  everything.tool_out = agent::ToolOutputStatus{.id = "c1",
                                                .name = "read",
                                                .output = "o",
                                                .error = "",
                                                .denied = provider::ToolDenied{.tool = "read"}};
  everything.usage = provider::Usage{.input_tokens = 1, .output_tokens = 2};
  everything.cache_diag = agent::CacheDiag{.system_hash = "s",
                                           .tools_hash = "t",
                                           .head_hash = "h",
                                           .prefix_break = 3,
                                           .prefix_break_tokens = 9,
                                           .hit_ratio = 1,
                                           .compaction = "none"};
  everything.tool_receipt = agent::ToolReceiptStatus{.id = "c1", .name = "read", .status = "ok"};
  everything.fork = agent::ForkInfo{.session_id = "n", .parent_id = "p", .name = "x"};
  // Only the texts are given here; the "turn_over" in the expected line is added by the
  // conversion.
  everything.steer_leftover = {"later"};

  agent::StreamResult thinking_done;
  thinking_done.thinking = true;
  thinking_done.done = true;
  agent::StreamResult cut;
  cut.error = "read failed";
  cut.code = "stream_cut";
  cut.done = true;
  agent::StreamResult empty_usage;
  // Cache reads alone, with input and output both 0, give no usage event.
  empty_usage.usage = provider::Usage{.cache_read_input_tokens = 5};
  agent::StreamResult anthropic_usage;
  // With kInputMiss the cache reads are counted on top of the input: 1000 + 800 = 1800, and with 7
  // output tokens the total is 1807.
  anthropic_usage.usage = provider::Usage{.input_tokens = 1000,
                                          .output_tokens = 7,
                                          .cache_read_input_tokens = 800,
                                          .wire = provider::CacheWire::kInputMiss};
  agent::StreamResult hit_miss;
  // With kMissNamed the input already includes hits and misses (800 + 200 = 1000), so nothing is
  // added and the total is 1007.
  hit_miss.usage = provider::Usage{.input_tokens = 1000,
                                   .output_tokens = 7,
                                   .prompt_cache_hit_tokens = 800,
                                   .prompt_cache_miss_tokens = 200,
                                   .wire = provider::CacheWire::kMissNamed};

  const Case cases[] = {
      {"nothing", {}, ""},
      {"everything", everything,
       R"({"type":"error","code":"stream_cut","error":"boom"}
{"type":"delta","delta":"d"}
{"type":"thinking_delta","reasoning":"t"}
{"type":"notice","message":"n"}
{"type":"tool_calls","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":{}}}]}
{"type":"tool_run","id":"c1","tool":"read","action":"a","status":"done"}
{"type":"tool_output","name":"read","tool_call_id":"c1","output":"o"}
{"type":"usage","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3}}
{"type":"cache_diag","cache_diag":{"system_hash":"s","tools_hash":"t","head_hash":"h","hit_ratio":1,"compaction":"none"}}
{"type":"tool_receipt","tool_receipt":{"id":"c1","name":"read","status":"ok","duration_ms":0,"output_chars":0}}
{"type":"session_forked","fork":{"session_id":"n","parent_id":"p","name":"x"}}
{"type":"steer_leftover","steer":{"texts":["later"],"reason":"turn_over"}}
)"},
      {"thinking hides done", thinking_done, "{\"type\":\"thinking\"}\n"},
      {"error hides done", cut,
       "{\"type\":\"error\",\"code\":\"stream_cut\",\"error\":\"read failed\"}\n"},
      {"no tokens, no usage", empty_usage, ""},
      {"cache reads beside the input", anthropic_usage,
       "{\"type\":\"usage\",\"usage\":{\"input_tokens\":1800,\"output_tokens\":7,\"total_tokens\":"
       "1807}}\n"},
      {"hits and misses by name", hit_miss,
       "{\"type\":\"usage\",\"usage\":{\"input_tokens\":1000,\"output_tokens\":7,\"total_tokens\":"
       "1007}}\n"},
  };
  for (const Case& c : cases) {
    // Puts the case name into a failure message, since the compared strings alone don't tell which
    // case broke.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Json(FromStreamResult(c.result)), c.json);
  }
}

}  // namespace
}  // namespace quorel::protocol
