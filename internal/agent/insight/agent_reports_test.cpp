/*
 * Checks the reports at two levels. The plain tests fill ReportFacts by hand and compare whole
 * texts, so a change of wording, line order or number format shows up there. The fixture tests run
 * turns of a real agent with a scripted provider and check that gathering, formatting and
 * redaction work together, both after a turn and from a tool call inside one. Running gives the
 * fully filled facts, while the idle cases start from default facts and set only what they need.
 */
#include "internal/agent/insight/agent_reports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"
#include "internal/base/file.h"
#include "internal/tools/agent_tools.h"

namespace quorel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A fixture with every optional fact present, so one comparison per report covers the optional
// lines as well. The values are chosen to show the formatting: 0.125 becomes 12.5%, and 50000 of
// 200000 tokens becomes 25.0%.
ReportFacts Running() {
  ReportFacts f;
  LoopStateInfo l;
  l.active = true;
  l.mode = "auto";
  l.model = "m1";
  l.turn = 3;
  l.last_tool = "read";
  l.streak = 2;
  l.diag_fail_streak = 1;
  // The reports print only the number of observations, 2 here, not what they hold.
  l.doom_obs = {{"read", "a", "b"}, {"read", "a", "b"}};
  l.context_pct = 0.125;
  CacheDiag d;
  d.miss_cause = "head";
  d.hit_ratio = 0.5;
  d.changed = {"tools", "messages[3]"};
  d.compaction = "anchored";
  l.last_cache_diag = d;
  f.loop = l;
  f.window = 200000;
  f.max_tokens = 8192;
  f.effort = "high";
  f.workspace = "/w";
  f.provider.emplace("deepseek", "deepseek-chat");
  f.budget.emplace(1.5, 10);
  f.has_registry = true;
  f.catalog = {"bash", "read", "write"};
  f.available = {"read"};
  // Total, running, tombstoned: the third server is neither of the two.
  f.mcp = ReportFacts::Mcp{3, 1, 1};
  f.trace_enabled = true;
  // Ends with a newline because the formatter adds none.
  f.known_issues = "- [75] E1: slow → cache\n";
  f.has_store = true;
  f.session_messages = 4;
  f.session_tokens = 50000;
  return f;
}

// The empty scope stands for all sections, so this also fixes their order. The reasoning-only
// streak is not set in the fixture and prints its default of 0.
TEST(AgentReportsTest, SelfDiagnoseOfARunningLoop) {
  EXPECT_EQ(SelfDiagnoseText(Running(), ""),
            "## Loop\n"
            "- active: true\n"
            "- mode: auto, model: m1, turn: 3\n"
            "- effort: high\n"
            "- auto-diagnose streak: 1, reasoning-only streak: 0\n"
            "- last tool: read (repeat streak 2)\n"
            "- doom window: 2 obs (repeated/noop/oscillation)\n"
            "## Context\n"
            "- fill: 12.5% (of 200000 token window)\n"
            "- compaction: anchored\n"
            "## Prefix cache\n"
            "- miss cause: head\n"
            "- hit ratio: 0.50\n"
            "- changed blocks: tools, messages[3]\n"
            "## Known issues\n"
            "- [75] E1: slow → cache\n"
            "## Tools\n"
            "- catalog: 3 tools (bash, read, write)\n"
            "- available in mode auto: 1 (read)\n");
}

// Default facts have no loop, so each scope must give its fallback line and must not read the
// empty optional.
TEST(AgentReportsTest, SelfDiagnoseScopesWithoutALoop) {
  ReportFacts f;
  f.window = 1000000;
  EXPECT_EQ(SelfDiagnoseText(f, "cache"), "## Prefix cache\n- no cache_diag yet\n");
  EXPECT_EQ(SelfDiagnoseText(f, "context"),
            "## Context\n- window: 1000000 tokens (loop inactive — fill unknown)\n");
  EXPECT_EQ(SelfDiagnoseText(f, "issues"), "## Known issues\n- none open\n");
  EXPECT_EQ(SelfDiagnoseText(f, "tools"), "## Tools\n- catalog: unavailable (no tool registry)\n");
  // With a registry but no loop the catalog is listed, while the tools of a mode cannot be named.
  f.has_registry = true;
  f.catalog = {"read"};
  EXPECT_EQ(SelfDiagnoseText(f, "tools"),
            "## Tools\n- catalog: 1 tools (read)\n- mode: unknown (no active loop)\n");
  EXPECT_EQ(SelfDiagnoseText(f, "everything"), "");
}

