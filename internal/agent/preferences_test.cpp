/*
 * Pins down exact results at the edges of preference parsing, token budgets, call error texts, the
 * volatile tail of a turn and tool output texts. Most inputs sit on or just past a limit, so a
 * changed comparison or rounding shows up as a failed case. The table tests name the running case
 * with SCOPED_TRACE, and the preference cases go through ParsePreferences from raw JSON instead of
 * filling the struct by hand.
 */
#include "internal/agent/preferences.h"

#include <gtest/gtest.h>

#include "internal/agent/call_errors.h"
#include "internal/agent/system_prompt.h"
#include "internal/agent/tool_output.h"

namespace quorel::agent {
namespace {

using namespace std::chrono_literals;

TEST(PreferencesTest, EffortSetsTheMaximumTokens) {
  struct Case {
    std::string_view effort;
    int64_t max;
    int64_t want;
  };
  // For "high", 65536 doubles to exactly the cap, 100000 would reach 200000 and is cut to 131072,
  // and 200000 is already past the cap and stays. For "low", 20000 is under the cap, so it is not
  // raised to it.
  const Case kCases[] = {
      {"high", 65536, 131072}, {"high", 100000, 131072}, {"high", 200000, 200000},
      {"low", 65536, 32768},   {"low", 20000, 20000},    {"medium", 65536, 65536},
      {"high", 0, 0},          {"low", -5, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.effort) + " " + std::to_string(c.max));
    EXPECT_EQ(EffortMaxTokens(c.max, c.effort), c.want);
  }
  // Effort is matched without regard to case, but an unknown word such as "max" falls back to the
  // default.
  EXPECT_EQ(ParsePreferences(R"({"effort":"HIGH"})").effort, "high");
  EXPECT_EQ(ParsePreferences(R"({"effort":"max"})").effort, "medium");
  EXPECT_EQ(CapForIntent(65536, "plan"), 12000);
  EXPECT_EQ(CapForIntent(65536, "search"), 8000);
  EXPECT_EQ(CapForIntent(65536, "discuss"), 8000);
  // An intent without a cap of its own passes the maximum through, and a maximum of 0 stays 0 even
  // for a capped intent.
  EXPECT_EQ(CapForIntent(65536, "code"), 65536);
  EXPECT_EQ(CapForIntent(0, "plan"), 0);
}

TEST(PreferencesTest, ThinkingTimeoutAndReadOnlyTurnsOutsideTheirRangeAreDefaults) {
  struct Case {
    std::string_view json;
    base::Duration timeout;
    int readonly;
  };
  // The timeout keeps its fraction while the turn limit drops it: 7.5 seconds gives 7500ms, and
  // 600.5 is past the limit of 600, but 60.9 turns counts as 60. Rejected values give the default
  // and are not clamped, so 4 seconds becomes 120 and not 5.
  const Case kCases[] = {
      {R"({"thinking_timeout_seconds":4})", 120s, 16},
      {R"({"thinking_timeout_seconds":600})", 600s, 16},
      {R"({"thinking_timeout_seconds":600.5})", 120s, 16},
      {R"({"thinking_timeout_seconds":7.5})", 7500ms, 16},
      {R"({"thinking_timeout_seconds":"60"})", 120s, 16},
      {R"({"max_readonly_turns":60.9})", 120s, 60},
      {R"({"max_readonly_turns":2.9})", 120s, 16},
      {R"(not json)", 120s, 16},
      {"", 120s, 16},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    Preferences p = ParsePreferences(c.json);
    EXPECT_EQ(p.thinking_timeout, c.timeout);
    EXPECT_EQ(p.read_only_max_turns, c.readonly);
  }
}

// Zero seconds are dropped after whole minutes, yet zero minutes are kept after whole hours, and a
// negative wait reads as zero. A model name of blanks only counts as no name.
TEST(CallErrorsTest, HumanWaitAndProviderFacts) {
  EXPECT_EQ(HumanWait(59s), "59 с");
  EXPECT_EQ(HumanWait(60s), "1 мин");
  EXPECT_EQ(HumanWait(61s), "1 мин 1 с");
  EXPECT_EQ(HumanWait(3600s), "1 ч 0 мин");
  EXPECT_EQ(HumanWait(-5s), "0 с");
  EXPECT_EQ(ProviderFacts(nullptr, "x"), "провайдер (модель x)");
  EXPECT_EQ(ProviderFacts(nullptr, "  "), "провайдер");
}

TEST(CallErrorsTest, RetryableDecodeDeadlines) {
  const base::Context live = base::Context::Background();
  EXPECT_TRUE(IsRetryableDecodeDeadline(base::Error(base::kDeadlineExceeded), live));
  // A plain error also counts when its text speaks of a decode timeout, whatever the case of the
  // letters; "decode failed" alone does not.
  EXPECT_TRUE(IsRetryableDecodeDeadline(base::Error("Decode: read Timeout"), live));
  EXPECT_FALSE(IsRetryableDecodeDeadline(base::Error("decode failed"), live));
  // The same deadline error is no longer retryable once the caller's own context has ended.
  auto [ended, cancel] = base::WithCancel(live);
  cancel();
  EXPECT_FALSE(IsRetryableDecodeDeadline(base::Error(base::kDeadlineExceeded), ended));
  base::Error cut = StreamCutError("stream_cut", "reset");
  EXPECT_EQ(StreamCutCode(cut), "stream_cut");
  EXPECT_EQ(cut.What(), "reset");
  EXPECT_TRUE(CallDeadlineError("too slow").Is(base::kDeadlineExceeded));
  // The stall text shows whole seconds, cut and not rounded: 7.5 becomes 7.
  EXPECT_EQ(StallError(7500ms).What(), "model stream stalled: no events for 7s");
}

TEST(TurnTailTest, TailGoesInFrontOfTheLastUserMessageOrAfterAToolResult) {
  std::vector<provider::Message> msgs = {{.role = "user", .content = "hi"}};
  auto out = PrependVolatileToLastUser(msgs, "[tail]");
  EXPECT_EQ(out.back().content, "[tail]\n\nhi");
  msgs.push_back({.role = "tool", .content = "result"});
  // The call gets msgs, which still holds the plain "hi", and not the earlier output. As the list
  // now ends with a tool result, the tail becomes a third message with the user role instead of
  // being joined to "hi".
  out = PrependVolatileToLastUser(msgs, "[tail]");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out.back().role, "user");
  EXPECT_EQ(out.back().content, "[tail]");
  // An empty history stays empty: no user message is made up to carry the tail.
  EXPECT_TRUE(PrependVolatileToLastUser({}, "[tail]").empty());
  EXPECT_EQ(TurnTail("code", "", "").back(), '\n');
  EXPECT_EQ(TurnTail("other", "", ""), "");
  EXPECT_NE(TurnTail("", "creative", "").find("[Creative mode: artifact marker]"),
            std::string::npos);
}

