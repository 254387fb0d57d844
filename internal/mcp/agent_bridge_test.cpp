/*
 * Runs AgentBridge with a real Manager and Registry against fake MCP servers whose options choose
 * their tools and faults. The cases follow a tool from discovery or search into the registry, then
 * into the list a session sees, and back to the server when it is called. They also pin the exact
 * texts given to the model and the user. Expected names have the form server_tool, as in "f_echo"
 * for the tool echo of server f.
 */
#include "internal/mcp/agent_bridge.h"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/mcp/testing/fake_server.h"
#include "internal/tools/registry.h"

namespace quorel::mcp {
namespace {

using base::Context;
using ::testing::ElementsAre;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Reduces definitions to their names in the given order, so the matchers check order as well as
// content.
std::vector<std::string> DefNames(const std::vector<provider::ToolDef>& defs) {
  std::vector<std::string> out;
  for (const auto& d : defs) out.push_back(d.name);
  return out;
}

TEST(AgentBridgeTest, DiscoveredToolsBecomeExternalRecordsThatCallTheServer) {
  tools::Registry registry;
  // Takes the name before discovery, so the tool "picture" of server f meets a name already in
  // use.
  registry.Register(tools::Tool{.name = "f_picture", .description = "built-in", .risk = "low"});
  Manager m;
  m.Register(FakeServer("f"));
  AgentBridge bridge(registry, &m);
  bridge.DiscoverOnce(Context::Background());

  std::optional<tools::Tool> echo = registry.Get("f_echo");
  ASSERT_TRUE(echo);
  EXPECT_TRUE(echo->external);
  EXPECT_EQ(echo->server, "f");
  EXPECT_EQ(echo->risk, "medium");
  EXPECT_EQ(echo->side_effect, "calls external MCP server tool f.echo");
  EXPECT_FALSE(echo->idempotent);
  EXPECT_FALSE(echo->recoverable);
  EXPECT_EQ(registry.Get("f_picture")->description, "built-in");  // never replaced

  // Goes the whole way: registry, the handler made by RegisterTools, manager, server. The fake
  // server's reply repeats the arguments it received.
  tools::ToolOutput out = registry.Execute(Context::Background(), "f_echo", R"({"k":1})");
  ASSERT_TRUE(out.ok()) << out.error->What();
  EXPECT_THAT(out.text, HasSubstr(R"("arguments": {"k": 1})"));

  // Once per bridge: a second call starts nothing new.
  m.StopAll();
  // A second discovery would have to start the stopped server again, so its status shows whether
  // one took place.
  bridge.DiscoverOnce(Context::Background());
  EXPECT_FALSE(m.Status()[0].running);
}

TEST(AgentBridgeTest, ASecondSessionWaitsForTheDiscoveryUnderWay) {
  tools::Registry registry;
  Manager m;
  m.Register(FakeServer("slow", {"--mode", "slow-list"}));
  AgentBridge bridge(registry, &m);
  std::thread first([&] { bridge.DiscoverOnce(Context::Background()); });
  // Let the first discovery get under way (the listing takes half a second).
  while (!m.Status()[0].running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  bridge.DiscoverOnce(Context::Background());
  // Checked before the join, because the second call alone must guarantee that the tool is there.
  // EXPECT and not ASSERT: an early return would destroy a thread that is still joinable and end
  // the process.
  EXPECT_TRUE(registry.Get("slow_echo").has_value());
  first.join();
}

TEST(AgentBridgeTest, DeferredToolsAreVisibleWhenHotOrFoundInTheSession) {
  tools::Registry registry;
  registry.Register(tools::Tool{.name = "read_file", .description = "Reads"});
  Manager m;
  m.Register(
      FakeServer("office", {"--tool", "make_pdf=Make a PDF", "--tool", "spell=Spell check"}));
  m.Register(FakeServer("plain", {"--tool", "ping=Ping"}));
  // Discovery passes over "office" from here on. Refresh still registers its tools, so the
  // registry knows them and only VisibleTools holds them back.
  m.DeferDiscovery(std::vector<std::string>{"office"});
  AgentBridge bridge(registry, &m);
  bridge.DiscoverOnce(Context::Background());
  bridge.Refresh(Context::Background(), "office");  // channel changed: its tools are registered

  EXPECT_THAT(DefNames(bridge.VisibleTools("s1", registry.Defs())),
              ElementsAre("plain_ping", "read_file"));

  auto text = bridge.ToolSearch("s1", "  make a pdf ");
  ASSERT_TRUE(text);
  // The query is quoted without its outer blanks, and the text ends without a line end.
  EXPECT_EQ(*text,
            "Found 1 tool(s) for \"make a pdf\". They are callable in this session now:\n"
            "- office_make_pdf — Make a PDF");
  EXPECT_THAT(bridge.SessionTools("s1"), ElementsAre("office_make_pdf"));
  EXPECT_THAT(DefNames(bridge.VisibleTools("s1", registry.Defs())),
              ElementsAre("office_make_pdf", "plain_ping", "read_file"));
  // Finds belong to one session: what s1 searched for changes nothing for s2.
  EXPECT_THAT(DefNames(bridge.VisibleTools("s2", registry.Defs())),
              ElementsAre("plain_ping", "read_file"));

  m.SetHot("office", true);
  // A hot server needs no search, so s2 now sees both office tools, plain_ping and read_file.
  EXPECT_EQ(bridge.VisibleTools("s2", registry.Defs()).size(), 4u);
}

// Found tools are offered newest first within the size budget; one that does
// not fit is passed over and older, smaller ones still get in.
TEST(AgentBridgeTest, FoundToolsTooLargeForTheBudgetArePassedOver) {
  tools::Registry registry;
  Manager m;
  // A third of the description lengths gives about 4000, 8000 and 14,967. The newest, gamma, goes
  // in first; beta would bring the total to about 22,967, over the budget of 20000, and is passed
  // over; alpha makes about 18,967 and fits. Names and schemas add a little to each.
  m.Register(FakeServer(
      "office", {"--tool", "alpha=" + std::string(12000, 'a'), "--tool",
                 "beta=" + std::string(24000, 'b'), "--tool", "gamma=" + std::string(44900, 'c')}));
  m.DeferDiscovery(std::vector<std::string>{"office"});
  AgentBridge bridge(registry, &m);
  // No discovery is run, since a search registers its own hits. The order of the queries sets the
  // age of the names, alpha being the oldest.
  for (std::string_view query : {"alpha", "beta", "gamma"})
    ASSERT_TRUE(bridge.ToolSearch("s1", query));
  ASSERT_THAT(bridge.SessionTools("s1"),
              ElementsAre("office_alpha", "office_beta", "office_gamma"));
  EXPECT_THAT(DefNames(bridge.VisibleTools("s1", registry.Defs())),
              ElementsAre("office_alpha", "office_gamma"));
}

TEST(AgentBridgeTest, AToolUsedInTheSessionBecomesItsNewestFoundTool) {
  tools::Registry registry;
  Manager m;
  m.Register(
      FakeServer("office", {"--tool", "make_pdf=Make a PDF", "--tool", "spell=Spell check"}));
  AgentBridge bridge(registry, &m);
  ASSERT_TRUE(bridge.ToolSearch("s1", "make a pdf"));
  ASSERT_TRUE(bridge.ToolSearch("s1", "spell check"));
  ASSERT_THAT(bridge.SessionTools("s1"), ElementsAre("office_make_pdf", "office_spell"));

  // The older of the two names moves to the end, which gives it the first claim on the budget.
  bridge.TouchTool("s1", "office_make_pdf");
  EXPECT_THAT(bridge.SessionTools("s1"), ElementsAre("office_spell", "office_make_pdf"));
  bridge.TouchTool("s1", "read");  // never found: not added
  // The name is known to s1 but was not found by s2, so s2 stays without a list.
  bridge.TouchTool("s2", "office_spell");
  EXPECT_THAT(bridge.SessionTools("s1"), ElementsAre("office_spell", "office_make_pdf"));
  EXPECT_TRUE(bridge.SessionTools("s2").empty());
}

TEST(AgentBridgeTest, ToolSearchTexts) {
  tools::Registry registry;
  AgentBridge none(registry, nullptr);
  EXPECT_EQ(*none.ToolSearch("s", "pdf"),
            "tool_search unavailable: no module channels are configured");
  // Even without a manager a blank query gets the hint about queries, because that check comes
  // first.
  EXPECT_THAT(*none.ToolSearch("s", "  "), StartsWith("tool_search needs a query: describe"));

  Manager m;
  // 200 characters exceed the limit of 160, so the line shows 159 of them and the ellipsis.
  m.Register(FakeServer("f", {"--tool", std::string("long=") + std::string(200, 'd')}));
  AgentBridge bridge(registry, &m);
  EXPECT_EQ(*bridge.ToolSearch("s", "zebra"),
            "No tools matched \"zebra\". Installed applications offer nothing for this; tell the "
            "person instead of doing the work by other means.");
  auto text = bridge.ToolSearch("s", "long");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, HasSubstr("- f_long — " + std::string(159, 'd') + "…"));
}

TEST(AgentBridgeTest, ToolSearchOffersOnlyTheToolsItCouldRegister) {
  // "web_fetch" is a built-in name: the server's tool of that name cannot take it.
  tools::Registry registry;
  registry.Register(tools::Tool{.name = "web_fetch", .description = "built-in", .risk = "low"});
  Manager m;
  m.Register(FakeServer("web", {"--tool", "fetch=Fetch pages", "--tool", "grab=Fetch pages too"}));
  AgentBridge bridge(registry, &m);

  // Both tools match the query, but the count in the text and the session's list cover only the
  // one that got its name.
  auto text = bridge.ToolSearch("s", "fetch");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "Found 1 tool(s) for \"fetch\". They are callable in this session now:\n"
            "- web_grab — Fetch pages too");
  EXPECT_THAT(bridge.SessionTools("s"), ElementsAre("web_grab"));
  EXPECT_EQ(registry.Get("web_fetch")->description, "built-in");
}

TEST(AgentBridgeTest, RefreshWithoutToolsRemovesTheServersRecords) {
  tools::Registry registry;
  Manager m;
  m.Register(FakeServer("f"));
  AgentBridge bridge(registry, &m);
  bridge.DiscoverOnce(Context::Background());
  EXPECT_TRUE(registry.Get("f_echo"));
  // Registers the same server name again with a listing that fails, so the refresh finds no tools
  // and the earlier records must disappear.
  m.Register(FakeServer("f", {"--mode", "fail-list"}));
  bridge.Refresh(Context::Background(), "f");
  EXPECT_FALSE(registry.Get("f_echo"));
}

TEST(AgentBridgeTest, SlashMcpAndDebugLine) {
  EXPECT_EQ(RenderSlashMCP(nullptr), "MCP: серверы не сконфигурированы.");
  Manager m;
  m.Register(FakeServer("a"));
  // The command does not exist, so the start fails and the server shows up as tombstoned with a
  // reason.
  m.Register(Server{.name = "b", .command = "/nonexistent/server"});
  m.Register(FakeServer("c"));
  m.DiscoverOne(Context::Background(), "a");
  m.DiscoverOne(Context::Background(), "b");
  // The end of b's reason is taken from the status itself, because the system's wording of the
  // error can differ between machines. Server c was not discovered and so is shown as not started.
  EXPECT_EQ(RenderSlashMCP(&m),
            "## MCP-серверы\n\n"
            "- **a** — ● в работе, инструментов: 12\n"
            "- **b** — × отключён после сбоя: start /nonexistent/server: " +
                m.Status()[1].reason.substr(std::string("start /nonexistent/server: ").size()) +
                ", инструментов: 0\n"
                "- **c** — ○ не запущен (запустится при первом вызове), инструментов: 0");
  // Server c counts in the total of 3 but in neither of the other two numbers.
  EXPECT_EQ(DebugStatusLine(m), "- MCP: 3 servers (1 running, 1 tombstoned)\n");
}

}  // namespace
}  // namespace quorel::mcp
