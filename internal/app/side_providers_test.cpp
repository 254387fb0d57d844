/*
 * Checks how the auxiliary and document providers are picked from keys and environment, how a
 * provider is classified by its address, and how the OpenCode model list is fetched and cached.
 * The provider tests clear the environment or pass keys directly, so their choices can be checked
 * by type, id and default model. The model list tests save settings in a real SQLite store, serve
 * the list from a local HTTP server and move a fake clock, counting requests to tell a cached
 * answer from a new fetch.
 */
#include "internal/app/side_providers.h"

#include <gtest/gtest.h>

#include "internal/app/opencode_models.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/provider/chain.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/openai_compat.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

#include <nlohmann/json.hpp>

namespace quorel::app {
namespace {

using base::Context;
using testing::ScopedEnv;

// With no key the reported mode stays "deepseek" although the provider handed out is the local
// one, so callers cannot infer the provider from the mode. The store may be null here.
TEST(SideProvidersTest, AuxWithoutAnyKeyWarnsAndGoesLocal) {
  ScopedEnv env;
  env.Clean();
  base::testing::LogCapture logs;
  AuxChoice aux = ResolveAuxProvider(Context::Background(), nullptr, {});
  EXPECT_EQ(aux.mode, "deepseek");
  ASSERT_NE(aux.provider, nullptr);
  EXPECT_EQ(ClassifyProvider(*aux.provider).id, "local");
  EXPECT_TRUE(logs.Contains("⚠ вспомогательный провайдер: режим \"deepseek\""));
  // The note names only the settings the program reads: it has no such flag.
  EXPECT_TRUE(logs.Contains("QUOREL_AUX_PROVIDER=local|active"));
  EXPECT_TRUE(logs.Contains("aux_provider"));
  EXPECT_FALSE(logs.Contains("--aux-provider"));
  // The mode is accepted with spaces around it, and "active" gives a null provider, which makes
  // helpers follow the active one.
  EXPECT_EQ(ResolveAuxProvider(Context::Background(), nullptr, {.mode = " active "}).provider,
            nullptr);
}

// Without a DeepSeek key the local provider stands alone rather than as a chain of one. With a
// key, DeepSeek comes first and the local model second, both in the chain and in the candidate
// list.
TEST(SideProvidersTest, DocProviderAndCandidates) {
  auto local_only = BuildDocProvider({});
  EXPECT_EQ(dynamic_cast<provider::Chain*>(local_only.get()), nullptr);
  EXPECT_EQ(local_only->DefaultModel(), "llama3.2");
  auto both = BuildDocProvider({.deepseek = "k"});
  ASSERT_NE(dynamic_cast<provider::Chain*>(both.get()), nullptr);
  auto candidates = DocEngineCandidates({.deepseek = "k", .local_model = "qwen"});
  ASSERT_EQ(candidates.size(), 2u);
  EXPECT_EQ(candidates[0].info.id, "deepseek");
  EXPECT_EQ(candidates[1].info.name, "Локальная (qwen)");
  EXPECT_TRUE(candidates[1].info.free);
  auto chain_candidates = ProviderChainCandidates(both);
  ASSERT_EQ(chain_candidates.size(), 2u);
  EXPECT_EQ(chain_candidates[0].info.kind, "api");
}

// The second address has "localhost" only in its path, so it must count as remote and take its id
// from the model name.
TEST(SideProvidersTest, ClassifyByTheHostNotBySubstrings) {
  provider::OpenAICompat local("", "http://127.0.0.1:9/v1", "m");
  EXPECT_EQ(ClassifyProvider(local).id, "local");
  EXPECT_EQ(ClassifyProvider(local).name, "Локальная (m)");
  provider::OpenAICompat remote("k", "https://api.example.com/localhost/v1", "gpt-4o-mini");
  EXPECT_EQ(ClassifyProvider(remote).id, "openai-gpt-4o-mini");
  EXPECT_EQ(ClassifyProvider(provider::DeepSeek("")).name, "DeepSeek");
}

// The store keeps a pointer to the secret box, and both have files in the temporary folder.
// Members are destroyed in reverse order, so the store goes first and the folder last.
class OpenCodeGoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = session::NewStore(Context::Background(), dir_ / "q.db");
    ASSERT_TRUE(store.has_value());
    store_ = std::move(*store);
    store_->SetSecretBox(&box_);
  }
  void TearDown() override { (void)store_->Close(); }
  void Save(const std::string& k, const std::string& v) {
    ASSERT_TRUE(store_->SetConfig(Context::Background(), k, v).has_value());
  }

