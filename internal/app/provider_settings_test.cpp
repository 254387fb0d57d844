#include "internal/app/provider_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "internal/app/http_error.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/file.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/registry.h"
#include "internal/provider/testing/fake_chat_service.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::LogCapture;
using base::testing::TempDir;
using ::testing::HasSubstr;

constexpr std::string_view kSentinel = "SENTINEL-KEY-7f3a9c1e5b2d";
constexpr std::string_view kReply =
    R"({"id":"x","model":"m1","choices":[{"index":0,"message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})";

// Every byte of every file under `dir`.
std::string AllFileBytes(const std::filesystem::path& dir) {
  std::string all;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    all += ss.str();
  }
  return all;
}

class ProviderSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::NewStore(ctx_, dir_ / "quorel.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    store_->SetSecretBox(&box_);
    registry_.Add(provider::NewDeepSeek(""));
  }
  void TearDown() override { (void)store_->Close(); }

  provider::ChatRequest Hello() {
    provider::ChatRequest r;
    r.messages.push_back(provider::Message{.role = "user", .content = "hello"});
    r.session_id = "s-1";
    return r;
  }

  const Context ctx_ = Context::Background();
  TempDir dir_;
  secrets::SecretBox box_{secrets::NewKeyFile(dir_ / "user/secret.key")};
  std::unique_ptr<session::SqliteSessionStore> store_;
  provider::Registry registry_;
  ProviderSettings settings_{nullptr, nullptr, nullptr};
  ProviderSettings& S() {
    settings_ = ProviderSettings(store_.get(), &registry_, nullptr);
    return settings_;
  }
};

TEST_F(ProviderSettingsTest, SavedKeyAndHeadersReachTheServiceOnTheNextRequest) {
  provider::testing::FakeChatService service;
  service.PushJson(200, std::string(kReply));
  service.PushJson(200, std::string(kReply));
  LogCapture logs;
  ProviderSettings& s = S();
  ASSERT_TRUE(s.UpdateConfig(ctx_, {{"openai_api_key", std::string(kSentinel)},
                                    {"openai_base_url", service.BaseURL() + "/"},
                                    {"openai_model", "m1"},
                                    {"openai_session_header", "X-Conversation"},
                                    {"openai_extra_headers", R"({"X-Team":"blue"})"}})
                  .has_value());
  EXPECT_EQ(registry_.ActiveName(), "openai");
  ASSERT_TRUE(s.ActiveProvider()->Chat(ctx_, Hello()).has_value());
  auto first = service.ChatRequests().at(0);
  EXPECT_EQ(first.Header("Authorization"), "Bearer " + std::string(kSentinel));
  EXPECT_EQ(first.Header("X-Team"), "blue");
  EXPECT_EQ(first.Header("X-Conversation"), "s-1");

  // A second save changes the same provider in place; no restart.
  ASSERT_TRUE(s.UpdateConfig(ctx_, {{"openai_api_key", "second-key-0123456789"},
                                    {"openai_extra_headers", R"({"X-Team":"red"})"}})
                  .has_value());
  ASSERT_TRUE(s.ActiveProvider()->Chat(ctx_, Hello()).has_value());
  auto second = service.ChatRequests().at(1);
  EXPECT_EQ(second.Header("Authorization"), "Bearer second-key-0123456789");
  EXPECT_EQ(second.Header("X-Team"), "red");
  EXPECT_EQ(second.Header("X-Conversation"), "s-1");

  auto config = s.Config(ctx_);
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["openai_api_key"], "second-k...6789");
  EXPECT_EQ((*config)["provider"], "openai");
  EXPECT_EQ((*config)["has_api_key"], true);

  // The first key never appears in clear in the log or any file written.
  EXPECT_THAT(logs.Text(), ::testing::Not(HasSubstr(kSentinel)));
  ASSERT_TRUE(s.UpdateConfig(ctx_, {{"anthropic_api_key", std::string(kSentinel)}}).has_value());
  EXPECT_EQ(registry_.ActiveName(), "anthropic");
  EXPECT_THAT(AllFileBytes(dir_.path()), ::testing::Not(HasSubstr(kSentinel)));
  EXPECT_THAT(config->dump(), ::testing::Not(HasSubstr("second-key-0123456789")));
}

