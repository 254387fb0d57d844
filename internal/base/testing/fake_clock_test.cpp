/*
 * Tests FakeClock by parking a thread in Sleep, waiting for it with AwaitSleepers, and then either
 * advancing the time or cancelling the context.
 */
#include "internal/base/testing/fake_clock.h"

#include <thread>

#include <gtest/gtest.h>

namespace quorel::base::testing {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, SleepersWakeOnlyWhenTimeReachesThem) {
  FakeClock clock;
  WallTime start = clock.Now();
  std::atomic<int> woke{0};
  std::thread sleeper([&] {
    ASSERT_TRUE(clock.Sleep(Context::Background(), 500ms).has_value());
    woke = 1;
  });
  clock.AwaitSleepers(1);
  // After 499ms of the 500ms the sleeper must still be counted and `woke` still 0; the next 1ms
  // reaches its wake-up time exactly.
  clock.Advance(499ms);
  EXPECT_EQ(woke.load(), 0);
  EXPECT_EQ(clock.Sleepers(), 1);
  clock.Advance(1ms);
  sleeper.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_EQ(clock.Now() - start, 500ms);
}

TEST(FakeClockTest, CancelWakesASleeper) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<> slept = Ok();
  std::thread sleeper([&, ctx = ctx] { slept = clock.Sleep(ctx, 1h); });
  clock.AwaitSleepers(1);
  cancel();
  sleeper.join();
  EXPECT_TRUE(slept.error().Is(kCancelled));
}

}  // namespace
}  // namespace quorel::base::testing
