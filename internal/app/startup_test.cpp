/*
 * Checks how start-up combines its sources by running SettleStartup over a table of environments,
 * configuration files, saved store settings and an optional local Ollama server. Each row gets a
 * new workspace and store from the fixture's Run, then the loop compares the registry, the
 * primary, the default model, the warnings, the limit sources and the log. The environment holder
 * and the fake Ollama service are shared by the rows, so the loop cleans the environment before
 * each one. Two smaller tests check where requests for a DeepSeek model are sent and which
 * thinking budget specs parse.
 */
#include "internal/app/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/app/env_providers.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/provider/registry.h"
#include "internal/provider/testing/fake_chat_service.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::ElementsAreArray;
using testing::ScopedEnv;

// Nothing listens on port 1 of the loopback address.
constexpr std::string_view kRefusedTags = "http://127.0.0.1:1/api/tags";

// One row of the table: the inputs first, then what is wanted. The registry and warnings lists
// must match in full and in order, so an empty warnings list means that none may be raised.
// limit_sources and log_has check just the entries they name.
struct Case {
  std::string name{};
  std::map<std::string, std::string> env{};
  std::string config_json{};  // written to .quorel/config.json when not empty
  // When false, the file is still written but cfg.config_path stays empty, so the trust rule
  // applies to its routing.
  bool explicit_config = false;
  // Settings written to the store before start-up, such as "openai_api_key" or the chosen
  // "provider".
  std::map<std::string, std::string> saved{};
  bool ollama = false;  // a local Ollama server offers "qwen2.5"
  // want
  std::vector<std::string> registry{};
  // The registry's active name, kept apart from primary because a saved choice can activate
  // another provider: one row wants "anthropic" active with "deepseek" as primary.
  std::string active{};
  std::string primary{};
  std::string default_model{};
  std::vector<std::string> warnings{};  // codes in order
  std::map<std::string, std::string> limit_sources{};
  std::vector<std::string> log_has{};
};

// Holds what a start-up under test needs. SettleStartup receives the store as a raw pointer, so
// the fixture owns it beyond the call.
class StartupTest : public ::testing::Test {
 protected:
  // Everything start-up reads has to be in place before the call at the end: the variables, the
  // configuration file and the saved settings. A previous row's store must already be closed,
  // because a new workspace replaces the folder that holds its database.
  Startup Run(const Case& c) {
    for (const auto& [k, v] : c.env) env_.Set(k, v);
    ws_ = std::make_unique<TempDir>();
    std::string explicit_path;
    if (!c.config_json.empty()) {
      auto path = ws_->Write(".quorel/config.json", c.config_json);
      if (c.explicit_config) explicit_path = path.string();
    }
    auto store = session::NewStore(base::Context::Background(), *ws_ / "quorel.db");
    EXPECT_TRUE(store.has_value());
    store_ = std::move(*store);
    // Set before the saved values are written, so that the keys are stored and read back with the
    // same box in place.
    store_->SetSecretBox(&box_);
    for (const auto& [k, v] : c.saved) {
      EXPECT_TRUE(store_->SetConfig(base::Context::Background(), k, v).has_value());
    }
    // The tags address is always given. Left empty, SettleStartup would keep the default one, and
    // an Ollama running on the developer's machine could change the result.
    BuildConfig cfg{
        .config_path = explicit_path,
        .ollama_tags_url = c.ollama ? ollama_.Url("/api/tags") : std::string(kRefusedTags)};
    return SettleStartup(base::Context::Background(), cfg, ws_->path(), store_.get());
  }

  void SetUp() override {
    ollama_.SetTags(R"({"models":[{"name":"qwen2.5","capabilities":["completion"]}]})");
  }

  void TearDown() override {
    // The loop resets store_ after each row, so this closes a store only when a row was left
    // early.
    if (store_) (void)store_->Close();
  }

