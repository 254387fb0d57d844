#include "internal/mcp/manager.h"

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/mcp/testing/fake_server.h"

namespace quorel::mcp {
namespace {

using base::Context;
using base::testing::LogCapture;
using base::testing::TempDir;
using testing::FakeServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The request as the fake echoed it back.
nlohmann::json Echoed(const tools::ToolOutput& out) {
  EXPECT_TRUE(out.ok()) << out.error->What();
  if (!out.ok()) return nullptr;
  return nlohmann::json::parse(out.text);
}

const ServerStatus* StatusOf(const std::vector<ServerStatus>& all, std::string_view name) {
  for (const ServerStatus& s : all) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

ServerStatus StatusOf(const Manager& m, std::string_view name) {
  auto all = m.Status();
  const ServerStatus* s = StatusOf(all, name);
  EXPECT_NE(s, nullptr) << name;
  return s ? *s : ServerStatus{};
}

// Waits until the process has exited (a zombie or gone); bounded.
void WaitForExit(int pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return;
    size_t paren = text.rfind(')');
    if (paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] == 'Z') return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "process " << pid << " did not exit";
}

std::vector<std::string> Names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const Tool& t : tools) out.push_back(t.full_name);
  return out;
}

TEST(ManagerTest, DiscoverListsToolsAndCallMatchesAnswerByIdPastNoise) {
  Manager m;
  m.Register(FakeServer("fake", {"--mode", "noise"}));
  EXPECT_TRUE(m.IsEnabled());
  EXPECT_FALSE(m.Status()[0].running);  // nothing starts before it is needed

  std::vector<Tool> tools = m.Discover(Context::Background());
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools[0].full_name, "fake_echo");
  EXPECT_EQ(tools[0].server, "fake");
  EXPECT_EQ(tools[0].name, "echo");
  EXPECT_EQ(tools[0].description, "Echoes the arguments back");
  EXPECT_EQ(tools[0].input_schema, R"({"properties":{},"type":"object"})");

  // initialize took id 0 and tools/list id 1.
  nlohmann::json echoed = Echoed(m.Execute(Context::Background(), "fake_echo", R"({"a":[1,"x"]})"));
  EXPECT_EQ(echoed["id"], 2);
  EXPECT_EQ(echoed["name"], "echo");
  EXPECT_EQ(echoed["arguments"], nlohmann::json::parse(R"({"a":[1,"x"]})"));
  ServerStatus st = StatusOf(m, "fake");
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.tombstoned);
  EXPECT_EQ(st.tools, tools.size());
}

TEST(ManagerTest, EmptyOrNullArgumentsReachTheServerAsAnEmptyObject) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  struct Case {
    std::string_view args;
    std::string_view want;
  };
  const Case kCases[] = {
      {"", "{}"}, {"null", "{}"}, {"  null ", "{}"}, {R"({"x":null})", R"({"x":null})"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    nlohmann::json echoed = Echoed(m.Execute(Context::Background(), "f_echo", c.args));
    EXPECT_EQ(echoed["arguments"], nlohmann::json::parse(c.want));
  }
  tools::ToolOutput bad = m.Execute(Context::Background(), "f_echo", "{not json");
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error->What(), HasSubstr("encode request"));
  EXPECT_TRUE(StatusOf(m, "f").running);
}

TEST(ManagerTest, RestartAfterStopContinuesRequestIds) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  EXPECT_EQ(Echoed(m.Execute(Context::Background(), "f_echo", "{}"))["id"], 2);
  int first_pid = StatusOf(m, "f").pid;
  {
    LogCapture log;
    m.StopAll();
    EXPECT_TRUE(log.Contains("[mcp] stopped: f"));
  }
  ServerStatus st = StatusOf(m, "f");
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.tombstoned);
  EXPECT_GT(st.tools, 0u);  // the catalogue stays

  // A stopped server starts again on demand; ids go on from where they were.
  EXPECT_EQ(Echoed(m.Execute(Context::Background(), "f_echo", "{}"))["id"], 4);
  EXPECT_NE(StatusOf(m, "f").pid, first_pid);
}

