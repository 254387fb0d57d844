/*
 * Finds, reads and checks the workspace's JSON configuration. LoadAppConfig reads the file under a
 * size cap, parses it and passes the root to Decode, which fills the fields through Read. The
 * first value of a wrong type ends the load, so callers get a complete config or an error, not a
 * half-filled one.
 */
#include "internal/app/app_config.h"

#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/base/json.h"

namespace quorel::app {
namespace {

// The configuration file is small; anything larger is not ours.
constexpr size_t kMaxConfigBytes = 4 << 20;

// Copies one key into out if it is present. A missing or null key leaves out as it was, so the
// struct's default stands. The check is strict for integers: 5 passes, while 5.0 and "5" are
// errors. A floating-point field accepts both 5 and 5.0.
template <class T>
base::Result<> Read(const nlohmann::json& obj, std::string_view key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return base::Fail("{}: want a string", key);
    out = it->template get<std::string>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!it->is_number_integer()) return base::Fail("{}: want an integer", key);
    out = it->template get<T>();
  } else {
    if (!it->is_number()) return base::Fail("{}: want a number", key);
    out = it->template get<T>();
  }
  return base::Ok();
}

base::Result<AppConfig> Decode(const nlohmann::json& root) {
  if (!root.is_object()) return base::Fail("want a JSON object");
  AppConfig cfg;
  // A null provider list counts as missing. Entries are appended in file order, which has to be
  // kept because the list is a fallback chain.
  if (auto it = root.find("providers"); it != root.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("providers: want an array");
    for (const auto& item : *it) {
      if (!item.is_object()) return base::Fail("providers: want objects");
      ProviderConfig p;
      QUOREL_RETURN_IF_ERROR(Read(item, "name", p.name));
      QUOREL_RETURN_IF_ERROR(Read(item, "api_key", p.api_key));
      QUOREL_RETURN_IF_ERROR(Read(item, "base_url", p.base_url));
      QUOREL_RETURN_IF_ERROR(Read(item, "model", p.model));
      cfg.providers.push_back(std::move(p));
    }
  }
  QUOREL_RETURN_IF_ERROR(Read(root, "max_tokens", cfg.max_tokens));
  QUOREL_RETURN_IF_ERROR(Read(root, "turn_timeout", cfg.turn_timeout));
  QUOREL_RETURN_IF_ERROR(Read(root, "request_timeout", cfg.request_timeout));
  QUOREL_RETURN_IF_ERROR(Read(root, "daily_budget", cfg.daily_budget));
  QUOREL_RETURN_IF_ERROR(Read(root, "spend_limit", cfg.spend_limit));
  QUOREL_RETURN_IF_ERROR(Read(root, "session_token_limit", cfg.session_token_limit));
  QUOREL_RETURN_IF_ERROR(Read(root, "session_cost_limit", cfg.session_cost_limit));
  return cfg;
}

}  // namespace

std::filesystem::path ResolveConfigPath(std::string_view explicit_path,
                                        std::string_view workspace) {
  if (!explicit_path.empty()) return std::filesystem::path(explicit_path);
  std::filesystem::path root(workspace);
  if (workspace.empty()) {
    std::error_code ec;
    // The error_code overload reports failure without throwing. If the current folder cannot be
    // determined, the returned path is empty.
    root = std::filesystem::current_path(ec);
    if (ec) return {};
  }
  return root / ".quorel" / "config.json";
}

base::Result<std::optional<AppConfig>> LoadAppConfig(const std::filesystem::path& path) {
  auto data = base::ReadFile(path, kMaxConfigBytes);
  if (!data) {
    // A missing file is the one read error turned into success, so callers must check the result
    // first and then the optional inside it.
    if (data.error().Is(base::kNotFound)) return std::optional<AppConfig>();
    return std::unexpected(data.error());
  }
  auto parsed = base::ParseJson(*data);
  if (!parsed) return base::Fail("parse {}: {}", path.string(), parsed.error().What());
  auto cfg = Decode(*parsed);
  if (!cfg) return base::Fail("parse {}: {}", path.string(), cfg.error().What());
  return std::optional<AppConfig>(std::move(*cfg));
}

}  // namespace quorel::app