TEST(PreferencesTest, FoldBudgetSetsTheToolResultBudget) {
  struct Case {
    std::string_view json;
    int64_t configured;
    int64_t want;
  };
  // 8191 and 262145 lie one step outside the range and give 32000. In the last two cases the
  // configured number beats the file: 50000 wins over disabled folding, and -1 turns folding off
  // despite a valid 9000.
  const Case kCases[] = {
      {"", 0, 32000},
      {"not json", 0, 32000},
      {R"({"fold_enabled":false})", 0, 0},
      {R"({"fold_budget_tokens":9000.7})", 0, 9000},
      {R"({"fold_budget_tokens":8191})", 0, 32000},
      {R"({"fold_budget_tokens":262145})", 0, 32000},
      {R"({"fold_budget_tokens":"9000"})", 0, 32000},
      {R"({"fold_enabled":false})", 50000, 50000},
      {R"({"fold_budget_tokens":9000})", -1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(AgeFoldBudget(c.configured, ParsePreferences(c.json)), c.want);
  }
  // Folding off: a tenth of the context window (1,000,000 when unset).
  EXPECT_EQ(ToolOutputBudget(0, 0), 100000);
  // A tenth of 200000 is 20000; with a fold budget of 32000 the window no longer matters.
  EXPECT_EQ(ToolOutputBudget(0, 200000), 20000);
  EXPECT_EQ(ToolOutputBudget(32000, 200000), 32000);
}

TEST(ToolRoundTextTest, DenialMessagesAndPruning) {
  EXPECT_EQ(DenialMessage({.tool = "read", .reason = "no_workspace"}),
            "read: denied — workspace is not configured (file access disabled)");
  // With no tool name the message starts with the word "tool"; in the next case the detail takes
  // the place of a text derived from the reason.
  EXPECT_EQ(DenialMessage({.reason = "outside_workspace", .path = "/x"}),
            "tool: denied — path is outside the workspace: /x");
  EXPECT_EQ(DenialMessage({.tool = "w", .reason = "sensitive_path", .detail = "secret"}),
            "w: denied — secret");
  EXPECT_EQ(PruneToolOutput("short", 10), "short");
  // Of 26 letters the first 6 and the last 4 stay, which makes the limit of 10, and 16 are
  // reported as omitted. The marker itself is not counted against the limit.
  EXPECT_EQ(PruneToolOutput("abcdefghijklmnopqrstuvwxyz", 10),
            "abcdef\n[... 16 chars omitted ...]\nwxyz");
}

}  // namespace
}  // namespace quorel::agent
