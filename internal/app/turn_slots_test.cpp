/*
 * Checks that a held slot blocks its own session but no other, and that a wait for it ends with
 * its context.
 */
#include "internal/app/turn_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quorel::app {
namespace {

using namespace std::chrono_literals;

TEST(TurnSlotsConcurrencyTest, ASecondHolderWaitsForTheFirst) {
  TurnSlots slots;
  std::atomic<bool> second_in{false};
  auto first = slots.Acquire(base::Context::Background(), "s");
  ASSERT_TRUE(first.has_value());
  std::thread waiter([&] {
    auto second = slots.Acquire(base::Context::Background(), "s");
    second_in = second.has_value();
  });
  // Another session is not held up.
  EXPECT_TRUE(slots.Acquire(base::Context::Background(), "other").has_value());
  // Gives the waiter time to reach its wait; a slot wrongly shared would most likely set second_in
  // within these 50 ms.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(second_in.load());
  { auto release = std::move(*first); }
  // The block above moved the hold out of first and freed the slot at its end; joining before that
  // would never return.
  waiter.join();
  EXPECT_TRUE(second_in.load());
}

TEST(TurnSlotsTest, WaitEndsWithItsContext) {
  TurnSlots slots;
  auto held = slots.Acquire(base::Context::Background(), "s");
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  base::ScopedCancel release(cancel);
  // held lives to the end of the test, so only the 20 ms deadline can end this wait.
  auto waited = slots.Acquire(ctx, "s");
  ASSERT_FALSE(waited.has_value());
  EXPECT_TRUE(waited.error().Is(base::kDeadlineExceeded));
}

}  // namespace
}  // namespace quorel::app
