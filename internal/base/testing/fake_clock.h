#pragma once
// FakeClock: time that moves only when a test calls Advance. Sleepers wake when
// the clock passes their wake time or their context ends. Thread-safe.

#include <condition_variable>
#include <mutex>

#include "internal/base/clock.h"

namespace quorel::base::testing {

class FakeClock final : public Clock {
 public:
  // Starts at 2026-01-02T03:04:05Z unless told otherwise.
  FakeClock();
  explicit FakeClock(WallTime start);

  WallTime Now() override;
  SteadyTime Steady() override;
  Result<> Sleep(const Context& ctx, Duration d) override;

  // Moves time forward and wakes the sleepers that are due.
  void Advance(Duration d);
  // Blocks until at least `n` threads are inside Sleep (for lock-step tests).
  void AwaitSleepers(int n);
  int Sleepers();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  WallTime wall_;
  SteadyTime steady_;
  int sleepers_ = 0;
};

}  // namespace quorel::base::testing
