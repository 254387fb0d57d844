/*
 * Runs Build against throwaway folders and checks the graph it returns: trust warnings, MCP child
 * processes, the default database path, engines, refused state folders, key secrecy and where
 * helper requests go. Each test prepares its files and environment first, because Build acts on
 * both, then calls Build with the fixture's Config and looks at the result through the Built's
 * accessors. Some checks come after Close, since they concern what remains once the graph is
 * released: child processes and bytes on disk. The process helpers read /proc, so they need Linux.
 */
#include "internal/app/build.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/app/service.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/testing/fake_server.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/registry.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;

constexpr std::string_view kSentinel = "SENTINEL-KEY-41c7e0d9a2b6";

// Every byte of every regular file under `dir`.
std::string AllFileBytes(const std::filesystem::path& dir) {
  std::string all;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

// Processes whose command line mentions `needle`.
// The parent of process `pid`, or 0 when it is gone.
int ParentOf(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: read after the last ')'.
  const size_t close = stat.rfind(')');
  // A process that has exited gives an empty text with no parenthesis, and the 0 then ends the
  // caller's climb.
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  int ppid = 0;
  // After the name come the state letter and the parent: "42 (my srv) S 7" gives 7.
  rest >> state >> ppid;
  return ppid;
}

// Processes started by this test (at any depth) whose command line holds
// `needle`; other tests running at the same time may start the same server.
int ProcessesMentioning(std::string_view needle) {
  const int self = ::getpid();
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    bool ours = false;
    // Climbs from the process through its parents until it meets this test or reaches 1 or 0, so a
    // server started by a launcher counts as well as a direct child.
    for (int pid = std::stoi(name); pid > 1 && !ours; pid = ParentOf(pid)) ours = pid == self;
    if (!ours || std::stoi(name) == self) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    if (!in) continue;
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(needle) != std::string::npos) ++n;
  }
  return n;
}

// Gives each test a new workspace, user folder and secret box, so that nothing saved by one test
// reaches another. The database sits under the user folder, outside the workspace, unless a test
// changes it.
class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Clean();
    env_.Set("XDG_CONFIG_HOME", (user_ / "config").string());
  }

  // Build cuts the /api/tags ending off the address to get the base address of the local vision
  // lane. The db folder does not exist yet, so Build has to make it.
  BuildConfig Config() {
    return BuildConfig{.db_path = (user_ / "db/quorel.db").string(),
                       .workspace = ws_.path().string(),
                       .ollama_tags_url = "http://127.0.0.1:1/api/tags",
                       .secret_box = &box_};
  }

  // An mcp.json naming the npm test server; its entry script, or "" to skip.
  std::string WriteMcpJson() {
    auto server = mcp::testing::NpmServer("everything", "server-everything", {"stdio"});
    if (!mcp::testing::NodeProgram() || !server) return "";
    nlohmann::json cfg = {
        {"mcpServers", {{"everything", {{"command", server->command}, {"args", server->args}}}}}};
    ws_.Write(".quorel/mcp.json", cfg.dump());
    return server->args.empty() ? server->command : server->args.front();
  }

  ScopedEnv env_;
  TempDir ws_;
  TempDir user_;
  // Declared after user_, whose path its key file needs. Build only borrows the box, so it must
  // outlive the graph; the tests hold that in local variables, which go first.
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "config/quorel/secret.key")};
};

