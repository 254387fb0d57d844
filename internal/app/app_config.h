#pragma once
// The application configuration file config.json of the workspace: an
// ordered list of providers (a fallback chain) and limit values.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::app {

struct ProviderConfig {
  std::string name{};  // "deepseek" (any case, spaces ignored) or an OpenAI-compatible service
  std::string api_key{};
  std::string base_url{};
  std::string model{};
};

// Every key may be missing (0 / empty then); unknown keys are ignored.
struct AppConfig {
  std::vector<ProviderConfig> providers{};
  int64_t max_tokens = 0;
  double turn_timeout = 0;
  double request_timeout = 0;
  double daily_budget = 0;
  double spend_limit = 0;
  int64_t session_token_limit = 0;
  double session_cost_limit = 0;
};

// The explicit path when given; else config.json in the workspace's .quorel
// folder (the current folder's when the workspace is empty).
std::filesystem::path ResolveConfigPath(std::string_view explicit_path, std::string_view workspace);

// nullopt and no error for a missing file; a read error as it is; a JSON or
// type error "parse <path>: <cause>".
base::Result<std::optional<AppConfig>> LoadAppConfig(const std::filesystem::path& path);

}  // namespace quorel::app
