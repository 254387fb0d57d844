/*
 * Declares the port implementation that BuildAgent creates around a finished agent, so that
 * callers such as DrainTurn can work with the interface alone.
 */
#pragma once
// AgentAdapter: the AgentPort over the real agent.

#include "internal/app/agent_port.h"

namespace quorel::agent {
// A forward declaration is enough because the class stores just a reference. The full agent header
// is needed in the .cpp, where the calls are made.
class Agent;
}  // namespace quorel::agent

namespace quorel::app {

// Overrides the port's optional methods as well as its pure ones. An override dropped here would
// still compile for the optional ones, and callers would then silently get the null or empty
// default.
class AgentAdapter final : public AgentPort {
 public:
  // `agent` is borrowed and must outlive the adapter.
  explicit AgentAdapter(agent::Agent& agent) : agent_(agent) {}

  base::Result<std::shared_ptr<agent::ResultChan>> ChatStream(
      const base::Context& ctx, std::string_view session_id, std::string_view message,
      std::string_view model, const std::vector<agent::StreamOption>& options) override;
  base::Result<agent::ChatResult> ChatWithImages(
      const base::Context& ctx, std::string_view session_id, std::string_view message,
      std::string_view model, std::vector<provider::MessageImage> images) override;
  provider::Registry* Providers() override;
  std::shared_ptr<provider::Provider> OwnProvider() override;
  persist::Queue* Persist() override;
  bool StreamActive(std::string_view session_id) override;
  bool CancelSession(std::string_view session_id) override;
  bool CancelStep(std::string_view session_id, std::string_view step_id) override;
  bool StepRunning(std::string_view session_id, std::string_view step_id) override;
  AgentLimitValues LimitValues() override;
  std::optional<BudgetCheck> DailyBudget() override;
  std::optional<BudgetCheck> SpendCap() override;
  // The raw pointers handed out here carry no ownership, so callers must not delete them.
  cron::Scheduler* Cron() override;
  tools::TodoStore* Todo() override;
  mcp::Manager* MCP() override;
  trace::Writer* Trace() override;
  tools::Registry* Tools() override;
  std::vector<std::string> AvailableToolNames(std::string_view mode) override;
  std::string DebugSnapshot(std::string_view session_id) override;
  std::string ContextViz(std::string_view session_id) override;
  void ForgetPurgedSessionFiles(const base::Context& ctx) override;
  std::optional<diag::LoopInfo> LoopState(std::string_view session_id) override;
  std::string Workspace() override;

 private:
  // A reference rules out a missing agent and cannot be pointed elsewhere, so another agent needs
  // another adapter.
  agent::Agent& agent_;
};

}  // namespace quorel::app
