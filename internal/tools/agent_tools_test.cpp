/*
 * Checks the three agent tools through their handlers, with one fake object playing all three
 * agent services. The fake logs its arguments in calls and echoes them in its answers, so a test
 * sees both what reached the service and what came back. AgentContext puts the fake and two
 * session ids into a context, while the bare background context covers a call without an agent.
 */
#include "internal/tools/agent_tools.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::tools {
namespace {

// Calls with a session are logged as session|argument, for instance s-diag|all, so one string
// proves both parts. The fake must outlive the contexts built from it, which hold bare pointers to
// it.
class FakeAgent final : public SelfDiagnoser, public ToolSearcher, public SkillLoader {
 public:
  base::Result<std::string> SelfDiagnose(std::string_view session_id,
                                         std::string_view scope) override {
    calls.push_back(std::string(session_id) + "|" + std::string(scope));
    return "report " + std::string(scope);
  }
  base::Result<std::string> ToolSearch(std::string_view session_id,
                                       std::string_view query) override {
    calls.push_back(std::string(session_id) + "|" + std::string(query));
    // The query "fail" selects the error path, as the name "empty" does in LoadSkill.
    if (query == "fail") return base::Error("search broke");
    return "found for " + std::string(query);
  }
  base::Result<std::string> LoadSkill(std::string_view name) override {
    calls.push_back(std::string(name));
    if (name == "empty") return base::MakeError("skill {} has an empty body", "\"empty\"");
    return "body of " + std::string(name);
  }

  std::vector<std::string> calls;
};

base::Context AgentContext(FakeAgent& agent) {
  base::Context ctx = base::Context::Background();
  ctx = WithSelfDiagnoser(ctx, &agent);
  ctx = WithToolSearcher(ctx, &agent);
  ctx = WithSkillLoader(ctx, &agent);
  // The two ids differ so that a handler reading the wrong session key shows up in the logged
  // call.
  ctx = WithDiagnoseSessionID(ctx, "s-diag");
  ctx = WithToolSearchSession(ctx, "s-search");
  return ctx;
}

TEST(AgentToolsTest, WithoutTheAgentEachToolAnswersUnavailable) {
  base::Context bare = base::Context::Background();
  struct Case {
    Tool tool;
    std::string_view args;
    std::string_view want;
  };
  // The arguments are valid in each case, because tool_search and skill check them before they
  // look for the agent.
  const Case kCases[] = {
      {SelfDiagnoseTool(), "{}", "self_diagnose unavailable (no agent attached)"},
      {ToolSearchTool(), R"({"query":"pdf"})", "tool_search unavailable (no agent attached)"},
      {SkillTool(), R"({"name":"docx"})", "skill unavailable (no agent attached)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool.name);
    ToolOutput out = c.tool.handler(bare, c.args);
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out.text, c.want);
  }
  EXPECT_EQ(SelfDiagnoserFromContext(bare), nullptr);
  EXPECT_EQ(DiagnoseSessionIDFromContext(bare), "");
  EXPECT_EQ(ToolSearchSessionFromContext(bare), "");
}

TEST(AgentToolsTest, SelfDiagnoseScope) {
  struct Case {
    std::string_view args;
    std::string_view want_call;
  };
  // Missing, empty, wrongly typed and unreadable scopes all arrive as "all". The last case shows
  // that the key Scope is accepted for scope.
  const Case kCases[] = {
      {"{}", "s-diag|all"},
      {R"({"scope":""})", "s-diag|all"},
      {R"({"scope":7})", "s-diag|all"},
      {"not json", "s-diag|all"},
      {"", "s-diag|all"},
      {R"({"Scope":"cache"})", "s-diag|cache"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    // A new fake for each case keeps the log at one entry, so index 0 is this case's call.
    FakeAgent agent;
    ToolOutput out = SelfDiagnoseTool().handler(AgentContext(agent), c.args);
    ASSERT_EQ(agent.calls.size(), 1u);
    EXPECT_EQ(agent.calls[0], c.want_call);
    EXPECT_TRUE(out.ok());
  }
}

TEST(AgentToolsTest, ToolSearchPassesQueryAsReceivedAndResultUnchanged) {
  FakeAgent agent;
  base::Context ctx = AgentContext(agent);
  // The padding must survive, since the query is forwarded without trimming.
  ToolOutput found = ToolSearchTool().handler(ctx, R"({"query":"  make a pdf "})");
  EXPECT_EQ(found.text, "found for   make a pdf ");
  ToolOutput failed = ToolSearchTool().handler(ctx, R"({"query":"fail"})");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error->What(), "search broke");
  EXPECT_EQ(agent.calls, (std::vector<std::string>{"s-search|  make a pdf ", "s-search|fail"}));

  for (std::string_view bad : {"", "[1]", R"({"query":1})"}) {
    SCOPED_TRACE(bad);
    ToolOutput out = ToolSearchTool().handler(ctx, bad);
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out.text, R"(tool_search: the query could not be read; pass {"query": "..."})");
  }
  // Still the two calls from above: the unreadable arguments did not get as far as the searcher.
  EXPECT_EQ(agent.calls.size(), 2u);
}

TEST(AgentToolsTest, SkillNeverFailsAsACall) {
  struct Case {
    std::string_view args;
    std::string_view want;
  };
  // The failed load and the unreadable arguments also count as ok, because SkillHandler answers
  // them with text.
  const Case kCases[] = {
      {R"({"name":"docx"})", "body of docx"},
      {R"({"name":"empty"})", R"(skill: skill "empty" has an empty body)"},
      {R"({"name":""})", "skill: name is empty; use a name from the SKILLS section"},
      {"null", "skill: name is empty; use a name from the SKILLS section"},
      {"{", R"(skill: the arguments could not be read; pass {"name": "..."})"},
      {R"({"name":["a"]})", R"(skill: the arguments could not be read; pass {"name": "..."})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    FakeAgent agent;
    ToolOutput out = SkillTool().handler(AgentContext(agent), c.args);
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out.text, c.want);
  }
}

}  // namespace
}  // namespace quorel::tools