TEST(ManagerTest, ContentPartsKeepOrderAndFlattenWithoutSeparators) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  CallContent content = m.ExecuteContent(Context::Background(), "f_picture", "{}");
  ASSERT_FALSE(content.error) << content.error->What();
  ASSERT_EQ(content.parts.size(), 3u);
  EXPECT_EQ(content.parts[0].type, "text");
  EXPECT_EQ(content.parts[1].type, "image");
  EXPECT_EQ(content.parts[1].mime_type, "image/png");
  EXPECT_THAT(content.parts[1].data, ::testing::StartsWith("iVBOR"));
  tools::ToolOutput out = m.Execute(Context::Background(), "f_picture", "{}");
  EXPECT_TRUE(out.ok());
  EXPECT_EQ(out.text, "before[image content]after");
}

// Failures of one call that leave the server running.
TEST(ManagerTest, CallFailuresThatKeepTheServerRunning) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  struct Case {
    std::string_view tool;
    std::string_view error;
    std::string_view text;
  };
  const Case kCases[] = {
      {"f_fail", "mcp f.fail: disk full", "disk full"},
      {"f_rpc_error", "mcp f tools/call: tool exploded", ""},
      {"f_bad_result", "bad tools/call result: content is not a list", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.tool);
    tools::ToolOutput out = m.Execute(Context::Background(), c.tool, "{}");
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error->What(), c.error);
    EXPECT_EQ(out.text, c.text);
    ServerStatus st = StatusOf(m, "f");
    EXPECT_TRUE(st.running);
    EXPECT_FALSE(st.tombstoned);
  }
  CallContent fail = m.ExecuteContent(Context::Background(), "f_fail", "{}");
  ASSERT_TRUE(fail.error);
  EXPECT_EQ(fail.parts.size(), 2u);  // the parts come back beside the error
  EXPECT_TRUE(Echoed(m.Execute(Context::Background(), "f_echo", "{}")).is_object());
}

TEST(ManagerTest, UnknownNamesFail) {
  Manager m;
  EXPECT_FALSE(m.IsEnabled());
  tools::ToolOutput out = m.Execute(Context::Background(), "nope_tool", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->What(), "mcp: unknown tool \"nope_tool\"");
  LogCapture log;
  EXPECT_TRUE(m.DiscoverOne(Context::Background(), "ghost").empty());
  EXPECT_TRUE(log.Contains("[mcp] discover ghost: mcp: unknown server \"ghost\""));
}

// A context with a generous deadline, so that only calls made without one
// meet the manager's short request timeout.
Context Generous() {
  static auto ctx = base::WithTimeout(Context::Background(), std::chrono::minutes(5)).first;
  return ctx;
}

TEST(ManagerTest, ServerThatNeverAnswersIsTombstonedUntilRegisteredAgain) {
  Manager m(ManagerOptions{.request_timeout = std::chrono::milliseconds(300)});
  m.Register(FakeServer("f"));
  m.Discover(Generous());
  LogCapture log;
  tools::ToolOutput out = m.Execute(Context::Background(), "f_hang", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->What(), "mcp f tools/call: context deadline exceeded");
  EXPECT_TRUE(log.Contains("[mcp] tombstoned f: tools/call timeout"));
  ServerStatus st = StatusOf(m, "f");
  EXPECT_FALSE(st.running);
  EXPECT_TRUE(st.tombstoned);
  EXPECT_EQ(st.reason, "tools/call timeout");

  tools::ToolOutput again = m.Execute(Context::Background(), "f_echo", "{}");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error->What(), "mcp f: tombstoned (tools/call timeout)");
  EXPECT_TRUE(m.Discover(Context::Background()).empty());  // discovery skips it

  m.Register(FakeServer("f"));
  EXPECT_FALSE(StatusOf(m, "f").tombstoned);
  EXPECT_TRUE(Echoed(m.Execute(Generous(), "f_echo", "{}")).is_object());
}

TEST(ManagerTest, CallerDeadlineEndsTheWaitAndTombstones) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  base::ScopedCancel release(cancel);
  tools::ToolOutput out = m.Execute(ctx, "f_hang", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(base::kDeadlineExceeded));
  EXPECT_TRUE(StatusOf(m, "f").tombstoned);
}

