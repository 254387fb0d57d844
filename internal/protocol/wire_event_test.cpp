/*
 * Fixes the exact JSON of events built by the constructors, and the behaviour of the With methods.
 * The first test walks a table of events and compares each one's ToJson text with a literal, so
 * key order, escaping and left-out keys are all checked together. The second looks at the fields
 * directly, to show that a modifier works on a copy and when the elapsed time is kept.
 */
#include "internal/protocol/wire_event.h"

#include <gtest/gtest.h>

#include "internal/protocol/constructors.h"

namespace quorel::protocol {
namespace {

using namespace std::chrono_literals;

TEST(WireEventTest, GoldenJsonOfEveryConstructor) {
  provider::ToolCall call{.id = "c1",
                          .type = "function",
                          .function = {.name = "read", .arguments = R"({"path":"a<b"})"}};
  struct Case {
    WireEvent event;
    std::string_view json;
  };
  // Several rows pin a conversion. 1999999 ns gives elapsed_ms 1, and 90.9 s gives timeout_s 90,
  // both cut and not rounded. Usage(1000, 20) adds up its own total of 1020. SessionLimits(0, 0)
  // leaves no limits key, while SessionLimits(0, 0.5) writes both numbers, the zero included. The
  // done row sets the session last, yet session_id comes right after type, because the writer and
  // not the call order places the keys.
  const Case cases[] = {
      {Thinking(), R"({"type":"thinking"})"},
      {Done(), R"({"type":"done"})"},
      {Delta("a<b & c"), R"({"type":"delta","delta":"a\u003cb \u0026 c"})"},
      {ThinkingDelta("hm"), R"({"type":"thinking_delta","reasoning":"hm"})"},
      {DoneWithSnapshot("r", "c").WithElapsed(1999999ns).WithSession("s1"),
       R"({"type":"done","session_id":"s1","reasoning":"r","content":"c","elapsed_ms":1})"},
      {ErrorCode("stream_cut", "boom"), R"({"type":"error","code":"stream_cut","error":"boom"})"},
      {NoticeCoded("pickup_truncated", "n"),
       R"({"type":"notice","code":"pickup_truncated","message":"n"})"},
      {ToolCalls({call}),
       R"({"type":"tool_calls","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":{"path":"a\u003cb"}}}]})"},
      {ToolRun("c1", "read", "a.txt", "running"),
       R"({"type":"tool_run","id":"c1","tool":"read","action":"a.txt","status":"running"})"},
      {ToolOutput("c1", "read", "out", ""),
       R"({"type":"tool_output","name":"read","tool_call_id":"c1","output":"out"})"},
      {Usage(1000, 20),
       R"({"type":"usage","usage":{"input_tokens":1000,"output_tokens":20,"total_tokens":1020}})"},
      {CacheDiag({.system_hash = "s",
                  .tools_hash = "t",
                  .head_hash = "h",
                  .changed = {"tools"},
                  .hit_ratio = 0.5,
                  .compaction = "none"}),
       R"({"type":"cache_diag","cache_diag":{"system_hash":"s","tools_hash":"t","head_hash":"h","changed":["tools"],"hit_ratio":0.5,"compaction":"none"}})"},
      {ToolReceipt(
           {.id = "c1", .name = "read", .status = "ok", .duration_ms = 12, .output_chars = 3}),
       R"({"type":"tool_receipt","tool_receipt":{"id":"c1","name":"read","status":"ok","duration_ms":12,"output_chars":3}})"},
      {SessionForked("new", "old", ""),
       R"({"type":"session_forked","fork":{"session_id":"new","parent_id":"old"}})"},
      {SteerAck("go"), R"({"type":"steer_ack","steer":{"texts":["go"]}})"},
      {SteerLeftover({"a", "b"}, "turn_over"),
       R"({"type":"steer_leftover","steer":{"texts":["a","b"],"reason":"turn_over"}})"},
      {SkipStepAck("c1", ""), R"({"type":"skip_ack","step":{"id":"c1"}})"},
      {SkipStepMissed("c1", "no_turn"),
       R"({"type":"skip_missed","step":{"id":"c1","reason":"no_turn"}})"},
      {PermRequest("p1", "bash", "{}", "auto"),
       R"({"type":"perm_request","id":"p1","tool":"bash","args":"{}","mode":"auto"})"},
      {QuestionRequest("q1", "Which?", {"a"}, "a", 90.9s,
                       base::WallTime(std::chrono::milliseconds(1700000000123))),
       R"({"type":"question_request","id":"q1","question":{"question":"Which?","options":["a"],"default":"a","timeout_s":90,"deadline_ms":1700000000123}})"},
      {QuestionAnswer("q1", "", true, false),
       R"({"type":"question_answer","id":"q1","question":{"declined":true}})"},
      {SessionStats({1, 2, 3}, {0.5, 1, 1.5}, "m").WithLimits(SessionLimits(0, 0.5)),
       R"({"type":"session_stats","usage":{"input_tokens":1,"output_tokens":2,"total_tokens":3},"cost":{"input_cost":0.5,"output_cost":1,"total_cost":1.5},"model":"m","limits":{"token_limit":0,"cost_limit":0.5}})"},
      {SessionStats({}, {}, "m").WithLimits(SessionLimits(0, 0)),
       R"({"type":"session_stats","usage":{"input_tokens":0,"output_tokens":0,"total_tokens":0},"cost":{"input_cost":0,"output_cost":0,"total_cost":0},"model":"m"})"},
      {Pickup(), R"({"type":"pickup"})"},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each row that differs;
    // the type in the printed JSON tells which row it was.
    EXPECT_EQ(ToJson(c.event), c.json);
  }
}

TEST(WireEventTest, ModifiersCopyAndElapsedKeepsOldValueForNonPositive) {
  // Kept in a variable so that the original can be checked after WithSession has made its copy.
  const WireEvent e = Done();
  const WireEvent with = e.WithSession("s");
  EXPECT_EQ(e.session_id, "");
  EXPECT_EQ(with.session_id, "s");
  // Zero is not above zero, so the field stays at its default of 0.
  EXPECT_EQ(Done().WithElapsed(0ns).elapsed_ms, 0);
  // The first call stores 5 and the negative one leaves it alone; a result of 0 would mean that
  // the second call had overwritten it.
  EXPECT_EQ(Done().WithElapsed(5ms).WithElapsed(-1ns).elapsed_ms, 5);
}

}  // namespace
}  // namespace quorel::protocol
