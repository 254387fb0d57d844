#include "desktop/bridge/heap_return.h"

#include <gtest/gtest.h>

namespace quorel::desktop {
namespace {

using std::chrono::milliseconds;
constexpr size_t kMB = size_t{1} << 20;

// The policy over a made-up process: its size is set by hand, and giving
// memory back brings it down to `after_give_back`.
struct Process {
  size_t resident = 100 * kMB;
  size_t after_give_back = 100 * kMB;
  int given_back = 0;
  HeapReturn heap{HeapReturn::Memory{
      .resident = [this] { return resident; },
      .give_back =
          [this] {
            ++given_back;
            resident = after_give_back;
          }}};
};

// Memory goes back once calls pause after a large one, not between calls in
// a row, not after calls that left the process about its size, and not
// again before another call.
TEST(HeapReturnTest, APauseAfterLargeCallsGivesMemoryBackAndCallsInARowDoNot) {
  Process p;
  const auto t0 = HeapReturn::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_EQ(p.heap.Due(), HeapReturn::Clock::time_point::max());  // nothing to look at

  // Large calls in a row, each well within the pause after the one before.
  for (int i = 0; i < 5; ++i) {
    p.resident += 30 * kMB;
    p.heap.CallEnded(t0 + milliseconds(600 * i));
    EXPECT_EQ(p.heap.Due(), t0 + milliseconds(600 * i) + HeapReturn::kPause);
    EXPECT_FALSE(p.heap.Check(t0 + milliseconds(600 * i + 500)));
  }
  EXPECT_EQ(p.given_back, 0);
  // A timer that was set for an earlier call fires while the calls go on.
  EXPECT_FALSE(p.heap.Check(t0 + milliseconds(2400 + 999)));
  EXPECT_EQ(p.given_back, 0);

  // The pause: memory goes back once.
  EXPECT_TRUE(p.heap.Check(t0 + milliseconds(2400) + HeapReturn::kPause));
  EXPECT_EQ(p.given_back, 1);
  EXPECT_EQ(p.heap.Due(), HeapReturn::Clock::time_point::max());
  EXPECT_FALSE(p.heap.Check(t0 + std::chrono::seconds(30)));
  EXPECT_EQ(p.given_back, 1);

  // A small call afterwards leaves the process within the slack: nothing to do.
  p.resident += HeapReturn::kSlack;
  p.heap.CallEnded(t0 + std::chrono::seconds(40));
  EXPECT_FALSE(p.heap.Check(t0 + std::chrono::seconds(42)));
  EXPECT_EQ(p.given_back, 1);

  // A large one: back again after its pause.
  p.resident += 50 * kMB;
  p.heap.CallEnded(t0 + std::chrono::seconds(50));
  EXPECT_TRUE(p.heap.Check(t0 + std::chrono::seconds(52)));
  EXPECT_EQ(p.given_back, 2);
}

// A call that runs longer than the pause (a large body coming in slowly, a
// long preview) is not given memory back under it: what it freed early on
// stays for what it does next, and the pause counts from its end.
TEST(HeapReturnTest, NothingGoesBackWhileACallRuns) {
  Process p;
  const auto t0 = HeapReturn::Clock::time_point{} + std::chrono::hours(1);
  p.resident += 30 * kMB;
  p.heap.CallEnded(t0);
  p.heap.CallStarted();  // the next call begins at once and runs for 3 s
  EXPECT_EQ(p.heap.Due(), HeapReturn::Clock::time_point::max());
  EXPECT_FALSE(p.heap.Check(t0 + std::chrono::seconds(2)));
  EXPECT_EQ(p.given_back, 0);

  p.heap.CallEnded(t0 + std::chrono::seconds(3));
  EXPECT_EQ(p.heap.Due(), t0 + std::chrono::seconds(3) + HeapReturn::kPause);
  EXPECT_FALSE(p.heap.Check(t0 + std::chrono::milliseconds(3500)));
  EXPECT_TRUE(p.heap.Check(t0 + std::chrono::seconds(3) + HeapReturn::kPause));
  EXPECT_EQ(p.given_back, 1);

  // Two calls at once: memory waits for the second to end.
  p.resident += 30 * kMB;
  p.heap.CallStarted();
  p.heap.CallStarted();
  p.heap.CallEnded(t0 + std::chrono::seconds(10));
  EXPECT_FALSE(p.heap.Check(t0 + std::chrono::seconds(12)));
  p.heap.CallEnded(t0 + std::chrono::seconds(13));
  EXPECT_TRUE(p.heap.Check(t0 + std::chrono::seconds(14)));
  EXPECT_EQ(p.given_back, 2);
}

}  // namespace
}  // namespace quorel::desktop
