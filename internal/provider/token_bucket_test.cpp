/*
 * Checks the pacing of TokenBucket on a fake clock, so no test waits for real time to refill it.
 * Tests that expect a wait run it on another thread, use AwaitSleepers to be sure that thread is
 * asleep, and only then advance the clock or cancel.
 */
#include "internal/provider/token_bucket.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"

namespace quorel::provider {
namespace {

using namespace std::chrono_literals;
using base::testing::FakeClock;

// At 5 tokens per second one token takes 1/5 s = 200 ms, so the eleventh call is still held at 199
// ms and passes at 200 ms.
TEST(TokenBucketTest, TenPassAtOnceAndTheEleventhAfterTwoHundredMilliseconds) {
  FakeClock clock;
  TokenBucket bucket(5, 10, clock);
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.Wait(ctx));
  EXPECT_EQ(clock.Sleepers(), 0);

  std::atomic<bool> passed{false};
  std::thread eleventh([&] {
    EXPECT_TRUE(bucket.Wait(ctx));
    passed = true;
  });
  clock.AwaitSleepers(1);
  clock.Advance(199ms);
  clock.AwaitSleepers(1);
  EXPECT_FALSE(passed.load());
  clock.Advance(1ms);
  eleventh.join();
  EXPECT_TRUE(passed.load());
}

TEST(TokenBucketTest, RefillsAtTheRateButNotBeyondTheBurst) {
  FakeClock clock;
  TokenBucket bucket(5, 10, clock);
  const base::Context ctx = base::Context::Background();
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.Wait(ctx));
  // An hour at 5 per second is 3600 * 5 = 18000 tokens; the cap leaves 10, so the eleventh call
  // below has to wait again.
  clock.Advance(1h);  // would be 18000 tokens without the cap
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bucket.Wait(ctx));
  EXPECT_EQ(clock.Sleepers(), 0);

  std::thread more([&] { EXPECT_TRUE(bucket.Wait(ctx)); });
  clock.AwaitSleepers(1);
  clock.Advance(200ms);
  more.join();
}

TEST(TokenBucketTest, WaitersShareTheRefill) {
  FakeClock clock;
  TokenBucket bucket(5, 1, clock);
  const base::Context ctx = base::Context::Background();
  ASSERT_TRUE(bucket.Wait(ctx));
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_TRUE(bucket.Wait(ctx));
      ++passed;
    });
  }
  // Each 200 ms lets exactly one more through.
  for (int want = 1; want <= 3; ++want) {
    // Expects 3, 2, then 1 sleepers, as those that found no token go back to sleep. Advancing
    // earlier could catch a thread that has worked out its wait but not begun it, and it would
    // then sleep past the refill.
    clock.AwaitSleepers(3 - want + 1);
    clock.Advance(200ms);
    while (passed.load() < want) std::this_thread::yield();
    EXPECT_EQ(passed.load(), want);
  }
  for (std::thread& t : threads) t.join();
}

TEST(TokenBucketTest, CancelWhileWaitingReturnsTheContextError) {
  FakeClock clock;
  TokenBucket bucket(5, 1, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Empties the bucket, so the waiter has to sleep.
  ASSERT_TRUE(bucket.Wait(ctx));
  std::thread waiter([&, ctx = ctx] {
    auto waited = bucket.Wait(ctx);
    ASSERT_FALSE(waited);
    EXPECT_TRUE(waited.error().Is(base::kCancelled));
  });
  clock.AwaitSleepers(1);
  cancel();
  waiter.join();
}

TEST(TokenBucketTest, EndedContextTakesNoToken) {
  FakeClock clock;
  TokenBucket bucket(5, 1, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  EXPECT_FALSE(bucket.Wait(ctx));
  // The clock never moves and the burst is 1, so this call finds a token only because the
  // cancelled one took none.
  EXPECT_TRUE(bucket.Wait(base::Context::Background()));
}

}  // namespace
}  // namespace quorel::provider
