#pragma once
// LimitBudgets: the turn budgets of the configured limits — the daily budget,
// the cumulative spend cap, the per-session token and cost limits (each warned
// once at 80 %) and the soft per-turn token budget. Charge adds one recorded
// model call to all of them. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/budget.h"
#include "internal/agent/budgets.h"
#include "internal/base/clock.h"
#include "internal/provider/model_info.h"

namespace quorel::agent {

struct LimitSettings {
  double daily_budget = 0;    // dollars a local day; <= 0: none
  double daily_seed_usd = 0;  // already spent today at start
  double spend_limit = 0;     // dollars in all; <= 0: none
  double spend_seed_usd = 0;  // spent over the whole usage history at start
  int64_t session_token_limit = 0;
  double session_cost_limit = 0;
  int64_t task_token_limit_in = 0;
  int64_t task_token_limit_out = 0;
};

class LimitBudgets final : public TurnBudgets {
 public:
  // `clock` is borrowed.
  LimitBudgets(base::Clock& clock, const LimitSettings& settings);

  // One recorded call of the session: `input` all input tokens, `hit` the
  // cache hits, priced with `price` of the provider that served it.
  void Charge(std::string_view session_id, const provider::Price& price, int64_t input,
              int64_t output, int64_t hit);
  // (input, output) tokens the session used in this process; (0, 0) when
  // no session or task limit is set.
  std::pair<int64_t, int64_t> SessionTotals(std::string_view session_id);
  // Null when not configured.
  Budget* Daily() { return daily_.get(); }
  Budget* SpendCap() { return spend_cap_.get(); }

  std::string DailyBudgetError() override;
  std::string DailyBudgetWarning() override;
  std::string SpendLimitError() override;
  std::string SessionLimitNotice(std::string_view session_id) override;
  std::string SessionLimitReason(std::string_view session_id) override;
  void BeginTask(std::string_view session_id) override;
  std::string TaskBudgetNotice(std::string_view session_id) override;

 private:
  struct SessionUsage {
    int64_t in = 0;
    int64_t out = 0;
    double cost = 0;
    bool token_warned = false;
    bool cost_warned = false;
  };
  struct Task {
    int64_t base_in = 0;
    int64_t base_out = 0;
    bool warned = false;
  };
  bool TracksSessions() const;

  const LimitSettings settings_;
  std::unique_ptr<Budget> daily_;
  std::unique_ptr<Budget> spend_cap_;
  std::mutex mu_;  // guards sessions_ and tasks_
  std::map<std::string, SessionUsage, std::less<>> sessions_;
  std::map<std::string, Task, std::less<>> tasks_;
};

}  // namespace quorel::agent
