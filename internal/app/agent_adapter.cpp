/*
 * Puts the agent behind the port by forwarding calls to one borrowed agent and reshaping some of
 * the answers. Many methods pass their arguments straight through, so results and errors reach the
 * service as the agent gave them. The others translate: limits are cleaned up and turned into
 * seconds, and budget and loop records are copied field by field into types that do not belong to
 * the agent. The adapter holds no state besides the reference and takes no lock, so the thread
 * safety the port asks for has to come from the agent.
 */
#include "internal/app/agent_adapter.h"

#include "internal/agent/agent.h"

namespace quorel::app {

base::Result<std::shared_ptr<agent::ResultChan>> AgentAdapter::ChatStream(
    const base::Context& ctx, std::string_view session_id, std::string_view message,
    std::string_view model, const std::vector<agent::StreamOption>& options) {
  return agent_.ChatStream(ctx, session_id, message, model, options);
}

base::Result<agent::ChatResult> AgentAdapter::ChatWithImages(
    const base::Context& ctx, std::string_view session_id, std::string_view message,
    std::string_view model, std::vector<provider::MessageImage> images) {
  return agent_.ChatWithImages(ctx, session_id, message, model, std::move(images));
}

provider::Registry* AgentAdapter::Providers() { return agent_.Providers(); }

// Read from the agent's config rather than from the registry. BuildAgent puts the registry's
// active provider there, or the primary when none is active. The result shares ownership with the
// config.
std::shared_ptr<provider::Provider> AgentAdapter::OwnProvider() { return agent_.config().provider; }

persist::Queue* AgentAdapter::Persist() { return agent_.Persist(); }

bool AgentAdapter::StreamActive(std::string_view session_id) {
  return agent_.StreamActive(session_id);
}

bool AgentAdapter::CancelSession(std::string_view session_id) {
  // The state is read before the cancel because afterwards the turn may no longer be registered. A
  // turn that ends by itself between the two calls is still reported as running.
  const bool running = agent_.StreamActive(session_id);
  agent_.CancelSession(session_id);
  return running;
}

bool AgentAdapter::CancelStep(std::string_view session_id, std::string_view step_id) {
  return agent_.CancelStep(session_id, step_id);
}

bool AgentAdapter::StepRunning(std::string_view session_id, std::string_view step_id) {
  return agent_.StepRunning(session_id, step_id);
}

AgentLimitValues AgentAdapter::LimitValues() {
  const agent::Config& c = agent_.config();
  // A zero or negative timeout counts as unset and is replaced by the agent's default before the
  // conversion. The result keeps fractions: a timeout of 1500 ms comes out as 1.5.
  auto seconds = [](base::Duration d, base::Duration fallback) {
    if (d <= base::Duration::zero()) d = fallback;
    return std::chrono::duration<double>(d).count();
  };
  // The two spending limits are floored at 0, so a configured -5 is reported as 0. The session
  // limits and max_tokens go out without that floor.
  return AgentLimitValues{
      .daily_budget = c.daily_budget > 0 ? c.daily_budget : 0,
      .spend_limit = c.spend_limit > 0 ? c.spend_limit : 0,
      .session_token_limit = static_cast<double>(c.session_token_limit),
      .session_cost_limit = c.session_cost_limit,
      .max_tokens = static_cast<double>(c.max_tokens),
      .turn_timeout = seconds(c.turn_timeout, agent::kDefaultTurnTimeout),
      .request_timeout = seconds(c.request_timeout, agent::kDefaultRequestTimeout)};
}

std::optional<BudgetCheck> AgentAdapter::DailyBudget() {
  // No budget in the agent stays nullopt, which is different from a budget with nothing spent. The
  // over flag is copied from the agent, not worked out again from spent and limit.
  const std::optional<agent::BudgetState> s = agent_.DailyBudget();
  if (!s) return std::nullopt;
  return BudgetCheck{.spent = s->spent, .limit = s->limit, .over = s->over};
}

std::optional<BudgetCheck> AgentAdapter::SpendCap() {
  const std::optional<agent::BudgetState> s = agent_.SpendCap();
  if (!s) return std::nullopt;
  return BudgetCheck{.spent = s->spent, .limit = s->limit, .over = s->over};
}

cron::Scheduler* AgentAdapter::Cron() { return agent_.Cron(); }
tools::TodoStore* AgentAdapter::Todo() { return agent_.Todo(); }
mcp::Manager* AgentAdapter::MCP() { return agent_.MCP(); }
trace::Writer* AgentAdapter::Trace() { return agent_.Trace(); }
// The agent returns a reference here, so this pointer is not null, unlike the port's default.
tools::Registry* AgentAdapter::Tools() { return &agent_.Tools(); }

std::vector<std::string> AgentAdapter::AvailableToolNames(std::string_view mode) {
  // The empty second argument is the "no intent" that the port's contract speaks of.
  return agent_.AvailableToolNames(mode, "");
}

std::optional<diag::LoopInfo> AgentAdapter::LoopState(std::string_view session_id) {
  std::optional<agent::LoopStateInfo> s = agent_.LoopState(session_id);
  if (!s) return std::nullopt;
  return diag::LoopInfo{.active = s->active,
                        .mode = s->mode,
                        .model = s->model,
                        .turn = s->turn,
                        .last_tool = s->last_tool,
                        .repeat_streak = s->streak,
                        .diag_fail_streak = s->diag_fail_streak,
                        .context_fraction = s->context_pct};
}

std::string AgentAdapter::Workspace() { return agent_.Workspace(); }

std::string AgentAdapter::DebugSnapshot(std::string_view session_id) {
  return agent_.DebugSnapshot(session_id);
}

std::string AgentAdapter::ContextViz(std::string_view session_id) {
  return agent_.ContextViz(session_id);
}

void AgentAdapter::ForgetPurgedSessionFiles(const base::Context& ctx) {
  agent_.ForgetPurgedSessionFiles(ctx);
}

}  // namespace quorel::app