TEST(AgentReportsTest, DebugSnapshot) {
  EXPECT_EQ(DebugSnapshotText(Running()),
            "## quorel /debug\n"
            "- provider: deepseek (deepseek-chat)\n"
            "- workspace: /w\n"
            "- max tokens/turn: 8192, effort: high\n"
            "- budget: $1.50 / $10.00\n"
            "- tools registered: 3\n"
            "- MCP: 3 servers (1 running, 1 tombstoned)\n"
            "- loop active: true\n"
            "- tools: 3 total, 1 available in mode auto\n"
            "- mode: auto, turn: 3, auto-diagnose streak: 1\n"
            "- doom window: 2 obs\n"
            "- cache: miss=head hit=0.50\n");
  // Provider, budget, registry and MCP are left out, so their lines must vanish. The trace line
  // shows up here and not above, although Running enables tracing too, because it is for an
  // inactive loop.
  ReportFacts idle;
  idle.workspace = "/w";
  idle.effort = "medium";
  idle.trace_enabled = true;
  EXPECT_EQ(DebugSnapshotText(idle),
            "## quorel /debug\n"
            "- workspace: /w\n"
            "- max tokens/turn: 0, effort: medium\n"
            "- loop active: false\n"
            "- trace: enabled\n");
}

TEST(AgentReportsTest, ContextViz) {
  EXPECT_EQ(ContextVizText(Running()),
            "## Context (window 200000 tokens)\n"
            "- fill: 12.5%\n"
            "- compaction: anchored\n"
            "- messages: 4, ~50000 tokens (25.0% of window)\n");
  // No store and a failed load are separate cases: the first never gets as far as looking at
  // session_error.
  ReportFacts f;
  f.window = 1000000;
  EXPECT_EQ(ContextVizText(f),
            "## Context (window 1000000 tokens)\n- session store: unavailable\n");
  f.has_store = true;
  f.session_error = "session x not found";
  EXPECT_EQ(ContextVizText(f),
            "## Context (window 1000000 tokens)\n- session: session x not found\n");
}

class AgentReportsTurnTest : public testing::AgentFixture {};

// The registry file is written with a token-like text inside a symptom, which then has to travel
// through reading, compacting and formatting before redaction removes it.
TEST_F(AgentReportsTurnTest, ReportsOfTheAgentAreRedacted) {
  const std::string secret = "ghr_7485943342OoXeBbDkHu";
  std::filesystem::create_directories(workspace_ / ".quorel");
  ASSERT_TRUE(
      base::WriteFileAtomic(workspace_ / ".quorel" / "registry.json",
                            R"([{"code":"LEAK","symptom":"token )" + secret +
                                R"( in log","fix":"rotate","status":"open","priority":"high"}])"));
  // Set before Build so that the agent is made with the window of 0 that the context view check
  // below depends on.
  cfg_.context_window = 0;
  Build();
  ASSERT_TRUE(Turn("r1", "hello").back().done);

  base::Result<std::string> diag = agent_->SelfDiagnose("r1", "");
  ASSERT_TRUE(diag);
  EXPECT_THAT(*diag, StartsWith("## Loop\n- active: false\n"));
  // Finding the issue's code proves that the registry was read; without this the missing secret
  // would prove nothing.
  EXPECT_THAT(*diag, HasSubstr("LEAK"));
  EXPECT_THAT(*diag, Not(HasSubstr(secret)));
  EXPECT_THAT(*diag, HasSubstr("- catalog: "));

  const std::string debug = agent_->DebugSnapshot("r1");
  EXPECT_THAT(debug, StartsWith("## quorel /debug\n- provider: scripted (m1)\n"));
  EXPECT_THAT(debug, HasSubstr("- loop active: false\n"));
  EXPECT_THAT(debug, HasSubstr("- trace: enabled\n"));

  // A window setting of 0 reports the default window; the saved session counts.
  ASSERT_EQ(Stored("r1").messages.size(), 2u);
  // The expected text stops after "~", so the test does not depend on the token estimate.
  EXPECT_THAT(agent_->ContextViz("r1"),
              StartsWith("## Context (window 1000000 tokens)\n- messages: 2, ~"));
}

// The first scripted reply calls the tool and the second ends the turn. The report is therefore
// made while the loop runs, unlike in the test above, where the turn is over.
TEST_F(AgentReportsTurnTest, SelfDiagnoseToolReachesTheAgentDuringATurn) {
  provider_->Push(testing::ToolScript("c1", "self_diagnose", R"({"scope":"loop"})"));
  provider_->Push(testing::TextScript("looked"));
  ASSERT_TRUE(Turn("r2", "check yourself").back().done);
  session::Session s = Stored("r2");
  // Points into the messages of s, so s has to stay alive and unchanged while it is used.
  const provider::Message* result = nullptr;
  for (const provider::Message& m : s.messages) {
    if (m.role == "tool" && m.name == "self_diagnose") result = &m;
  }
  ASSERT_NE(result, nullptr);
  EXPECT_THAT(result->content, StartsWith("## Loop\n- active: true\n- mode: auto, model: m1"));
  EXPECT_THAT(result->content, Not(HasSubstr("unavailable")));
}

}  // namespace
}  // namespace quorel::agent
