#pragma once
// The settings screen's operations over the stored settings and the provider
// registry: settings with keys masked, saving settings with the provider
// switches they cause (effective on the next request, without restart), the
// key-configured test, the provider list and the active provider's models.
// Thread-safe: the settings table and the registry guard themselves, and a
// provider's setters affect only requests that start afterwards.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/provider/provider.h"

namespace quorel::provider {
class Registry;
}  // namespace quorel::provider
namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session

namespace quorel::app {

inline constexpr size_t kMaxExtraHeaderCount = 32;
inline constexpr size_t kMaxHeaderValueBytes = 8192;

// The value of a key setting as it may be shown: longer than 12 bytes, its
// first 8 bytes, "..." and its last 4; a shorter non-empty one "..." alone.
std::string MaskKey(std::string_view value);
// Whether `key` is one of the five key settings shown only masked.
bool IsMaskedSetting(std::string_view key);

// Checks the `<prefix>_session_header` and `<prefix>_extra_headers` of an
// update; HTTPError 400 with the first problem.
base::Result<> ValidateProviderHeaders(const std::map<std::string, std::string>& update,
                                       std::string_view prefix);

class ProviderSettings {
 public:
  // The provider used when there is no registry or it is empty (the agent's own).
  using FallbackProvider = std::function<std::shared_ptr<provider::Provider>()>;

  // All borrowed; `store` and `registry` may be null. `deepseek_url` is the
  // DeepSeek address given at start (empty: the environment's or the saved
  // one), for a DeepSeek provider registered when its key is saved.
  ProviderSettings(session::SqliteSessionStore* store, provider::Registry* registry,
                   FallbackProvider fallback, std::string deepseek_url = {});

  // The registry (borrowed); may be null.
  provider::Registry* Registry() const { return registry_; }
  // The registry's active provider, else the fallback.
  std::shared_ptr<provider::Provider> ActiveProvider() const;

  // Every setting, the key settings masked, plus "has_api_key".
  base::Result<nlohmann::json> Config(const base::Context& ctx) const;
  bool APIKeyConfigured(const base::Context& ctx) const;
  // Saves the settings and applies the provider switches they cause. Not
  // transactional: what a failing step leaves saved stays saved.
  base::Result<> UpdateConfig(const base::Context& ctx,
                              const std::map<std::string, std::string>& update);
  // {"active", "providers": [{"name", "default_model"}...]}.
  nlohmann::json Providers() const;
  // {"provider", "default_model", "models"} of the active provider, with a
  // "notice" when it lists none.
  base::Result<nlohmann::json> Models(const base::Context& ctx) const;

 private:
  base::Result<> SwitchTo(const base::Context& ctx, std::string_view name);
  base::Result<> ApplyWire(const base::Context& ctx,
                           const std::map<std::string, std::string>& update,
                           std::string_view prefix);

  session::SqliteSessionStore* store_;
  provider::Registry* registry_;
  FallbackProvider fallback_;
  std::string deepseek_url_;
};

// The workspace preferences file: preferences.json in the state folder.
inline std::filesystem::path PreferencesPath(const std::filesystem::path& state_dir) {
  return state_dir / "preferences.json";
}
// Read with "language" and "session_naming" normalised, written as indented
// JSON.
nlohmann::json Preferences(const std::filesystem::path& path);
base::Result<> SavePreferences(const std::filesystem::path& path, const nlohmann::json& prefs);

}  // namespace quorel::app