// A caller that cancels (the user stopped the turn) is not the server's fault:
// the process is stopped, not tombstoned, and the next call starts it again.
TEST(ManagerTest, CancelledCallStopsButDoesNotTombstone) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  auto [ctx, cancel] = base::WithCancel(Context::Background());
  std::jthread canceller([cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  tools::ToolOutput out = m.Execute(ctx, "f_hang", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error->Is(base::kCancelled)) << out.error->What();
  ServerStatus st = StatusOf(m, "f");
  EXPECT_FALSE(st.tombstoned);
  EXPECT_FALSE(st.running);
  EXPECT_TRUE(Echoed(m.Execute(Context::Background(), "f_echo", "{}")).is_object());
}

TEST(ManagerTest, ProcessExitingMidRequestTombstones) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  tools::ToolOutput out = m.Execute(Context::Background(), "f_exit", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error->What(), ::testing::StartsWith("read tools/call: "));
  ServerStatus st = StatusOf(m, "f");
  EXPECT_TRUE(st.tombstoned);
  EXPECT_EQ(st.reason, out.error->What());
}

// Regression: a server whose process died between requests failed every later
// call; it is now started again by the next call.
TEST(ManagerTest, ProcessExitedBetweenRequestsIsRestartedByTheNextCall) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  EXPECT_TRUE(m.Execute(Context::Background(), "f_exit_after", "{}").ok());
  int pid = StatusOf(m, "f").pid;
  WaitForExit(pid);

  nlohmann::json echoed = Echoed(m.Execute(Context::Background(), "f_echo", "{}"));
  EXPECT_EQ(echoed["id"], 4);  // the new process's initialize took 3
  ServerStatus st = StatusOf(m, "f");
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.tombstoned);
  EXPECT_NE(st.pid, pid);
}

// Regression: a failed write (the server stopped reading) left the server
// "running" with every later call failing; it now counts as a dead process.
TEST(ManagerTest, FailedWriteForgetsTheProcessAndTheNextCallStartsAnew) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  EXPECT_TRUE(m.Execute(Context::Background(), "f_close_input", "{}").ok());
  int pid = StatusOf(m, "f").pid;

  tools::ToolOutput out = m.Execute(Context::Background(), "f_echo", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error->What(), ::testing::StartsWith("write tools/call: "));
  EXPECT_FALSE(StatusOf(m, "f").tombstoned);
  EXPECT_FALSE(StatusOf(m, "f").running);

  out = m.Execute(Context::Background(), "f_echo", "{}");
  EXPECT_TRUE(out.ok()) << out.error->What();
  ServerStatus st = StatusOf(m, "f");
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.tombstoned);
  EXPECT_NE(st.pid, pid);
}

TEST(ManagerTest, HugeAnswerLineIsReadWhole) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  tools::ToolOutput out = m.Execute(Context::Background(), "f_huge", R"({"bytes":3000000})");
  ASSERT_TRUE(out.ok()) << out.error->What();
  EXPECT_EQ(out.text.size(), 3000000u);
  EXPECT_EQ(out.text.find_first_not_of('x'), std::string::npos);
}

TEST(ManagerTest, AnswerLineOverTheCapFailsTheCallButKeepsTheServer) {
  Manager m(ManagerOptions{.max_line = 4096});
  m.Register(FakeServer("f"));
  m.Discover(Context::Background());
  tools::ToolOutput out = m.Execute(Context::Background(), "f_huge", R"({"bytes":100000})");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->What(), "mcp f tools/call: answer line longer than 4096 bytes");
  EXPECT_FALSE(StatusOf(m, "f").tombstoned);
  EXPECT_TRUE(Echoed(m.Execute(Context::Background(), "f_echo", "{}")).is_object());
}

TEST(ManagerTest, ServerGetsAllowedAndDeclaredVariablesOnlyAndDroppedSecretsAreReported) {
  ManagerOptions options;
  options.environment = std::vector<std::string>{
      "PATH=/usr/bin:/bin", "Home=/home/u",       "xdg_runtime_dir=/run/u",
      "GITHUB_TOKEN=ghp_1", "DEPLOY_TOKEN=dep_2", "OPENAI_API_KEY=sk-3",
      "EDITOR=vim",         "=C:=C:\\work",
  };
  Manager m(std::move(options));
  Server server = FakeServer("f");
  server.env = {{"DEPLOY_TOKEN", "declared"}, {"HOME", "/declared/home"}};
  m.Register(server);
  LogCapture log;
  m.Discover(Context::Background());
  tools::ToolOutput out = m.Execute(Context::Background(), "f_env", "{}");
  ASSERT_TRUE(out.ok());
  out.text += "\n";
  EXPECT_THAT(out.text, HasSubstr("PATH=/usr/bin:/bin\n"));
  EXPECT_THAT(out.text, HasSubstr("xdg_runtime_dir=/run/u\n"));
  EXPECT_THAT(out.text, HasSubstr("DEPLOY_TOKEN=declared\n"));
  EXPECT_THAT(out.text, HasSubstr("HOME=/declared/home\n"));
  EXPECT_THAT(out.text, Not(HasSubstr("Home=")));  // replaced by the declared one
  EXPECT_THAT(out.text, Not(HasSubstr("ghp_1")));
  EXPECT_THAT(out.text, Not(HasSubstr("sk-3")));
  EXPECT_THAT(out.text, Not(HasSubstr("EDITOR")));

  EXPECT_TRUE(log.Contains(
      "[mcp] f: секретных переменных окружения не передано: 2 (GITHUB_TOKEN, OPENAI_API_KEY)."));
  EXPECT_FALSE(log.Contains("DEPLOY_TOKEN"));
  EXPECT_FALSE(log.Contains("ghp_1"));
}