TEST_F(ProviderSettingsTest, MaskingNeverShowsAShortKeyWhole) {
  EXPECT_EQ(MaskKey(""), "");
  EXPECT_EQ(MaskKey("abcdef"), "...");
  EXPECT_EQ(MaskKey("abcdefghijkl"), "...");
  EXPECT_EQ(MaskKey("abcdefghijklm"), "abcdefgh...jklm");
  EXPECT_EQ(MaskKey(std::string(35, 'k') + "TAIL"), "kkkkkkkk...TAIL");
  ASSERT_TRUE(store_->SetConfig(ctx_, "vision_api_key", "short1").has_value());
  ASSERT_TRUE(store_->SetConfig(ctx_, "vision_model", "vm").has_value());
  auto config = S().Config(ctx_);
  EXPECT_EQ((*config)["vision_api_key"], "...");
  EXPECT_EQ((*config)["vision_model"], "vm");
  EXPECT_EQ((*config)["has_api_key"], false);  // DeepSeek without a key
}

TEST_F(ProviderSettingsTest, RefusedHeadersAndProvidersSaveNothing) {
  struct Case {
    std::map<std::string, std::string> update;
    std::string message;
  };
  std::string many = "{";
  for (int i = 0; i < 33; ++i) many += fmt::format("{}\"X-H{}\":\"v\"", i ? "," : "", i);
  many += "}";
  const Case cases[] = {
      {{{"openai_session_header", "X Session"}},
       "openai_session_header \"X Session\" is not a valid HTTP header name"},
      {{{"anthropic_session_header", "Authorization"}},
       "anthropic_session_header \"Authorization\" is set by the provider and cannot be used as "
       "the session header"},
      {{{"openai_extra_headers", R"(["a"])"}},
       "openai_extra_headers: expected a JSON object of string values"},
      {{{"openai_extra_headers", many}},
       "openai_extra_headers: 33 headers is more than the 32 allowed"},
      {{{"openai_extra_headers", R"({"X-A":"1\n2"})"}},
       "openai_extra_headers: value of \"X-A\" contains a line break"},
      {{{"openai_extra_headers", R"({" Host":"x"})"}},
       "openai_extra_headers: \" Host\" is not a valid HTTP header name"},
      {{{"openai_extra_headers", R"({"x-api-key":"x"})"}},
       "openai_extra_headers: \"x-api-key\" is set by the provider and cannot be overridden"},
      {{{"provider", "nope"}, {"openai_model", "m"}}, "provider \"nope\" not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto r = S().UpdateConfig(ctx_, c.update);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(HttpCode(r.error()), 400);
    EXPECT_THAT(r.error().What(), HasSubstr(c.message));
  }
  EXPECT_TRUE(store_->GetConfig(ctx_)->empty());
  EXPECT_EQ(registry_.ActiveName(), "deepseek");
}

TEST_F(ProviderSettingsTest, EmptySessionHeaderIsSavedWithoutRegisteringAnything) {
  ASSERT_TRUE(S().UpdateConfig(ctx_, {{"openai_session_header", ""}}).has_value());
  EXPECT_EQ(registry_.Names(), std::vector<std::string>{"deepseek"});
  EXPECT_EQ(store_->GetConfig(ctx_)->at("openai_session_header"), "");
}

TEST_F(ProviderSettingsTest, LastKeyOfASaveIsActiveAndDeepSeekKeyUpdatesOnlyWhileActive) {
  ASSERT_TRUE(S().UpdateConfig(ctx_, {{"deepseek_api_key", "ds-key-0123456789"},
                                      {"openai_api_key", "oa-key-0123456789"}})
                  .has_value());
  EXPECT_EQ(registry_.ActiveName(), "openai");
  EXPECT_EQ(store_->GetConfig(ctx_)->at("provider"), "openai");
  auto* ds = dynamic_cast<provider::DeepSeek*>(registry_.Get("deepseek").get());
  ASSERT_NE(ds, nullptr);
  EXPECT_FALSE(ds->APIKeyConfigured());  // DeepSeek was not active any more
  ASSERT_TRUE(S().UpdateConfig(ctx_, {{"deepseek_api_key", "ds-key-0123456789"}}).has_value());
  EXPECT_TRUE(ds->APIKeyConfigured());
  EXPECT_EQ(registry_.ActiveName(), "deepseek");
}

TEST_F(ProviderSettingsTest, DeepSeekRegisteredOnSavingItsKeyUsesTheAddressTheUserSet) {
  base::testing::TestHttpServer user_service([](const auto&, auto& w) {
    w.Respond(200, R"({"content":[{"type":"text","text":"ok"}],"model":"deepseek-v4-flash"})");
  });
  const std::string base = user_service.Url("/ds");
  struct Case {
    std::string name{};
    std::map<std::string, std::string> env{};
    std::map<std::string, std::string> saved{};
  };
  const std::vector<Case> cases = {
      {.name = "environment", .env = {{"DEEPSEEK_BASE_URL", base}}},
      {.name = "saved earlier", .saved = {{"deepseek_base_url", base + "/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv env;
    env.Clean();
    for (const auto& [k, v] : c.env) env.Set(k, v);
    for (const auto& [k, v] : c.saved) ASSERT_TRUE(store_->SetConfig(ctx_, k, v).has_value());
    // A start-up without DeepSeek (an OpenAI-compatible primary).
    provider::Registry registry;
    registry.Add(provider::NewOpenAICompat("", "http://127.0.0.1:1/v1", "m"));
    ProviderSettings settings(store_.get(), &registry, nullptr);
    const size_t before = user_service.RequestCount();
    ASSERT_TRUE(settings.UpdateConfig(ctx_, {{"deepseek_api_key", "ds-key-0123456789"}}));
    ASSERT_EQ(registry.ActiveName(), "deepseek");
    ASSERT_TRUE(settings.ActiveProvider()->Chat(ctx_, Hello()).has_value());
    ASSERT_EQ(user_service.RequestCount(), before + 1);
    EXPECT_EQ(user_service.Requests().back().path, "/ds/messages");
    EXPECT_EQ(user_service.Requests().back().Header("x-api-key"), "ds-key-0123456789");
    ASSERT_TRUE(store_->SetConfig(ctx_, "deepseek_base_url", "").has_value());
  }
}

TEST_F(ProviderSettingsTest, ModelsOfAProviderWithoutKeyCarryTheNotice) {
  auto models = S().Models(ctx_);
  ASSERT_TRUE(models.has_value());
  EXPECT_EQ((*models)["provider"], "");
  EXPECT_EQ((*models)["default_model"], "");
  EXPECT_EQ((*models)["notice"], "Модели недоступны: не задан API-ключ провайдера");
  auto providers = S().Providers();
  EXPECT_EQ(providers["active"], "deepseek");
  EXPECT_EQ(providers["providers"][0]["default_model"], "deepseek-v4-flash");
}

TEST(PreferencesTest, LanguageAndNamingAreNormalised) {
  TempDir dir;
  const auto path = dir / ".quorel/preferences.json";
  EXPECT_EQ(Preferences(path), (nlohmann::json{{"language", "auto"}, {"session_naming", "auto"}}));
  dir.Write(".quorel/preferences.json", R"({"language":"de","effort":"high"})");
  EXPECT_EQ(Preferences(path),
            (nlohmann::json{{"language", "auto"}, {"session_naming", "auto"}, {"effort", "high"}}));
  dir.Write(".quorel/preferences.json", R"({"session_naming":"off"})");
  EXPECT_EQ(Preferences(path), (nlohmann::json{{"session_naming", "off"}}));
  dir.Write(".quorel/preferences.json", "null");
  EXPECT_EQ(Preferences(path)["language"], "auto");

  ASSERT_TRUE(
      SavePreferences(dir / "new/.quorel/preferences.json", {{"language", 5}, {"no_emoji", true}})
          .has_value());
  EXPECT_EQ(dir.Read("new/.quorel/preferences.json"),
            "{\n  \"language\": \"auto\",\n  \"no_emoji\": true\n}");
}

}  // namespace
}  // namespace quorel::app
