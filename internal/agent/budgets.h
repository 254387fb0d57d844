#pragma once
// TurnBudgets: the spending and size limits checked at the start of every
// step. Each check returns a text: an error text ends the turn, a notice text
// is shown; empty means nothing to say. NoBudgets has no limits.

#include <string>
#include <string_view>

namespace quorel::agent {

class TurnBudgets {
 public:
  virtual ~TurnBudgets() = default;
  // "Daily budget exceeded (...)" when over the daily budget.
  virtual std::string DailyBudgetError() = 0;
  // The 80 % warning, once per budget day.
  virtual std::string DailyBudgetWarning() = 0;
  // "Spending limit reached (...)" when over the cumulative cap.
  virtual std::string SpendLimitError() = 0;
  virtual std::string SessionLimitNotice(std::string_view session_id) = 0;
  virtual std::string SessionLimitReason(std::string_view session_id) = 0;
  // Called on the first step; later TaskBudgetNotice calls measure from here.
  virtual void BeginTask(std::string_view session_id) = 0;
  virtual std::string TaskBudgetNotice(std::string_view session_id) = 0;
};

class NoBudgets final : public TurnBudgets {
 public:
  std::string DailyBudgetError() override { return {}; }
  std::string DailyBudgetWarning() override { return {}; }
  std::string SpendLimitError() override { return {}; }
  std::string SessionLimitNotice(std::string_view) override { return {}; }
  std::string SessionLimitReason(std::string_view) override { return {}; }
  void BeginTask(std::string_view) override {}
  std::string TaskBudgetNotice(std::string_view) override { return {}; }
};

}  // namespace quorel::agent
