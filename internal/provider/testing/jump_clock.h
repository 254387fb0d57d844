#pragma once
// JumpClock: a clock whose time jumps ahead by whatever is slept, so retries
// and backoffs run at once; it records every sleep. Thread-safe.

#include <mutex>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/testing/fake_clock.h"

namespace quorel::provider::testing {

class JumpClock final : public base::Clock {
 public:
  base::WallTime Now() override { return fake_.Now(); }
  base::SteadyTime Steady() override { return fake_.Steady(); }
  // Records `d`, fails with the context's error when it has ended, else
  // advances the time by `d`.
  base::Result<> Sleep(const base::Context& ctx, base::Duration d) override;
  std::vector<base::Duration> Sleeps() const;

 private:
  base::testing::FakeClock fake_;
  mutable std::mutex mu_;
  std::vector<base::Duration> sleeps_;
};

}  // namespace quorel::provider::testing