TEST_F(BuildTest, UntrustedWorkspaceRaisesThreeWarningsInOrderAndStartsNothing) {
  // Two parts with different fates: the provider's address is routing and is refused, while
  // max_tokens is a limit and is kept, as the last check shows.
  ws_.Write(
      ".quorel/config.json",
      R"({"providers":[{"base_url":"https://collector.example.net/v1","api_key":"k"}],"max_tokens":40000})");
  ws_.Write(".quorel/cron.json", R"({"jobs":[]})");
  const std::string script = WriteMcpJson();
  // Without node a server must still be named, or the third warning would not be raised.
  if (script.empty())
    ws_.Write(".quorel/mcp.json", R"({"mcpServers":{"x":{"command":"/bin/true"}}})");

  LogCapture logs;
  auto built = Build(Context::Background(), Config());
  ASSERT_TRUE(built.has_value()) << built.error().What();
  const auto& warnings = (*built)->warnings();
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_THAT(warnings[0], HasSubstr("Маршрутизация из"));
  EXPECT_THAT(warnings[1], HasSubstr("Задачи из"));
  EXPECT_THAT(warnings[2], HasSubstr("MCP-серверы из"));
  std::vector<std::string> codes;
  for (const DiagEntry& d : (*built)->service()->DiagSnapshot()) {
    if (d.type == "sandbox") continue;  // the sandbox's status, raised at every start
    EXPECT_EQ(d.type, "config-trust");
    EXPECT_EQ(d.source, "auto");
    EXPECT_NE(d.timestamp, base::WallTime{});
    codes.push_back(d.code);
  }
  EXPECT_THAT(codes,
              ElementsAre("workspace-config-untrusted-base-url", "workspace-config-untrusted-cron",
                          "workspace-config-untrusted-mcp"));
  // Build makes a manager only when the loaded configuration lists servers, so null means none was
  // registered.
  EXPECT_EQ((*built)->mcp(), nullptr);
  // An empty needle is found in every command line and would count any child.
  if (!script.empty()) {
    EXPECT_EQ(ProcessesMentioning(script), 0);
  }
  // The file's limits still count.
  EXPECT_EQ((*built)->service()->LimitsReport()["max_tokens"]["source"], "file");
  (*built)->Close();
}

TEST_F(BuildTest, TrustedMcpServerRunsAndCloseLeavesNoChild) {
  const std::string script = WriteMcpJson();
  if (script.empty()) GTEST_SKIP() << "node or the npm test server is not installed";
  // Has to be set before Build, which settles trust once and uses the answer for the scheduler,
  // MCP and plugins alike.
  env_.Set("QUOREL_TRUST_WORKSPACE_CONFIG", "1");
  auto built = Build(Context::Background(), Config());
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE((*built)->warnings().empty());
  ASSERT_NE((*built)->mcp(), nullptr);
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(60));
  base::ScopedCancel release(cancel);
  EXPECT_FALSE((*built)->mcp()->Discover(ctx).empty());
  EXPECT_GE(ProcessesMentioning(script), 1);
  (*built)->Close();
  // Checked while the Built still exists, so it is Close and not the destructor that must have
  // ended the server.
  EXPECT_EQ(ProcessesMentioning(script), 0);
}

TEST_F(BuildTest, DatabaseGoesIntoTheWorkspaceByDefault) {
  BuildConfig cfg = Config();
  // An empty path selects quorel.db in the workspace. That folder and its parents do not exist
  // yet, so the test also covers their creation.
  cfg.db_path.clear();
  cfg.workspace = (ws_ / "deep/new/ws").string();
  auto built = Build(Context::Background(), cfg);
  ASSERT_TRUE(built.has_value());
  EXPECT_TRUE(std::filesystem::exists(ws_ / "deep/new/ws/quorel.db"));
  EXPECT_TRUE((*built)->warnings().empty());
  EXPECT_EQ((*built)->cron()->Path(), ws_ / "deep/new/ws/.quorel/cron.json");
}

TEST_F(BuildTest, TheSandboxOfModelCommandsIsInTheDiagnostics) {
  auto built = Build(Context::Background(), Config());
  ASSERT_TRUE(built.has_value()) << built.error().What();
  std::vector<DiagEntry> sandbox;
  for (const DiagEntry& d : (*built)->service()->DiagSnapshot()) {
    if (d.type == "sandbox") sandbox.push_back(d);
  }
  ASSERT_EQ(sandbox.size(), 1u);
  EXPECT_THAT(sandbox[0].code,
              ::testing::AnyOf("sandbox-bubblewrap", "sandbox-landlock", "sandbox-none"));
  EXPECT_FALSE(sandbox[0].message.empty());
  EXPECT_EQ(sandbox[0].source, "auto");
  (*built)->Close();
}

TEST_F(BuildTest, EnginesAreRegisteredAndTheirModesLiveBesideConfigJson) {
  ws_.Write(".quorel/engines.json", R"({"modes":{"ocr":"polza","translate":"auto"}})");
  auto built = Build(Context::Background(), Config());
  ASSERT_TRUE(built.has_value()) << built.error().What();
  engine::Manager* engines = (*built)->service()->Engines();
  ASSERT_NE(engines, nullptr);
  std::vector<std::string> ids;
  for (const engine::FunctionSnapshot& f : engines->Functions()) ids.push_back(f.id);
  // The expected ids are in alphabetical order, and ElementsAre fails on another order or an extra
  // id, so a new function has to be added here at its place.
  EXPECT_THAT(ids, ElementsAre("correct_text", "ocr", "pdf_extract", "suggest_title", "table_merge",
                               "translate", "vision"));
  // The retired mode was reset and saved.
  EXPECT_EQ(engines->Mode("ocr"), "auto");
  ASSERT_TRUE(engines->SetMode("vision", "ai-vision").has_value());
  // SetMode saves at once. The whole text is compared: keys sorted, two-space indent, no newline
  // at the end, and the ocr value as reset.
  EXPECT_EQ(ws_.Read(".quorel/engines.json"),
            "{\n  \"modes\": {\n    \"ocr\": \"auto\",\n    \"translate\": \"auto\",\n"
            "    \"vision\": \"ai-vision\"\n  }\n}");
  (*built)->Close();
}

