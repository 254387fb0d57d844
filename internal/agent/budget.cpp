#include "internal/agent/budget.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/provider/usage.h"

namespace quorel::agent {

double CallCost(const provider::Price& price, int64_t input, int64_t output, int64_t hit) {
  input = std::max<int64_t>(input, 0);
  hit = std::clamp<int64_t>(hit, 0, input);
  const double miss = static_cast<double>(input - hit);
  return miss / 1e6 * price.input +
         static_cast<double>(hit) / 1e6 * price.input /
             static_cast<double>(provider::kCacheHitDiscount) +
         static_cast<double>(std::max<int64_t>(output, 0)) / 1e6 * price.output;
}

std::string LocalDay(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

base::WallTime LocalMidnight(base::WallTime t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

Budget::Budget(base::Clock& clock, double limit_usd, bool cumulative, double seed_usd)
    : clock_(clock),
      limit_(limit_usd),
      cumulative_(cumulative),
      day_(LocalDay(clock.Now())),
      spent_(std::max(seed_usd, 0.0)) {}

void Budget::Rollover() {
  if (cumulative_) return;
  std::string today = LocalDay(clock_.Now());
  if (today == day_) return;
  day_ = std::move(today);
  spent_ = 0;
  warned80_ = false;
}

BudgetState Budget::Add(double cost) {
  std::lock_guard lock(mu_);
  if (limit_ <= 0) return {spent_, limit_, false};
  Rollover();
  spent_ += std::max(cost, 0.0);
  return {spent_, limit_, limit_ < spent_};
}

BudgetState Budget::Check() {
  std::lock_guard lock(mu_);
  Rollover();
  return {spent_, limit_, limit_ > 0 && spent_ > limit_};
}

bool Budget::Warned80() {
  std::lock_guard lock(mu_);
  Rollover();
  if (warned80_ || limit_ <= 0 || spent_ < 0.8 * limit_) return false;
  warned80_ = true;
  base::Log("budget", "{:.0f}% of daily limit used (${:.2f} of ${:.2f})", 100 * spent_ / limit_,
            spent_, limit_);
  return true;
}

}  // namespace quorel::agent
