/*
 * Prices model calls and holds their running totals against the configured limits, answering each
 * question with ready message text or an empty string. A charge flows first into the per-session
 * totals under mu_, then, with mu_ released, into the daily and cumulative Budget objects. The
 * error, notice and reason methods read those totals back later. Per-turn use has no counter of
 * its own: BeginTask notes the session totals as a baseline and TaskBudgetNotice subtracts it, so
 * BeginTask has to come before the turn's first charge.
 */
#include "internal/agent/limit_budgets.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "internal/base/log.h"

namespace quorel::agent {
namespace {

// Dollars with two decimals, or under a cent as many as show two significant
// digits, so a limit of $0.00003 never reads "$0.00".
std::string Dollars(double v) {
  int decimals = 2;
  // For 0.00003, log10 is about -4.5, floor gives -5 and 1 + 5 = 6 decimals, printed as
  // "$0.000030". The v > 0 test keeps zero and negative values away from log10, and the cap of 12
  // bounds the width for minute amounts.
  if (v > 0 && v < 0.01) decimals = std::min(12, 1 - static_cast<int>(std::floor(std::log10(v))));
  return fmt::format("${:.{}f}", v, decimals);
}

}  // namespace

LimitBudgets::LimitBudgets(base::Clock& clock, const LimitSettings& settings)
    : settings_(settings) {
  // A limit of zero or below leaves the pointer null, which the other methods take to mean "no
  // such limit".
  if (settings_.daily_budget > 0) {
    daily_ = std::make_unique<Budget>(clock, settings_.daily_budget, /*cumulative=*/false,
                                      settings_.daily_seed_usd);
  }
  if (settings_.spend_limit > 0) {
    spend_cap_ = std::make_unique<Budget>(clock, settings_.spend_limit, /*cumulative=*/true,
                                          settings_.spend_seed_usd);
  }
}

bool LimitBudgets::TracksSessions() const {
  // The task limits count here too, because their baselines and differences are taken from the
  // session totals.
  return settings_.session_token_limit > 0 || settings_.session_cost_limit > 0 ||
         settings_.task_token_limit_in > 0 || settings_.task_token_limit_out > 0;
}

void LimitBudgets::Charge(std::string_view session_id, const provider::Price& price, int64_t input,
                          int64_t output, int64_t hit) {
  // A call without input and output tokens creates no session entry, whatever `hit` says.
  if (input == 0 && output == 0) return;
  const double cost = CallCost(price, input, output, hit);
  if (TracksSessions()) {
    std::lock_guard lock(mu_);
    // The transparent std::less<> lets the map be searched by string_view; a key string is built
    // only for a session's first charge.
    auto it = sessions_.find(session_id);
    if (it == sessions_.end())
      it = sessions_.emplace(std::string(session_id), SessionUsage{}).first;
    it->second.in += input;
    it->second.out += output;
    // Cost is summed only while a cost limit is set, so SessionUsage::cost stays 0 otherwise and
    // is no general record of spending.
    if (settings_.session_cost_limit > 0) it->second.cost += cost;
  }
  // The log line is written for each charge that leaves the day over budget, not just the first.
  // The spend cap's result is dropped here, as SpendLimitError checks it on demand.
  if (daily_ != nullptr && daily_->Add(cost).over) base::Log("budget", "daily budget exceeded");
  if (spend_cap_ != nullptr) spend_cap_->Add(cost);
}

std::pair<int64_t, int64_t> LimitBudgets::SessionTotals(std::string_view session_id) {
  // Callers must not hold mu_, since std::mutex is not recursive.
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {0, 0};
  return {it->second.in, it->second.out};
}

std::string LimitBudgets::DailyBudgetError() {
  if (daily_ == nullptr) return {};
  const BudgetState s = daily_->Check();
  if (!s.over) return {};
  return fmt::format(
      "Daily budget exceeded ({} of {}) — stopping. Raise the daily budget with "
      "QUOREL_DAILY_BUDGET, --daily-budget or \"daily_budget\" in config.json.",
      Dollars(s.spent), Dollars(s.limit));
}

std::string LimitBudgets::DailyBudgetWarning() {
  // Warned80 alone decides whether there is a message; the Check after it only supplies the
  // amounts.
  if (daily_ == nullptr || !daily_->Warned80()) return {};
  const BudgetState s = daily_->Check();
  return fmt::format("Warning: ~80% of the daily budget used ({} of {}).", Dollars(s.spent),
                     Dollars(s.limit));
}

std::string LimitBudgets::SpendLimitError() {
  if (spend_cap_ == nullptr) return {};
  const BudgetState s = spend_cap_->Check();
  if (!s.over) return {};
  return fmt::format(
      "Spending limit reached ({} of {}) — stopping. Raise the spending limit with "
      "QUOREL_SPEND_LIMIT, --spend-limit or \"spend_limit\" in config.json.",
      Dollars(s.spent), Dollars(s.limit));
}

// Gives at most one notice per call, tokens before cost. If both thresholds have been crossed, the
// cost notice waits for the next call.
std::string LimitBudgets::SessionLimitNotice(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {};
  SessionUsage& u = it->second;
  const int64_t used = u.in + u.out;
  const int64_t token_limit = settings_.session_token_limit;
  const double cost_limit = settings_.session_cost_limit;
  // With a limit of 1000 the notice fires from 800 tokens on. The percentage is rounded down, so
  // 859 tokens read as 85%, and one large call can take it past 100%. The flag is set under the
  // same lock as the test, so two threads cannot both get the notice.
  if (token_limit > 0 && !u.token_warned &&
      static_cast<double>(used) >= 0.8 * static_cast<double>(token_limit)) {
    u.token_warned = true;
    const auto pct = static_cast<int64_t>(
        std::floor(100.0 * static_cast<double>(used) / static_cast<double>(token_limit)));
    return fmt::format("Warning: session token budget ~{}% used ({} of {} tokens).", pct, used,
                       token_limit);
  }
  if (cost_limit > 0 && !u.cost_warned && u.cost >= 0.8 * cost_limit) {
    u.cost_warned = true;
    const auto pct = static_cast<int64_t>(std::floor(100.0 * u.cost / cost_limit));
    return fmt::format("Warning: session cost budget ~{}% used ({} of {}).", pct, Dollars(u.cost),
                       Dollars(cost_limit));
  }
  return {};
}

// Unlike the notice this keeps no flag, so it returns the reason on each call while the total is
// at or above the limit. Reaching the limit exactly already counts: 1000 of 1000 tokens stops.
std::string LimitBudgets::SessionLimitReason(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return {};
  const SessionUsage& u = it->second;
  const int64_t used = u.in + u.out;
  if (settings_.session_token_limit > 0 && used >= settings_.session_token_limit) {
    return fmt::format(
        "Session token budget exceeded ({} of {} tokens) — stopped. Raise the session token "
        "limit with QUOREL_SESSION_TOKEN_LIMIT, --session-token-limit or "
        "\"session_token_limit\" in config.json.",
        used, settings_.session_token_limit);
  }
  if (settings_.session_cost_limit > 0 && u.cost >= settings_.session_cost_limit) {
    return fmt::format(
        "Session cost limit exceeded ({} of {}) — stopped. Raise the session cost limit with "
        "QUOREL_SESSION_COST_LIMIT, --session-cost-limit or \"session_cost_limit\" in "
        "config.json.",
        Dollars(u.cost), Dollars(settings_.session_cost_limit));
  }
  return {};
}

void LimitBudgets::BeginTask(std::string_view session_id) {
  if (settings_.task_token_limit_in <= 0 && settings_.task_token_limit_out <= 0) return;
  // SessionTotals takes mu_ itself, so it must run before the lock below or the thread would
  // deadlock on its own mutex.
  const auto [in, out] = SessionTotals(session_id);
  std::lock_guard lock(mu_);
  // Overwriting the entry also resets `warned`, so each new turn can warn once again.
  tasks_.insert_or_assign(std::string(session_id), Task{.base_in = in, .base_out = out});
}

std::string LimitBudgets::TaskBudgetNotice(std::string_view session_id) {
  const int64_t limit_in = settings_.task_token_limit_in;
  const int64_t limit_out = settings_.task_token_limit_out;
  if (limit_in <= 0 && limit_out <= 0) return {};
  const auto [total_in, total_out] = SessionTotals(session_id);
  std::lock_guard lock(mu_);
  auto it = tasks_.find(session_id);
  // Without a BeginTask for this session there is no baseline to subtract, so nothing is reported.
  if (it == tasks_.end() || it->second.warned) return {};
  const int64_t in = total_in - it->second.base_in;
  const int64_t out = total_out - it->second.base_out;
  // The two sides are tested apart and strictly: with a baseline of 5000 and a total of 7500 the
  // turn used 2500, which passes a limit of 2500 but not one of 2499. A side whose limit is not
  // above 0 is never tested, though its limit still appears in the text.
  if ((limit_in > 0 && in > limit_in) || (limit_out > 0 && out > limit_out)) {
    it->second.warned = true;
    return fmt::format(
        "warning: over soft task token budget ({} in / {} out of limit {} in / {} out), "
        "continuing",
        in, out, limit_in, limit_out);
  }
  return {};
}

}  // namespace quorel::agent
