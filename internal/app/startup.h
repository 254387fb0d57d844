#pragma once
// The first steps of start-up that need nothing but the session store: the
// workspace configuration file, the seven limits, the agent's numeric
// settings, the primary provider with the provider registry, and the routing
// refusal of the trust rule.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/app/app_config.h"
#include "internal/app/build_config.h"
#include "internal/app/limits.h"
#include "internal/app/trust.h"
#include "internal/base/context.h"
#include "internal/provider/provider.h"

namespace quorel::provider {
class Registry;
}  // namespace quorel::provider
namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session

namespace quorel::app {

// The agent's numeric settings: the BuildConfig field, else its variable.
struct AgentNumbers {
  int64_t thinking_budget = 0;
  int64_t tool_output_len = 0;
  int64_t context_window = 0;
  int64_t fold_budget = 0;
  int64_t hard_context_cap_tokens = 0;
  std::string local_lane_model{};
};

struct Startup {
  std::filesystem::path workspace;
  std::filesystem::path config_path;
  std::optional<AppConfig> file;  // absent when missing or unreadable
  Limits limits;
  int64_t max_tokens = 0;
  double turn_timeout = 0;
  double request_timeout = 0;
  AgentNumbers numbers;
  std::shared_ptr<provider::Provider> primary;
  std::string default_model;
  std::shared_ptr<provider::Registry> registry;
  std::vector<TrustWarning> warnings;  // the routing refusal, when raised
};

// `workspace` is already absolute. Never fails.
Startup SettleStartup(const base::Context& ctx, const BuildConfig& cfg,
                      const std::filesystem::path& workspace, session::SqliteSessionStore* store);

// Logs "⚠ <text>" for a raised warning.
void LogTrustWarning(const TrustWarning& w);

}  // namespace quorel::app