  // Members are destroyed in reverse order, which this order depends on: store_ goes before box_,
  // whose address it was given, and before ws_, which holds its database. box_ follows user_
  // because its key file lies in that folder.
  ScopedEnv env_;
  std::unique_ptr<TempDir> ws_;
  TempDir user_;
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  provider::testing::FakeChatService ollama_;
  std::unique_ptr<session::SqliteSessionStore> store_;
};

TEST_F(StartupTest, SourcesGiveRegistryActiveProviderLimitsAndWarnings) {
  // Used by three rows with different trust. The first entry has a remote address, which triggers
  // the rule; the second has a capital letter and a trailing space in its name, yet must appear as
  // "deepseek" in the chain's name.
  const std::string remote_cfg =
      R"({"providers":[{"name":"gw","base_url":"https://gw.example.com/v1","model":"m-remote"},
                      {"name":"DeepSeek ","api_key":"cfg-ds"}],
          "max_tokens":1000,"daily_budget":3})";
  // The rows come in contrasts. The same remote file is refused by default, but routes when the
  // trust variable is " Yes " or the path is explicit; the value "2" does not count as trust. In
  // the link-local row the localhost entry is dropped together with the refused one. In the last
  // row "12x" does not parse, so the session token limit gets 0 from every source and reports
  // "off".
  const std::vector<Case> cases = {
      {.name = "nothing anywhere",
       .registry = {"deepseek"},
       .active = "deepseek",
       .primary = "deepseek",
       .default_model = "deepseek-v4-flash",
       .limit_sources = {{"max_tokens", "default"},
                         {"daily_budget", "off"},
                         {"turn_timeout", "default"}},
       .log_has = {"⚠️ API-ключ не задан."}},
      {.name = "no key, a local Ollama model",
       .ollama = true,
       .registry = {"ollama", "openai"},
       .active = "openai",
       .primary = "openai",
       .default_model = "qwen2.5",
       .log_has = {"найдена локальная модель Ollama: qwen2.5"}},
      {.name = "explicit deepseek skips the detection",
       .env = {{"QUOREL_PROVIDER", "DeepSeek"}},
       .ollama = true,
       .registry = {"ollama", "deepseek"},
       .active = "deepseek",
       .primary = "deepseek",
       .default_model = "deepseek-v4-flash"},
      {.name = "untrusted remote routing is refused, its limits kept",
       .env = {{"DEEPSEEK_API_KEY", "env-ds"}},
       .config_json = remote_cfg,
       .registry = {"deepseek"},
       .active = "deepseek",
       .primary = "deepseek",
       .default_model = "deepseek-v4-flash",
       .warnings = {"workspace-config-untrusted-base-url"},
       .limit_sources = {{"max_tokens", "file"}, {"daily_budget", "file"}},
       .log_has = {"⚠ Маршрутизация из", "(https://gw.example.com/v1)"}},
      {.name = "trusted workspace routes through the file's chain",
       .env = {{"QUOREL_TRUST_WORKSPACE_CONFIG", " Yes "}},
       .config_json = remote_cfg,
       .registry = {"chain(openai → deepseek)"},
       .active = "chain(openai → deepseek)",
       .primary = "chain(openai → deepseek)",
       .default_model = "m-remote",
       .log_has = {"▲ цепочка провайдеров из"}},
      {.name = "explicit configuration path lifts the routing rule",
       .config_json = remote_cfg,
       .explicit_config = true,
       .registry = {"chain(openai → deepseek)"},
       .active = "chain(openai → deepseek)",
       .primary = "chain(openai → deepseek)",
       .default_model = "m-remote"},
      {.name = "link-local is not local",
       .env = {{"QUOREL_TRUST_WORKSPACE_CONFIG", "2"}},
       .config_json =
           R"({"providers":[{"base_url":"http://169.254.169.254/v1"},{"base_url":"localhost:11434/v1"}]})",
       .registry = {"deepseek"},
       .active = "deepseek",
       .primary = "deepseek",
       .default_model = "deepseek-v4-flash",
       .warnings = {"workspace-config-untrusted-base-url"},
       .log_has = {"(http://169.254.169.254/v1)"}},
      {.name = "local routing needs no trust",
       .config_json =
           R"({"providers":[{"base_url":" http://[::1]:8080/v1 ","model":"loc"}],"turn_timeout":30})",
       .registry = {"openai"},
       .active = "openai",
       .primary = "openai",
       .default_model = "loc",
       .limit_sources = {{"turn_timeout", "file"}}},
      {.name = "a file that does not parse is ignored whole",
       .env = {{"QUOREL_TURN_TIMEOUT", "0.5"}},
       .config_json = R"({"max_tokens": 1000,)",
       .registry = {"deepseek"},
       .active = "deepseek",
       .primary = "deepseek",
       .default_model = "deepseek-v4-flash",
       .limit_sources = {{"max_tokens", "default"}, {"turn_timeout", "env"}},
       .log_has = {"конфиг проигнорирован"}},
      {.name = "saved keys register providers and the saved choice activates",
       .saved = {{"deepseek_api_key", "saved-ds"},
                 {"openai_api_key", "saved-oa"},
                 {"anthropic_api_key", "saved-an"},
                 {"provider", "anthropic"}},
       .registry = {"deepseek", "openai", "anthropic"},
       .active = "anthropic",
       .primary = "deepseek",
       .default_model = "deepseek-v4-flash",
       .log_has = {"▲ активный провайдер из конфига: anthropic"}},
      {.name = "a saved choice that is not registered keeps the primary",
       .env = {{"DEEPSEEK_API_KEY", "env-ds"}, {"QWEN_API_KEY", "q"}},
       .saved = {{"provider", "anthropic"}},
       .registry = {"qwen", "deepseek"},
       .active = "deepseek",
       .primary = "deepseek",
       .default_model = "deepseek-v4-flash",
       .log_has = {"⚠ сохранённый провайдер \"anthropic\" недоступен — использую deepseek"}},
      {.name = "an OpenAI-compatible primary is replaced by the saved openai key",
       .env = {{"QUOREL_PROVIDER", "OpenAI"},
               {"OPENAI_BASE_URL", "http://127.0.0.1:9/v1"},
               {"OPENAI_MODEL", "m1"},
               {"QUOREL_SESSION_TOKEN_LIMIT", "12x"}},
       .saved = {{"openai_api_key", "saved-oa"}, {"openai_model", "gpt-saved"}},
       .registry = {"openai"},
       .active = "openai",
       .primary = "openai",
       .default_model = "m1",
       .limit_sources = {{"session_token_limit", "off"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // env_ outlives the row, so variables set by an earlier row would otherwise reach this one.
    env_.Clean();
    // Has to exist before Run, since the expected lines are logged during start-up.
    LogCapture logs;
    Startup s = Run(c);
    std::vector<std::string> names;
    for (const auto& p : s.registry->List()) names.push_back(p->Name());
    EXPECT_THAT(names, ElementsAreArray(c.registry));
    EXPECT_EQ(s.registry->ActiveName(), c.active);
    EXPECT_EQ(s.primary->Name(), c.primary);
    EXPECT_EQ(s.default_model, c.default_model);
    std::vector<std::string> codes;
    for (const auto& w : s.warnings) codes.push_back(w.code);
    EXPECT_THAT(codes, ElementsAreArray(c.warnings));
    // Const, so a key named in limit_sources must exist in the report: operator[] on a const json
    // object has no defined result for a missing key.
    const nlohmann::json report = s.limits.Report();
    for (const auto& [key, source] : c.limit_sources) {
      EXPECT_EQ(report[key]["source"], source) << key;
    }
    for (const auto& needle : c.log_has)
      EXPECT_TRUE(logs.Contains(needle)) << needle << "\n" << logs.Text();
    // Closed before the next Run replaces the workspace folder around the database.
    if (store_) (void)store_->Close();
    store_.reset();
  }
}

// With an OpenAI-compatible primary and a DeepSeek key, a request for a DeepSeek model goes to the
// address in DEEPSEEK_OPENAI_URL when there is one, and otherwise stays with the primary. It must
// never leave for a host the user did not name.
TEST(EnvProviderTest, DeepSeekModelsGoOnlyWhereTheUserPointedDeepSeek) {
  constexpr std::string_view kReply =
      R"({"choices":[{"index":0,"message":{"role":"assistant","content":"hi"},)"
      R"("finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})";
  provider::testing::FakeChatService primary;  // the OpenAI-compatible service
  provider::testing::FakeChatService router;   // the user's OpenAI-wire DeepSeek address
  // Whatever leaves for another host goes through this proxy, which refuses it.
  base::testing::TestHttpServer proxy([](const auto&, auto& w) { w.Respond(403, ""); });
  struct Case {
    std::string name;
    std::string router_url;  // DEEPSEEK_OPENAI_URL
    // The service that must receive the request; the reply is queued there and nowhere else.
    provider::testing::FakeChatService* want;
  };
  const std::vector<Case> cases = {
      {"no address for the OpenAI wire: no router", "", &primary},
      {"the router's own address", router.BaseURL(), &router},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env;
    env.Clean();
    // Both spellings are set, as HTTP clients differ in which one they read.
    for (const char* name : {"https_proxy", "HTTPS_PROXY"}) env.Set(name, proxy.Url(""));
    // An exception list could let a request bypass the proxy and go unnoticed.
    for (const char* name : {"no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"}) env.Unset(name);
    // Set in both rows to show that this address alone does not create a router. Nothing listens
    // there, so a request sent to it would fail the reply check.
    env.Set("DEEPSEEK_BASE_URL", "http://127.0.0.1:1/own/anthropic");
    if (!c.router_url.empty()) env.Set("DEEPSEEK_OPENAI_URL", c.router_url);
    c.want->PushJson(200, std::string(kReply));
    // The primary and the router outlive a row, so the count is compared with its earlier value
    // and not with 1.
    const size_t before = c.want->ChatCount();
    // No store is passed, so the key comes from the preferences given here.
    ProviderChoice choice =
        BuildEnvProvider(base::Context::Background(),
                         {.name = "openai", .openai_url = primary.BaseURL(), .api_key = "ds-key"},
                         nullptr);
    provider::ChatRequest ask{.model = "deepseek-v4-flash",
                              .messages = {provider::Message{.role = "user", .content = "hi"}}};
    auto reply = choice.provider->Chat(base::Context::Background(), ask);
    EXPECT_TRUE(reply.has_value()) << reply.error().What();
    // A request that tried an outside https host would have been counted by the proxy.
    EXPECT_EQ(proxy.RequestCount(), 0u);
    // Fatal on a mismatch, because the next check reads the last recorded request.
    ASSERT_EQ(c.want->ChatCount(), before + 1);
    // The DeepSeek key goes to the router alone. The primary was given no key of its own, so its
    // request must carry no Authorization header.
    EXPECT_EQ(c.want->ChatRequests().back().Header("Authorization"),
              c.want == &router ? std::optional<std::string>("Bearer ds-key") : std::nullopt);
  }
}

TEST(ThinkingBudgetSpecTest, OnlyAnExactPositiveBudget) {
  // A refused spec becomes 0 here and shows as an ordinary mismatch.
  EXPECT_EQ(ParseThinkingBudgetSpec("budget:4096").value_or(0), 4096);
  // The values break one rule each: zero, negative, not a number, wrong case, leading space,
  // missing prefix. Nothing is trimmed or lower-cased first.
  for (std::string_view bad :
       {"budget:0", "budget:-5", "budget:abc", "Budget:10", " budget:10", "10"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseThinkingBudgetSpec(bad).has_value());
  }
}

}  // namespace
}  // namespace quorel::app
