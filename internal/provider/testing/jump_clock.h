#pragma once
// JumpClock: time that jumps ahead by whatever is slept, so pacing and retry
// waits pass at once in tests of the clients. Thread-safe.

#include <mutex>

#include "internal/base/clock.h"

namespace quorel::provider::testing {

class JumpClock final : public base::Clock {
 public:
  base::WallTime Now() override;
  base::SteadyTime Steady() override;
  // Returns at once (the context's error when it has ended), the clock
  // moved ahead by `d`.
  base::Result<> Sleep(const base::Context& ctx, base::Duration d) override;

 private:
  std::mutex mu_;
  base::Duration offset_{};
};

}  // namespace quorel::provider::testing
