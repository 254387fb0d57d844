#pragma once
// BuildConfig: the small start-up record the composition root is given. Every
// field is optional (empty text or zero: not given); the desktop shell fills
// only the database path and the workspace.

#include <chrono>
#include <cstdint>
#include <string>

#include "internal/base/context.h"

namespace quorel::secrets {
class SecretBox;
}  // namespace quorel::secrets

namespace quorel::app {

struct BuildConfig {
  std::string db_path{};      // default: quorel.db in the workspace
  std::string workspace{};    // default: the current folder
  std::string config_path{};  // explicit config.json; lifts the trust rule for its routing
  std::string cache_path{};   // similar-question answer cache; empty: none
  std::string provider_name{};
  std::string api_key{};  // DeepSeek key
  std::string deepseek_url{};
  std::string deepseek_openai_url{};
  std::string openai_url{};
  std::string openai_key{};
  std::string openai_model{};
  int64_t max_tokens = 0;
  double turn_timeout = 0;     // seconds
  double request_timeout = 0;  // seconds
  double daily_budget = 0;
  double spend_limit = 0;
  int64_t session_token_limit = 0;
  double session_cost_limit = 0;
  int64_t thinking_budget = 0;
  int64_t tool_output_len = 0;
  int64_t fold_budget = 0;
  int64_t hard_context_cap_tokens = 0;
  std::string local_lane_model{};
  base::Duration local_lane_timeout{};
  int64_t local_lane_min_chars = 0;
  int64_t local_lane_max = 0;
  std::string aux_provider_mode{};
  int64_t context_window = 0;
  double auto_fork_threshold = 0;

  // Where the local Ollama server lists its models (default: its usual port).
  std::string ollama_tags_url{};
  // The box protecting secret settings (borrowed); null: the user's own.
  secrets::SecretBox* secret_box = nullptr;
  // Time between the team chat's timer-driven sync passes; zero: 5 seconds.
  base::Duration teamchat_sync_interval{};
};

}  // namespace quorel::app
