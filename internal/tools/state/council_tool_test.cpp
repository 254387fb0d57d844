/*
 * Runs the council tool against a real Runner whose model provider is scripted, so the replies are
 * fixed and the whole Markdown output can be compared. Each test builds provider, runner and
 * context in that order, then checks the text or the error that the handler returns. The provider
 * also records its requests, which shows what reached the model and what was refused before that.
 */
#include "internal/tools/state/council_tool.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/council/runner.h"
#include "internal/council/testing/scripted_provider.h"
#include "internal/tools/builtin_tools.h"

namespace quorel::tools {
namespace {

using council::testing::IsSynthesis;
using council::testing::RoleOf;
using council::testing::ScriptedProvider;
using provider::ChatRequest;
using provider::ChatResponse;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The reply depends on the request alone, not on the order of the calls: a synthesis request gets
// "synthesis", any other the role's name, as in "physicist thinks".
std::shared_ptr<ScriptedProvider> Council() {
  return std::make_shared<ScriptedProvider>(
      [](const base::Context&, const ChatRequest& request) -> base::Result<ChatResponse> {
        if (IsSynthesis(request)) return ScriptedProvider::Reply("synthesis");
        return ScriptedProvider::Reply(RoleOf(request) + " thinks");
      });
}

council::Runner MakeRunner(std::shared_ptr<ScriptedProvider> prov) {
  council::RunnerConfig config;
  config.prov = std::move(prov);
  config.model = "m";
  config.timeout = std::chrono::seconds(30);
  return council::Runner(config);
}

// The context gets the runner's address, so the runner must outlive it. The session ID is needed
// too: a run without one fails.
base::Context CouncilCtx(const council::Runner& runner) {
  return council::WithSessionID(council::WithRunner(base::Context::Background(), &runner), "s1");
}

TEST(CouncilToolTest, WithoutARunnerTheCallFails) {
  ToolOutput out = CouncilToolHandler(base::Context::Background(), R"({"task":"x"})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->What(), "совет недоступен в этом контексте");
}

TEST(CouncilToolTest, ArgumentErrors) {
  auto prov = Council();
  council::Runner runner = MakeRunner(prov);
  const base::Context ctx = CouncilCtx(runner);
  struct Case {
    std::string_view args, want_prefix;
  };
  // The cases go from decoding (a wrong type, JSON that is no object) over a blank or absent task
  // to a preset the council refuses. The last shows that preset names are case-sensitive:
  // "Brainstorm" is unknown though "brainstorm" is the default.
  const Case cases[] = {
      {R"({"task":"x","deep":"yes"})", "council: bad args: field \"deep\""},
      {R"([1])", "council: bad args: expected a JSON object"},
      {R"({"task":"  "})", "council: task required"},
      {R"({})", "council: task required"},
      {R"({"task":"x","preset":"Brainstorm"})", "unknown preset \"Brainstorm\" (available: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    ToolOutput out = CouncilToolHandler(ctx, c.args);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error->What(), StartsWith(c.want_prefix));
  }
  // None of the calls above got as far as a request to the model.
  EXPECT_TRUE(prov->Requests().empty());

  // The arguments are good here and the runner is present; only the session ID is left out, and
  // the runner's own error comes through unchanged.
  ToolOutput no_session = CouncilToolHandler(
      council::WithRunner(base::Context::Background(), &runner), R"({"task":"x"})");
  ASSERT_FALSE(no_session.ok());
  EXPECT_EQ(no_session.error->What(), "council: session ID not in context (caller bug)");
}

TEST(CouncilToolTest, ABrainstormByDefault) {
  auto prov = Council();
  council::Runner runner = MakeRunner(prov);
  const ToolHandler handler = CouncilTool().handler;  // the catalogue record is wired
  ToolOutput out = handler(CouncilCtx(runner), R"({"task":"  name the product  "})");
  ASSERT_TRUE(out.ok()) << out.error->What();
  EXPECT_EQ(out.text,
            "## Совет экспертов\n\n"
            "### Физик-оптик\nphysicist thinks\n\n"
            "### Философ\nphilosopher thinks\n\n"
            "### Биолог-эволюционист\nbiologist thinks\n\n"
            "### Духовный наставник\nsage thinks\n\n"
            "### Критик/Скептик\nskeptic thinks\n\n"
            "### Повар/Шеф\nchef thinks\n\n"
            "### Синтез\nsynthesis\n");
  // The spaces around the task are gone before the prompt is built.
  EXPECT_THAT(prov->Requests()[0].messages[0].content, EndsWith("\n\nname the product"));
}

TEST(CouncilToolTest, DeepModeReportsItsRounds) {
  council::Runner runner = MakeRunner(Council());
  // The scripted synthesis is the same each time, so the second round brings nothing new and the
  // loop ends as converged after 2 rounds. The absent max_rounds arrives as 0, which evidently
  // does not limit the loop to no rounds.
  ToolOutput converged =
      CouncilToolHandler(CouncilCtx(runner), R"({"task":"t","preset":"security","deep":true})");
  ASSERT_TRUE(converged.ok());
  EXPECT_THAT(converged.text,
              EndsWith("### Синтез\nsynthesis\n\n\n---\n*Deep-loop: 2 раундов, синтез "
                       "стабилизировался.*"));

  // With one round there is no second synthesis to compare with, so the same replies end at the
  // limit.
  ToolOutput limited = CouncilToolHandler(
      CouncilCtx(runner), R"({"task":"t","preset":"security","deep":true,"max_rounds":1})");
  ASSERT_TRUE(limited.ok());
  EXPECT_THAT(limited.text, EndsWith("*Deep-loop: 1 раундов, достигнут лимит раундов.*"));

  // Without "deep" the round limit has no effect and no footer is added.
  ToolOutput shallow =
      CouncilToolHandler(CouncilCtx(runner), R"({"task":"t","preset":"security","max_rounds":4})");
  ASSERT_TRUE(shallow.ok());
  EXPECT_THAT(shallow.text, Not(HasSubstr("Deep-loop")));
}

}  // namespace
}  // namespace quorel::tools