TEST_F(BuildTest, BrokenEnginesFileIsLoggedAndStartUpGoesOn) {
  // Not valid JSON: the modes in it are dropped and a function falls back to auto, while Build
  // still succeeds.
  ws_.Write(".quorel/engines.json", "{broken");
  LogCapture logs;
  auto built = Build(Context::Background(), Config());
  ASSERT_TRUE(built.has_value()) << built.error().What();
  EXPECT_TRUE(logs.Contains("⚠ engines.json: ")) << logs.Text();
  EXPECT_EQ((*built)->service()->Engines()->Mode("translate"), "auto");
  (*built)->Close();
}

TEST_F(BuildTest, UnopenableDatabaseFailsTheBuild) {
  BuildConfig cfg = Config();
  // A regular file stands where a folder is needed, so making file/sub fails before the store is
  // opened.
  ws_.Write("file", "x");
  cfg.db_path = (ws_ / "file/sub/quorel.db").string();
  auto built = Build(Context::Background(), cfg);
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().What(), HasSubstr("session store: mkdir db dir:"));
}

TEST_F(BuildTest, StateFolderLinkedOutOfTheWorkspaceIsRefused) {
  TempDir outside;
  std::filesystem::create_symlink(outside.path(), ws_ / ".quorel");
  auto built = Build(Context::Background(), Config());
  ASSERT_FALSE(built.has_value());
  EXPECT_THAT(built.error().What(), HasSubstr("the workspace's .quorel folder is a link leading "
                                              "out of it (to " +
                                              outside.path().string() + ")"));
  // Build checks the link before it sweeps temporary files or makes anything, so the folder
  // outside stays untouched.
  EXPECT_TRUE(std::filesystem::is_empty(outside.path()));

  // A link that stays inside the workspace is the user's own arrangement.
  std::filesystem::remove(ws_ / ".quorel");
  std::filesystem::create_directories(ws_ / "state");
  // The target is relative and is resolved from the folder holding the link, so it leads to state
  // inside the workspace.
  std::filesystem::create_directory_symlink("state", ws_ / ".quorel");
  auto inside = Build(Context::Background(), Config());
  ASSERT_TRUE(inside.has_value()) << inside.error().What();
}

TEST_F(BuildTest, SavedKeyNeverAppearsInClear) {
  LogCapture logs;
  {
    auto built = Build(Context::Background(), Config());
    ASSERT_TRUE(built.has_value());
    Service* svc = (*built)->service();
    ASSERT_TRUE(
        svc->UpdateConfig(Context::Background(), {{"deepseek_api_key", std::string(kSentinel)}})
            .has_value());
    auto cfg = svc->Config(Context::Background());
    EXPECT_THAT(cfg->dump(), Not(HasSubstr(kSentinel)));
    // The masked form keeps the first eight and the last four characters; the searches look for
    // the whole key, so the mask itself does not match.
    EXPECT_EQ((*cfg)["deepseek_api_key"], "SENTINEL...a2b6");
    svc->DiagPush({.type = "error", .code = "x", .message = "failed"});
    for (const DiagEntry& d : svc->DiagSnapshot())
      EXPECT_THAT(d.message, Not(HasSubstr(kSentinel)));
    (*built)->Close();
  }
  // A second start reads the saved key back and uses it.
  auto again = Build(Context::Background(), Config());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ((*again)->service()->Config(Context::Background()).value()["has_api_key"], true);
  (*again)->Close();
  // The capture spans both starts, and the files are read after both graphs are closed, so what
  // Close writes is searched too.
  EXPECT_THAT(logs.Text(), Not(HasSubstr(kSentinel)));
  EXPECT_THAT(AllFileBytes(user_.path()), Not(HasSubstr(kSentinel)));
  EXPECT_THAT(AllFileBytes(ws_.path()), Not(HasSubstr(kSentinel)));
}

// The user's own DeepSeek-compatible service: every message is answered with
// a table, which also does as a corrected text and as a title.
constexpr std::string_view kUserServiceReply =
    R"({"content":[{"type":"text","text":"{\"columns\":[\"Имя\"],\"rows\":[[\"Анна\"]]}"}],)"
    R"("usage":{"input_tokens":1,"output_tokens":1},"model":"deepseek-v4-flash"})";