  base::testing::TempDir dir_;
  secrets::SecretBox box_{secrets::NewKeyFile(dir_ / "k")};
  std::unique_ptr<session::SqliteSessionStore> store_;
};

TEST_F(OpenCodeGoTest, QualifyingWireIsFetchedOnceThenCached) {
  ScopedEnv env;
  base::testing::TestHttpServer server(
      [](const auto&, auto& w) { w.Respond(200, R"({"data":[{"id":"b"},{"id":"a"}]})"); });
  env.Set("QUOREL_OPENCODE_MODELS_URL", server.Url("/models"));
  base::testing::FakeClock clock;
  OpenCodeGoModelLister lister(store_.get(), clock);
  // Nothing is saved yet, so the answer is a reason instead of a list. The request count of 1
  // further down shows that this call fetched nothing.
  auto none = lister.Models(Context::Background(), "other");
  EXPECT_EQ((*none)["reason"], "no_key");

  Save("anthropic_session_header", "x-opencode-session");
  Save("anthropic_base_url", "https://api.opencode.ai/v1");
  Save("anthropic_api_key", "key-one-0123456789");
  Save("openai_session_header", "X-Opencode-Session");  // letter case differs: no
  Save("openai_base_url", "https://opencode.ai/v1");
  Save("openai_api_key", "key-two");
  auto first = lister.Models(Context::Background(), "");
  EXPECT_EQ((*first)["wire"], "anthropic");
  // The server sends b before a; the lister returns the ids sorted.
  EXPECT_EQ((*first)["models"], (nlohmann::json{"a", "b"}));
  EXPECT_EQ(server.RequestCount(), 1u);
  EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer key-one-0123456789");
  // Naming the wire finds the entry made by the call with an empty name, because that call had
  // settled on "anthropic".
  auto cached = lister.Models(Context::Background(), "anthropic");
  EXPECT_EQ((*cached)["status"], 200);
  EXPECT_EQ(server.RequestCount(), 1u);
  // A changed key makes the cached list unusable even though no time has passed.
  Save("anthropic_api_key", "key-three-0123456789");
  ASSERT_TRUE(lister.Models(Context::Background(), "anthropic").has_value());
  EXPECT_EQ(server.RequestCount(), 2u);
  // Eleven minutes are past the cache's lifetime, so the same key leads to a third request.
  clock.Advance(std::chrono::minutes(11));
  ASSERT_TRUE(lister.Models(Context::Background(), "anthropic").has_value());
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST(OpenCodeGoAddressTest, OnlyHttpsOnTheDomain) {
  EXPECT_TRUE(IsOpenCodeGoURL("https://opencode.ai/x"));
  // Scheme and host ignore letter case, and a subdomain or an explicit port is accepted.
  EXPECT_TRUE(IsOpenCodeGoURL("HTTPS://Api.OpenCode.ai:443/x"));
  EXPECT_FALSE(IsOpenCodeGoURL("http://opencode.ai/x"));
  // The domain has to end the host name, and in the next address it has to start at a dot.
  EXPECT_FALSE(IsOpenCodeGoURL("https://opencode.ai.evil.com/x"));
  EXPECT_FALSE(IsOpenCodeGoURL("https://notopencode.ai/x"));
  EXPECT_EQ(KeyFingerprint("k").size(), 16u);
}

}  // namespace
}  // namespace quorel::app