TEST(ManagerTest, FailedStartsAndListingsTombstone) {
  struct Case {
    std::string_view what;
    Server server;
    std::string_view reason_prefix;
    base::Duration timeout = std::chrono::seconds(60);
  };
  Server missing{.name = "s", .command = "/nonexistent/mcp-server"};
  const Case kCases[] = {
      {"missing program", missing, "start /nonexistent/mcp-server: "},
      {"hangs at initialize", FakeServer("s", {"--mode", "hang-init"}),
       "initialize s: mcp s initialize: context deadline exceeded", std::chrono::milliseconds(300)},
      {"exits at initialize", FakeServer("s", {"--mode", "exit-init"}),
       "initialize s: read initialize: "},
      {"refuses listing", FakeServer("s", {"--mode", "fail-list"}),
       "list_tools: mcp s tools/list: listing refused"},
      {"bad listing", FakeServer("s", {"--mode", "bad-list"}),
       "list_tools: bad tools/list result: tools is not a list"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Manager m(ManagerOptions{.request_timeout = c.timeout});
    m.Register(c.server);
    LogCapture log;
    EXPECT_TRUE(m.Discover(Context::Background()).empty());
    ServerStatus st = StatusOf(m, "s");
    EXPECT_TRUE(st.tombstoned);
    EXPECT_FALSE(st.running);
    EXPECT_THAT(st.reason, ::testing::StartsWith(std::string(c.reason_prefix)));
    EXPECT_TRUE(log.Contains("[mcp] tombstoned s: "));
  }
}

// Regression: one server that never answered used up the caller's deadline,
// and every server after it was tombstoned too.
TEST(ManagerTest, DiscoverGivesEachServerItsOwnDeadline) {
  Manager m;
  m.Register(FakeServer("a_hung", {"--mode", "hang-init"}));
  m.Register(FakeServer("b_ok"));
  m.Register(FakeServer("c_ok"));
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(5));
  base::ScopedCancel release(cancel);
  std::vector<Tool> tools = m.Discover(ctx);
  ASSERT_FALSE(tools.empty());
  EXPECT_EQ(tools.front().server, "b_ok");
  EXPECT_EQ(tools.back().server, "c_ok");  // server-name order
  auto all = m.Status();
  EXPECT_TRUE(StatusOf(all, "a_hung")->tombstoned);
  EXPECT_FALSE(StatusOf(all, "b_ok")->tombstoned);
  EXPECT_FALSE(StatusOf(all, "c_ok")->tombstoned);
}

TEST(ManagerTest, PagedListingsAreFollowedToTheEndWithinABound) {
  Manager m;
  m.Register(
      FakeServer("paged", {"--mode", "paged", "--tool", "a=A", "--tool", "b=B", "--tool", "c=C"}));
  EXPECT_EQ(Names(m.Discover(Context::Background())),
            (std::vector<std::string>{"paged_a", "paged_b", "paged_c"}));

  // A server that never stops handing out cursors is read kMaxToolPages
  // pages, keeps what it listed and stays healthy.
  Manager endless;
  endless.Register(FakeServer("endless", {"--mode", "endless-pages", "--tool", "only=O"}));
  LogCapture log;
  EXPECT_EQ(Names(endless.Discover(Context::Background())),
            std::vector<std::string>{"endless_only"});
  EXPECT_TRUE(log.Contains("still paging after 100 pages"));
  EXPECT_FALSE(StatusOf(endless, "endless").tombstoned);
}