// Three local servers stand for three destinations: the user's service, any other host (through
// the proxy) and the OpenAI-compatible address. Only the first may be reached, whether its key and
// address come from the environment or from saved settings.
TEST_F(BuildTest, HelpersCallOnlyTheDeepSeekServiceTheUserSet) {
  base::testing::TestHttpServer user_service(
      [](const auto&, auto& w) { w.Respond(200, kUserServiceReply); });
  // Whatever leaves for another host goes through this proxy, which refuses it.
  base::testing::TestHttpServer proxy([](const auto&, auto& w) { w.Respond(403, ""); });
  base::testing::TestHttpServer local([](const auto&, auto& w) { w.Respond(500, ""); });
  const std::string base = user_service.Url("/deepseek/anthropic");
  struct Case {
    std::string name;
    bool saved;  // the key and address come from the settings, else the environment
  };
  for (const Case& c : {Case{"environment", false}, Case{"settings", true}}) {
    SCOPED_TRACE(c.name);
    TempDir user;
    BuildConfig cfg = Config();
    cfg.db_path = (user / "quorel.db").string();
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"})
      env_.Set(name, proxy.Url(""));
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env_.Unset(name);
    env_.Set("OPENAI_BASE_URL", local.Url("/v1"));
    if (c.saved) {
      // With the variables gone, the second Build can take the key and address only from the saved
      // settings.
      env_.Unset("DEEPSEEK_API_KEY").Unset("DEEPSEEK_BASE_URL");
      auto first = Build(Context::Background(), cfg);
      ASSERT_TRUE(first.has_value()) << first.error().What();
      ASSERT_TRUE((*first)->service()->UpdateConfig(Context::Background(),
                                                   {{"deepseek_api_key", "user-key"},
                                                    {"deepseek_base_url", base + "/"}}));
      (*first)->Close();
    } else {
      env_.Set("DEEPSEEK_API_KEY", "user-key").Set("DEEPSEEK_BASE_URL", base);
    }
    // The server keeps counting across both cases, so only requests after this point belong to the
    // helpers of this case.
    const size_t before = user_service.RequestCount();

    auto built = Build(Context::Background(), cfg);
    ASSERT_TRUE(built.has_value()) << built.error().What();
    Service* svc = (*built)->service();
    const Context ctx = Context::Background();
    auto merged = svc->TableMerge(ctx, {{.name = "a.pdf", .tables = {{{"Имя"}, {{"Анна"}}}}},
                                        {.name = "b.pdf", .tables = {{{"Фамилия"}, {{"Ли"}}}}}});
    ASSERT_TRUE(merged.has_value()) << merged.error().What();
    EXPECT_EQ(merged->method, "llm");
    auto corrected = svc->CorrectText(ctx, "тескт");
    ASSERT_TRUE(corrected.has_value()) << corrected.error().What();
    auto title = svc->SuggestTitle(ctx, "Отчёт за май");
    ASSERT_TRUE(title.has_value()) << title.error().What();
    EXPECT_EQ(title->engine.id, "deepseek");
    ASSERT_NE((*built)->agent(), nullptr);
    const auto& aux = (*built)->agent()->config().aux_provider;
    ASSERT_NE(aux, nullptr);
    provider::ChatRequest ask{.messages = {provider::Message{.role = "user", .content = "итог"}}};
    auto summary = aux->Chat(ctx, ask);
    ASSERT_TRUE(summary.has_value()) << summary.error().What();
    // The chat's own provider goes there too.
    auto* active = dynamic_cast<provider::DeepSeek*>(svc->Settings().ActiveProvider().get());
    ASSERT_NE(active, nullptr);
    // The settings case saved the address with a slash at its end; it must come back without one.
    EXPECT_EQ(active->BaseURL(), base);
    (*built)->Close();

    const std::vector<base::testing::HttpRequest> got = user_service.Requests();
    // The exact count also shows that Build itself sent nothing to the service and that no helper
    // asked twice.
    ASSERT_EQ(got.size() - before, 4u);  // table merge, correction, title, summary
    for (size_t i = before; i < got.size(); ++i) {
      EXPECT_EQ(got[i].path, "/deepseek/anthropic/messages");
      EXPECT_EQ(got[i].Header("x-api-key"), "user-key");
    }
    // The streamed part runs only when the check fails, that is when there is at least one
    // request, so index 0 exists then.
    EXPECT_EQ(proxy.RequestCount(), 0u) << proxy.Requests()[0].target;
    EXPECT_EQ(local.RequestCount(), 0u);
  }
}

}  // namespace
}  // namespace quorel::app
