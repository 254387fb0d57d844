#pragma once
// AgentPort: what the service needs of the running agent — its turns, the
// provider registry, the write-behind queue, the state of running turns and
// steps, and the budgets. The composition root adapts the agent to it.
// Implementations are thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/stream_option.h"
#include "internal/agent/stream_result.h"
#include "internal/app/limits.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/diag/capture.h"

namespace quorel::cron {
class Scheduler;
}  // namespace quorel::cron
namespace quorel::mcp {
class Manager;
}  // namespace quorel::mcp
namespace quorel::persist {
class Queue;
}  // namespace quorel::persist
namespace quorel::tools {
class Registry;
class TodoStore;
}  // namespace quorel::tools
namespace quorel::trace {
class Writer;
}  // namespace quorel::trace
namespace quorel::provider {
class Provider;
class Registry;
}  // namespace quorel::provider

namespace quorel::app {

// One budget check: spent and limit in US dollars.
struct BudgetCheck {
  double spent = 0;
  double limit = 0;
  bool over = false;
};

class AgentPort {
 public:
  virtual ~AgentPort() = default;

  // Starts a turn; its result stream (see agent::Agent::ChatStream).
  virtual base::Result<std::shared_ptr<agent::ResultChan>> ChatStream(
      const base::Context& ctx, std::string_view session_id, std::string_view message,
      std::string_view model, const std::vector<agent::StreamOption>& options) = 0;
  // A whole turn collected into one record.
  virtual base::Result<agent::ChatResult> ChatWithImages(
      const base::Context& ctx, std::string_view session_id, std::string_view message,
      std::string_view model, std::vector<provider::MessageImage> images) = 0;
  // The provider registry; null when the agent has none.
  virtual provider::Registry* Providers() = 0;
  // The provider the agent was built with (used without a registry).
  virtual std::shared_ptr<provider::Provider> OwnProvider() = 0;
  // The write-behind save queue; null when there is none.
  virtual persist::Queue* Persist() = 0;
  // Whether a turn of the session is registered as running.
  virtual bool StreamActive(std::string_view session_id) = 0;
  // Cancels the session's running turn; whether there was one.
  virtual bool CancelSession(std::string_view session_id) = 0;
  // Cancels the running tool call at once; false when it is not running.
  virtual bool CancelStep(std::string_view session_id, std::string_view step_id) = 0;
  virtual bool StepRunning(std::string_view session_id, std::string_view step_id) = 0;
  // The limits the agent holds (timeouts already defaulted).
  virtual AgentLimitValues LimitValues() = 0;
  // The daily budget and the cumulative spend cap; nullopt when absent.
  virtual std::optional<BudgetCheck> DailyBudget() = 0;
  virtual std::optional<BudgetCheck> SpendCap() = 0;

  // The agent's components the chat commands and the statistics read; null
  // (or empty) when the agent runs without them.
  virtual cron::Scheduler* Cron() { return nullptr; }
  virtual tools::TodoStore* Todo() { return nullptr; }
  virtual mcp::Manager* MCP() { return nullptr; }
  virtual trace::Writer* Trace() { return nullptr; }
  virtual tools::Registry* Tools() { return nullptr; }
  // The tool names offered in `mode` with no intent.
  virtual std::vector<std::string> AvailableToolNames(std::string_view /*mode*/) { return {}; }
  // The agent's report on itself and the context of a session, as Markdown.
  virtual std::string DebugSnapshot(std::string_view /*session_id*/) { return {}; }
  virtual std::string ContextViz(std::string_view /*session_id*/) { return {}; }
  // Removes the workspace files of the sessions the store has purged.
  virtual void ForgetPurgedSessionFiles(const base::Context& /*ctx*/) {}
  // The live state of the session's turn loop; nullopt when none runs.
  virtual std::optional<diag::LoopInfo> LoopState(std::string_view /*session_id*/) {
    return std::nullopt;
  }
  // The agent's workspace folder; empty when it has none.
  virtual std::string Workspace() { return {}; }
};

}  // namespace quorel::app
