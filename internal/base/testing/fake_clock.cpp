/*
 * Keeps a wall and a steady time under one mutex and moves both together in Advance. Sleep fixes
 * its wake time and counts itself in under the same lock, so a test that calls AwaitSleepers
 * before Advance knows the advance counts towards that sleep.
 */
#include "internal/base/testing/fake_clock.h"

namespace quorel::base::testing {

FakeClock::FakeClock() : FakeClock(WallTime(std::chrono::seconds(1767323045))) {}

FakeClock::FakeClock(WallTime start) : wall_(start), steady_(std::chrono::hours(1000)) {}

WallTime FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wall_;
}

SteadyTime FakeClock::Steady() {
  std::lock_guard lock(mu_);
  return steady_;
}

Result<> FakeClock::Sleep(const Context& ctx, Duration d) {
  std::unique_lock lock(mu_);
  SteadyTime wake = steady_ + d;
  ++sleepers_;
  // One condition variable serves sleepers and AwaitSleepers alike, hence notify_all.
  cv_.notify_all();
  bool woke = ctx.Wait(cv_, lock, [&] { return steady_ >= wake; });
  --sleepers_;
  cv_.notify_all();
  if (!woke) return ctx.Err();
  return Ok();
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  steady_ += d;
  cv_.notify_all();
}

void FakeClock::AwaitSleepers(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return sleepers_ >= n; });
}

int FakeClock::Sleepers() {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace quorel::base::testing
