#pragma once
// Config: everything the agent is built from. The composition root fills it;
// New copies it. Borrowed pointers must outlive the agent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace quorel::provider {
class Provider;
class Registry;
}  // namespace quorel::provider
namespace quorel::session {
class SessionStore;
}  // namespace quorel::session
namespace quorel::checkpoint {
class Store;
}  // namespace quorel::checkpoint
namespace quorel::tools {
class TodoStore;
}  // namespace quorel::tools
namespace quorel::cron {
class Scheduler;
}  // namespace quorel::cron
namespace quorel::mcp {
class Manager;
}  // namespace quorel::mcp
namespace quorel::memory {
class Manager;
}  // namespace quorel::memory
namespace quorel::contacts {
class Store;
}  // namespace quorel::contacts

namespace quorel::agent {

class ToolContextDecorator;

// Returns the steering texts queued for a session (drained: each text once).
using SteerSource = std::function<std::vector<std::string>(const std::string& session_id)>;
// Returns the tool calls of a session the user asked to skip: call id -> reason.
using SkipSource = std::function<std::map<std::string, std::string>(const std::string& session_id)>;
// Gives steering texts that were taken but never reached the model back to
// the front of the session's queue, in their order.
using SteerReturn =
    std::function<void(const std::string& session_id, std::vector<std::string> texts)>;

// Bound of a whole turn when TurnTimeout is not above zero.
inline constexpr base::Duration kDefaultTurnTimeout = std::chrono::seconds(1800);
// Bound of one non-streamed model call when RequestTimeout is not above zero.
inline constexpr base::Duration kDefaultRequestTimeout = std::chrono::seconds(600);

struct Config {
  // The primary provider: used without a registry, for the council and for
  // the prices of the budgets. Required.
  std::shared_ptr<provider::Provider> provider;
  // Named providers with one active; null: `provider` alone. Borrowed.
  provider::Registry* providers = nullptr;
  // The configured default model, kept with the configuration.
  std::string default_model;
  // Session persistence. Required; borrowed.
  session::SessionStore* session_store = nullptr;
  // The base system prompt; empty: no system prompt at all.
  std::string system_prompt;
  // Database of the similar-question answer cache; empty: no cache.
  std::string cache_path;
  // Output tokens per model call before the effort preference; <= 0: none.
  int64_t max_tokens = 0;
  // Whole turn; <= 0: 1800 s.
  base::Duration turn_timeout{};
  // One non-streamed model call; <= 0: 600 s.
  base::Duration request_timeout{};
  // Daily and cumulative US-dollar budgets; <= 0: none.
  double daily_budget = 0;
  double spend_limit = 0;
  double spend_seed_usd = 0;
  // Spent today (local date) by the recorded usage at start.
  double daily_seed_usd = 0;
  // Per-session limits; 0: none.
  int64_t session_token_limit = 0;
  double session_cost_limit = 0;
  // Per-turn token limits; 0: none.
  int64_t task_token_limit_in = 0;
  int64_t task_token_limit_out = 0;
  // Size of an unsent tool result beyond which the model's copy is cut; 0: 16,000.
  int64_t tool_output_len = 0;
  // Age-fold budget: > 0 overrides the preferences, < 0 turns folding off.
  int64_t fold_budget = 0;
  // Hard cap of the outgoing context in tokens; 0: 70,000.
  int64_t hard_context_cap_tokens = 0;
  // Auxiliary provider for summaries; may be null.
  std::shared_ptr<provider::Provider> aux_provider;
  // Local summarizer lane; an empty model: no lane.
  std::string local_lane_model;
  base::Duration local_lane_timeout{};
  int64_t local_lane_min_chars = 0;
  int64_t local_lane_max = 0;
  // Workspace folder; empty: the process-wide workspace root.
  std::string workspace;
  // Workspace snapshots; null: none. Borrowed.
  checkpoint::Store* checkpoints = nullptr;
  // The workspace task list; may be null. Borrowed.
  tools::TodoStore* todo = nullptr;
  // The workspace's long-term memory; may be null. Borrowed.
  memory::Manager* memory = nullptr;
  // The workspace's contacts registry, for the `registry` tool; may be null.
  // Borrowed.
  contacts::Store* contacts = nullptr;
  // Team-chat decoration of tool contexts; may be null. Borrowed.
  ToolContextDecorator* team_chat = nullptr;
  // The prompt scheduler; may be null. Borrowed.
  cron::Scheduler* cron = nullptr;
  // Context window in tokens; <= 0: 1,000,000.
  int64_t context_window = 0;
  // Share of the context window at which a session forks; <= 0: 0.6.
  double auto_fork_threshold = 0;
  // Outside tool servers; may be null. Borrowed.
  mcp::Manager* mcp = nullptr;
  // Folder of the per-session traces; empty: <machine_dir>/traces, else
  // <workspace>/.quorel/traces.
  std::string trace_dir;
  // The per-machine folder.
  std::string machine_dir;
  // Initial steering and skip sources; may be empty.
  SteerSource steer_source;
  SkipSource skip_source;

  // Time source of the save queue and the session records; null: the system clock.
  base::Clock* clock = nullptr;
  // Waits that tests shorten; zero: the built-in values (3 s before a retry of a
  // model call that timed out; the stall time from the workspace preferences).
  base::Duration retry_pause{};
  base::Duration stall_timeout{};
};

}  // namespace quorel::agent
