/*
 * Checks the catalogue against a real registry of built-in tools, one fresh registry per test. The
 * first two tests need no bridge and cover the plan list and the native search swap. The last one
 * starts a real server under node and follows its tools from discovery through deferral to a
 * session's search, so the order of its calls is part of what it checks.
 */
#include "internal/agent/tool_catalogue.h"

#include <atomic>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/mcp/agent_bridge.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/testing/fake_server.h"
#include "internal/tools/builtin_tools.h"
#include "internal/tools/registry.h"

namespace quorel::agent {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::vector<std::string> Names(const std::vector<provider::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const provider::ToolDef& d : defs) out.push_back(d.name);
  return out;
}

class CatalogueTest : public ::testing::Test {
 protected:
  CatalogueTest() { tools::RegisterBuiltinTools(registry, ""); }
  tools::Registry registry;
};

TEST_F(CatalogueTest, PlanModeOffersWhatThePlanPolicyAllows) {
  RegistryToolCatalogue catalogue(registry);
  // ElementsAre also fixes the order, which is the registry's and not that of the plan list.
  EXPECT_THAT(Names(catalogue.FilterTools("s", "plan", "code")),
              ElementsAre("ask_human", "glob", "grep", "read", "repo_map", "write"));
  EXPECT_THAT(Names(catalogue.FilterTools("s", "plan", "search")),
              ElementsAre("ask_human", "glob", "grep", "read", "repo_map", "web_search", "write"));
  // Here "plan" is the intent while the mode is "auto": only the mode narrows the list, so the
  // count equals the registry's.
  const std::vector<provider::ToolDef> all = catalogue.FilterTools("s", "auto", "plan");
  EXPECT_EQ(all.size(), registry.Defs().size());
  EXPECT_THAT(Names(all), Contains("bash"));
}

TEST_F(CatalogueTest, NativeSearchReplacesTheBuiltInDefinition) {
  std::atomic<bool> native{true};
  // The lambda captures the flag by reference, so the later store of false changes what the same
  // catalogue offers.
  RegistryToolCatalogue catalogue(registry, nullptr, [&] { return native.load(); });
  const std::vector<provider::ToolDef> plan = catalogue.FilterTools("s", "plan", "search");
  ASSERT_FALSE(plan.empty());
  // The native definition is looked for at the back because the swap erases the old entry and
  // appends the new one.
  EXPECT_EQ(plan.back(), NativeWebSearchDef());
  EXPECT_EQ(plan.back().type, "web_search_20250305");
  EXPECT_TRUE(plan.back().input_schema.empty());
  const std::vector<provider::ToolDef> all = catalogue.FilterTools("s", "auto", "");
  EXPECT_EQ(all.back().type, "web_search_20250305");
  native = false;
  for (const provider::ToolDef& d : catalogue.FilterTools("s", "auto", "")) {
    // With the flag off the built-in web_search is back, and built-in definitions leave the type
    // empty.
    EXPECT_TRUE(d.type.empty()) << d.name;
  }
}

// The "everything" server from npm: discovered once at the first request and
// offered as server_tool; deferred, it is offered only to the session whose
// tool_search found it, and never in plan mode.
TEST_F(CatalogueTest, NpmServerToolsDiscoveredOnceAndDeferredUntilFound) {
  if (!mcp::testing::NodeProgram()) GTEST_SKIP() << "node is not installed";
  std::optional<mcp::Server> server =
      mcp::testing::NpmServer("everything", "server-everything", {"stdio"});
  ASSERT_TRUE(server) << "run scripts/install-test-servers.sh";

  {
    // This scope ends the first manager and bridge before the second pair is built on the same
    // registry.
    mcp::Manager manager;
    manager.Register(*server);
    mcp::AgentBridge bridge(registry, &manager);
    RegistryToolCatalogue catalogue(registry, &bridge);
    // Must precede the first FilterTools call: the projection alone starts no discovery, so the
    // tool is still unknown.
    EXPECT_THAT(Names(catalogue.ProjectTools("s", "auto", "")), Not(Contains("everything_echo")));
    EXPECT_THAT(Names(catalogue.FilterTools("s", "auto", "")), Contains("everything_echo"));
    EXPECT_THAT(Names(catalogue.FilterTools("s", "plan", "")), Not(Contains("everything_echo")));
    std::optional<tools::Tool> echo = registry.Get("everything_echo");
    ASSERT_TRUE(echo);
    EXPECT_TRUE(echo->external);
    EXPECT_EQ(echo->server, "everything");
    EXPECT_EQ(echo->risk, "medium");
    manager.StopAll();
  }
  // The registry belongs to the fixture and outlives the first bridge. Without this removal the
  // second half would begin with the echo tool already registered.
  registry.RemoveServer("everything");

  mcp::Manager manager;
  manager.Register(*server);
  manager.DeferDiscovery(std::vector<std::string>{"everything"});
  mcp::AgentBridge bridge(registry, &manager);
  RegistryToolCatalogue catalogue(registry, &bridge);
  // Discovery has been requested by this call, yet a deferred server's tool stays hidden until the
  // session searches for it.
  EXPECT_THAT(Names(catalogue.FilterTools("s1", "auto", "")), Not(Contains("everything_echo")));
  base::Result<std::string> found = bridge.ToolSearch("s1", "echo a message back");
  ASSERT_TRUE(found);
  EXPECT_THAT(*found, HasSubstr("- everything_echo — "));
  EXPECT_THAT(Names(catalogue.FilterTools("s1", "auto", "")), Contains("everything_echo"));
  // The search made by s1 opens the tool for s1 alone; neither another session nor the empty one
  // gains it.
  EXPECT_THAT(Names(catalogue.FilterTools("s2", "auto", "")), Not(Contains("everything_echo")));
  EXPECT_THAT(Names(catalogue.ProjectTools("", "auto", "")), Not(Contains("everything_echo")));
  manager.StopAll();
}

}  // namespace
}  // namespace quorel::agent
