#pragma once
// The primary model provider and the provider registry, from config.json,
// the environment and the keys saved in the settings table. Building never
// fails: what cannot be built is skipped or logged.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/app_config.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/ollama_detect.h"
#include "internal/provider/provider.h"

namespace quorel::provider {
class Registry;
}  // namespace quorel::provider
namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session

namespace quorel::app {

// One provider from a config.json entry; null when it cannot be built (a
// DeepSeek entry without any key).
std::shared_ptr<provider::Provider> BuildConfigProvider(const ProviderConfig& entry);
// The entries that build, in file order.
std::vector<std::shared_ptr<provider::Provider>> BuildProviders(const AppConfig& cfg);

struct EnvProviderPrefs {
  std::string name{};  // lower-cased; "deepseek" when none was given
  bool explicit_name = false;
  std::string openai_url{};
  std::string openai_key{};
  std::string openai_model{};
  std::string deepseek_openai_url{};
  std::string deepseek_url{};
  std::string api_key{};  // the DeepSeek key
  int64_t thinking_budget = 0;
  std::string thinking_spec{};  // QUOREL_THINKING as given
  provider::OllamaDetectOptions ollama{};
};

struct ProviderChoice {
  std::shared_ptr<provider::Provider> provider;
  std::string model;
};

// The primary provider from the environment and saved keys: an
// OpenAI-compatible service for the names "groq", "local", "ollama", "openai"
// and "openrouter"; otherwise DeepSeek, or a detected local Ollama model when
// there is no DeepSeek key and no name was given. An OpenAI-compatible
// primary sends "deepseek-*" models to DeepSeek's OpenAI-wire address, unless
// the user pointed DeepSeek at a host of their own and gave no such address.
ProviderChoice BuildEnvProvider(const base::Context& ctx, const EnvProviderPrefs& prefs,
                                session::SqliteSessionStore* store);

// "budget:N" with N > 0; errors "not a budget spec" and "invalid budget in "..."".
base::Result<int64_t> ParseThinkingBudgetSpec(std::string_view spec);

// The DeepSeek base address the user set: `given` (a start-up value), else
// DEEPSEEK_BASE_URL, else the saved "deepseek_base_url", trailing "/"
// removed; "" when none is set (DeepSeek's public address). Every DeepSeek
// provider built from a key is given it, so the key and the text sent with it
// go nowhere else.
std::string DeepSeekBaseURL(const base::Context& ctx, session::SqliteSessionStore* store,
                            std::string_view given = "");

// The saved setting; "" without a store, on a read error or when missing.
std::string SavedSecret(const base::Context& ctx, session::SqliteSessionStore* store,
                        std::string_view key);

// A JSON object of text values; a blank text gives none; anything else is
// logged under `key` and gives none.
std::map<std::string, std::string> ParseExtraHeadersLogged(std::string_view key,
                                                           std::string_view text);
// Strict form: "expected a JSON object of string values: <cause>".
base::Result<std::map<std::string, std::string>> ParseExtraHeaders(std::string_view text);

// Fills the registry around `primary` (qwen, openai and ollama from the
// environment, the primary, then the saved bazaarlink, openai and anthropic
// keys) and activates the saved provider choice.
void RegisterEnvProviders(const base::Context& ctx, provider::Registry& registry,
                          std::shared_ptr<provider::Provider> primary,
                          session::SqliteSessionStore* store,
                          const provider::OllamaDetectOptions& ollama = {});

}  // namespace quorel::app
