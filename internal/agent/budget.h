#pragma once
// Budget: a US-dollar spending limit, either per local calendar day (spending
// starts again after local midnight) or cumulative. CallCost prices one model
// call. Thread-safe.

#include <cstdint>
#include <mutex>
#include <string>

#include "internal/base/clock.h"
#include "internal/provider/model_info.h"

namespace quorel::agent {

// Dollars of one call: misses at the input price, cache hits (clamped to the
// input) at a thirtieth of it, output at the output price; prices per million.
double CallCost(const provider::Price& price, int64_t input, int64_t output, int64_t hit);

struct BudgetState {
  double spent = 0;
  double limit = 0;
  bool over = false;
};

class Budget {
 public:
  // A limit <= 0 means no limit. `seed_usd` is what the current period has
  // already spent (today's recorded usage, or all recorded usage for a
  // cumulative budget). `clock` is borrowed.
  Budget(base::Clock& clock, double limit_usd, bool cumulative, double seed_usd = 0);

  // Adds `cost` (nothing when there is no limit); over when spent > limit.
  BudgetState Add(double cost);
  BudgetState Check();
  // True exactly once per period, when spending reaches 80 % of the limit.
  bool Warned80();
  bool cumulative() const { return cumulative_; }

 private:
  void Rollover();  // under mu_

  base::Clock& clock_;
  const double limit_;
  const bool cumulative_;
  std::mutex mu_;
  std::string day_;
  double spent_ = 0;
  bool warned80_ = false;
};

// The local calendar date of `t` as YYYY-MM-DD.
std::string LocalDay(base::WallTime t);
// The start (local midnight) of the local day of `t`.
base::WallTime LocalMidnight(base::WallTime t);

}  // namespace quorel::agent