// Servers that cut a string inside an emoji (Node) or list a file name that is
// not UTF-8 (Python) send lone surrogate escapes: they read as U+FFFD and the
// server stays healthy.
TEST(ManagerTest, LoneSurrogatesInListingsAndAnswersReadAsReplacementCharacters) {
  struct Case {
    std::string label;
    std::optional<Server> server;
    std::string tool;
    std::string description;
    std::string answer;
  };
  std::vector<Case> cases = {
      {"python", FakeServer("py", {"--mode", "odd-names"}), "py_cut_emoji",
       "Cuts a text inside an emoji\uFFFD", "smile \uFFFD"},
      {"node", testing::NodeFakeServer("js"), "js_cut", "Shortens a text \uFFFD", "smile \uFFFD"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!c.server) {
      ADD_FAILURE() << "node is not installed";
      continue;
    }
    Manager m;
    m.Register(*c.server);
    std::vector<Tool> tools = m.Discover(Context::Background());
    auto found = std::find_if(tools.begin(), tools.end(),
                              [&](const Tool& t) { return t.full_name == c.tool; });
    ASSERT_NE(found, tools.end());
    EXPECT_EQ(found->description, c.description);
    tools::ToolOutput out = m.Execute(Context::Background(), c.tool, "{}");
    ASSERT_TRUE(out.ok()) << out.error->What();
    EXPECT_EQ(out.text, c.answer);
    EXPECT_FALSE(StatusOf(m, c.server->name).tombstoned);
  }
}

TEST(ManagerTest, ProviderKeysHeldBackFromTheProcessEnvironmentAreReported) {
  // No environment given: the process's own is used, less the system's keys.
  const char* old = std::getenv("ANTHROPIC_API_KEY");
  std::string saved = old ? old : "";
  setenv("ANTHROPIC_API_KEY", "sk-ant-secret", 1);
  Manager m;
  m.Register(FakeServer("f"));
  LogCapture log;
  m.Discover(Context::Background());
  tools::ToolOutput out = m.Execute(Context::Background(), "f_env", "{}");
  if (old) {
    setenv("ANTHROPIC_API_KEY", saved.c_str(), 1);
  } else {
    unsetenv("ANTHROPIC_API_KEY");
  }
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(out.text, Not(HasSubstr("sk-ant-secret")));
  EXPECT_TRUE(log.Contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(log.Contains("sk-ant-secret"));
}

TEST(ManagerTest, UnregisterRemovesToolsAndStopsTheProcess) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Register(FakeServer("g"));
  m.Discover(Context::Background());
  LogCapture log;
  m.Unregister("f");
  EXPECT_TRUE(log.Contains("[mcp] unregistered: f"));
  auto all = m.Status();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].name, "g");
  for (const Tool& t : m.ListTools()) EXPECT_EQ(t.server, "g");
  tools::ToolOutput out = m.Execute(Context::Background(), "f_echo", "{}");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error->What(), "mcp: unknown tool \"f_echo\"");
  EXPECT_TRUE(m.Execute(Context::Background(), "g_echo", "{}").ok());
}

TEST(ManagerTest, FullNameCollisionIsLoggedAndTheLaterServerWins) {
  Manager m;
  m.Register(FakeServer("a", {"--tool", "b_c=from a"}));
  m.Register(FakeServer("a_b", {"--tool", "c=from a_b"}));
  LogCapture log;
  std::vector<Tool> tools = m.Discover(Context::Background());
  EXPECT_EQ(Names(tools), (std::vector<std::string>{"a_b_c", "a_b_c"}));
  EXPECT_TRUE(
      log.Contains("[mcp] tool name collision: a_b_c of server a_b replaces tool b_c of "
                   "server a"));
  EXPECT_EQ(m.ListTools().size(), 1u);
  EXPECT_EQ(Echoed(m.Execute(Context::Background(), "a_b_c", "{}"))["name"], "c");
}

TEST(ManagerTest, ConcurrentCallsToSeveralServers) {
  Manager m;
  m.Register(FakeServer("f"));
  m.Register(FakeServer("g"));
  m.Discover(Context::Background());
  std::vector<std::jthread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto out = m.Execute(Context::Background(), t % 2 ? "f_echo" : "g_echo",
                             nlohmann::json{{"t", t}, {"i", i}}.dump());
        if (!out.ok()) ++failures;
        (void)m.Status();
        (void)m.ListTools();
      }
    });
  }
  threads.clear();
  EXPECT_EQ(failures, 0);
  m.StopAll();
}

}  // namespace
}  // namespace quorel::mcp
