/*
 * Answers the service's questions about an agent from public fields, so a test sets a field and
 * watches the service react to it. The two chat calls fail; the others draw on a field, a fixed
 * value or the id passed in. Cancelling a session and sweeping files change the fields, so their
 * effect can be checked afterwards. No lock guards this state, and a test that uses the fake from
 * several threads must order the access itself.
 */
#pragma once
// FakeAgentPort: the agent as the service sees it, with the state a test sets
// and no turns.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/app/agent_port.h"
#include "internal/provider/deepseek.h"
#include "internal/provider/registry.h"

namespace quorel::app::testing {

class FakeAgentPort final : public AgentPort {
 public:
  // Registers one provider up front; a test can add others through the public registry.
  FakeAgentPort() { registry.Add(provider::NewDeepSeek("")); }
  base::Result<std::shared_ptr<agent::ResultChan>> ChatStream(
      const base::Context&, std::string_view, std::string_view, std::string_view,
      const std::vector<agent::StreamOption>&) override {
    return base::Error("no turns in this fake");
  }
  base::Result<agent::ChatResult> ChatWithImages(const base::Context&, std::string_view,
                                                 std::string_view, std::string_view,
                                                 std::vector<provider::MessageImage>) override {
    return base::Error("no turns in this fake");
  }
  provider::Registry* Providers() override { return &registry; }
  std::shared_ptr<provider::Provider> OwnProvider() override { return registry.Active(); }
  bool StreamActive(std::string_view id) override { return streaming.contains(std::string(id)); }
  // Erasing the id is the cancel: for a listed session the first call returns true and
  // StreamActive is false from then on, and a second call returns false.
  bool CancelSession(std::string_view id) override { return streaming.erase(std::string(id)) > 0; }
  // Compares and changes nothing, so StepRunning stays true after a successful cancel until the
  // test resets `running_step`. The session id is ignored.
  bool CancelStep(std::string_view, std::string_view step) override { return step == running_step; }
  bool StepRunning(std::string_view, std::string_view step) override {
    return step == running_step;
  }
  // Fixed numbers with no field behind them, so a test cannot vary the limits.
  AgentLimitValues LimitValues() override {
    return {.max_tokens = 4096, .turn_timeout = 1800, .request_timeout = 600};
  }
  std::optional<BudgetCheck> DailyBudget() override { return daily; }
  std::optional<BudgetCheck> SpendCap() override { return cap; }
  cron::Scheduler* Cron() override { return cron; }
  tools::TodoStore* Todo() override { return todo; }
  mcp::Manager* MCP() override { return mcp; }
  trace::Writer* Trace() override { return trace; }
  persist::Queue* Persist() override { return queue; }
  std::string DebugSnapshot(std::string_view id) override { return "debug of " + std::string(id); }
  std::string ContextViz(std::string_view id) override { return "context of " + std::string(id); }
  void ForgetPurgedSessionFiles(const base::Context&) override { ++sweeps; }
  std::string Workspace() override { return workspace; }

  provider::Registry registry;
  std::string workspace;
  std::set<std::string> streaming;
  int sweeps = 0;  // calls of ForgetPurgedSessionFiles
  std::string running_step;
  std::optional<BudgetCheck> daily;
  std::optional<BudgetCheck> cap;
  // These pointers are borrowed and null until a test sets them. The fake does not delete them, so
  // their targets must live as long as it may hand them out.
  cron::Scheduler* cron = nullptr;
  tools::TodoStore* todo = nullptr;
  mcp::Manager* mcp = nullptr;
  trace::Writer* trace = nullptr;
  persist::Queue* queue = nullptr;
};

}  // namespace quorel::app::testing
