#pragma once
// Clock: the injectable source of time. Code with ticks, windows and backoffs
// takes a Clock& so tests drive it with FakeClock (testing/fake_clock.h)
// instead of sleeping. Thread-safe.

#include <chrono>

#include "internal/base/context.h"

namespace quorel::base {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time (for records and calendars).
  virtual WallTime Now() = 0;
  // Monotonic time (for intervals and deadlines).
  virtual SteadyTime Steady() = 0;
  // Waits `d`; returns the context's error when it ends first.
  virtual Result<> Sleep(const Context& ctx, Duration d) = 0;
};

// The process's real clock.
class SystemClock final : public Clock {
 public:
  static SystemClock& Get();
  WallTime Now() override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() override { return std::chrono::steady_clock::now(); }
  Result<> Sleep(const Context& ctx, Duration d) override { return ctx.Sleep(d); }
};

}  // namespace quorel::base
