/*
 * Builds auxiliary providers from settings and inspects the result without making a call. Each
 * provider should be a ModelMapper, so the tests check the outer name and then cast the inner
 * client to see its type, address and model.
 */
#include "internal/provider/aux_provider.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/model_mapper.h"
#include "internal/provider/openai_compat.h"

namespace quorel::provider {
namespace {

// Covers the mode together with the presence of a DeepSeek key, as the key decides only for modes
// other than "local" and "active".
TEST(AuxProviderTest, ModeTable) {
  enum class Want { kNone, kLocal, kDeepSeek };
  struct Case {
    std::string mode;
    std::string ds_key;
    Want want;
  };
  // "deepseek" and "something-else" behave alike: with a key they give DeepSeek, without one the
  // local provider. An empty mode counts as such a mode too.
  const std::vector<Case> cases = {
      {"  Local ", "ds-key", Want::kLocal}, {"local", "", Want::kLocal},
      {"active", "ds-key", Want::kNone},    {" ACTIVE", "", Want::kNone},
      {"deepseek", "", Want::kLocal},       {"deepseek", "ds-key", Want::kDeepSeek},
      {"", "ds-key", Want::kDeepSeek},      {"something-else", "ds-key", Want::kDeepSeek},
      {"something-else", "", Want::kLocal},
  };
  base::testing::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.ds_key);
    // The addresses and the local model stay empty, so the checks below see the defaults.
    std::shared_ptr<Provider> aux = BuildAuxProvider({.mode = c.mode, .deepseek_key = c.ds_key});
    if (c.want == Want::kNone) {
      EXPECT_EQ(aux, nullptr);
      continue;
    }
    ASSERT_NE(aux, nullptr);
    // Null if the client came back unwrapped, in which case no model would be forced.
    auto* mapper = dynamic_cast<ModelMapper*>(aux.get());
    ASSERT_NE(mapper, nullptr);
    if (c.want == Want::kLocal) {
      EXPECT_EQ(aux->Name(), "openai(llama3.2)");
      auto* local = dynamic_cast<OpenAICompat*>(mapper->Inner().get());
      ASSERT_NE(local, nullptr);
      EXPECT_EQ(local->BaseURL(), "http://localhost:11434/v1");
      EXPECT_EQ(local->DefaultModel(), "llama3.2");
    } else {
      EXPECT_EQ(aux->Name(), "deepseek(deepseek-v4-flash)");
      auto* ds = dynamic_cast<DeepSeek*>(mapper->Inner().get());
      ASSERT_NE(ds, nullptr);
      EXPECT_EQ(ds->BaseURL(), kDeepSeekDefaultBaseURL);
      EXPECT_EQ(aux->DefaultModel(), "deepseek-v4-flash");
    }
  }
}

// The address is given with a trailing slash and expected back without it.
TEST(AuxProviderTest, LocalSettingsAreUsed) {
  std::shared_ptr<Provider> aux = BuildAuxProvider(
      {.mode = "local",
       .local = {.key = "lk", .url = "http://127.0.0.1:9999/v1/", .model = "qwen3:8b"}});
  ASSERT_NE(aux, nullptr);
  EXPECT_EQ(aux->Name(), "openai(qwen3:8b)");
  auto* local = dynamic_cast<OpenAICompat*>(dynamic_cast<ModelMapper*>(aux.get())->Inner().get());
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->BaseURL(), "http://127.0.0.1:9999/v1");
  EXPECT_EQ(local->DefaultModel(), "qwen3:8b");
}

// The same holds for the DeepSeek address, including a path of its own: "/own/" becomes "/own".
TEST(AuxProviderTest, DeepSeekGoesToTheAddressGiven) {
  std::shared_ptr<Provider> aux = BuildAuxProvider(
      {.mode = "deepseek", .deepseek_key = "ds-key", .deepseek_url = "http://127.0.0.1:9999/own/"});
  auto* ds = dynamic_cast<DeepSeek*>(dynamic_cast<ModelMapper*>(aux.get())->Inner().get());
  ASSERT_NE(ds, nullptr);
  EXPECT_EQ(ds->BaseURL(), "http://127.0.0.1:9999/own");
}

}  // namespace
}  // namespace quorel::provider
