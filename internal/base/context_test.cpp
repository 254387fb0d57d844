/*
 * Checks how the end of a context spreads through a tree, down to children but not up to the
 * parent, and how it wakes condition variable waits, sleeps and poll(). Time is real here:
 * deadlines of 20 to 50 ms are waited out, while one-hour ones are not expected to pass during a
 * test.
 */
#include "internal/base/context.h"

#include <poll.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/pending_deadlines.h"

namespace quorel::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context ctx = Context::Background();
  EXPECT_FALSE(ctx.Done());
  EXPECT_TRUE(ctx.Err().has_value());
  EXPECT_FALSE(ctx.Deadline().has_value());
}

TEST(ContextTest, CancelReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);

  cancel_child();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  ASSERT_TRUE(grandchild.Done());
  // The one-hour timeout plays no part: the link to the parent stops this node with the child's
  // reason, so Err gives kCancelled.
  EXPECT_TRUE(grandchild.Err().error().Is(kCancelled));
  EXPECT_EQ(grandchild.Err().error().What(), "context canceled");
  cancel_parent();
  cancel_grandchild();
}

TEST(ContextTest, DeadlineTellsDeadlineExceededAndWakesWaiters) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 50ms);
  ScopedCancel guard(cancel);
  auto [child, cancel_child] = WithCancel(ctx);
  ScopedCancel child_guard(cancel_child);

  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // A child without its own deadline is woken through the parent's timer.
  EXPECT_FALSE(child.Wait(cv, lock, [] { return false; }));
  // The child also inherits the deadline itself, so its wait may time out before the timer thread
  // stops it; Err gives kDeadlineExceeded either way.
  EXPECT_TRUE(child.Err().error().Is(kDeadlineExceeded));
  EXPECT_EQ(ctx.Err().error().What(), "context deadline exceeded");
  EXPECT_EQ(*ctx.Remaining(), Duration::zero());
}

TEST(ContextTest, ContextsThatEndBeforeTheirDeadlineAreNotHeldByTheTimer) {
  // A long-running program makes contexts with long deadlines by the
  // thousand (one per request and tool call); ended, they must go.
  const size_t before = PendingDeadlines();
  // Cancelled or not, each context's state is freed at the end of its iteration, leaving an
  // expired weak reference in the timer's queue. Scheduling sweeps these out once the queue
  // reaches 256 entries or twice what the last sweep kept, whichever is larger.
  for (int i = 0; i < 20000; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::hours(1));
    if (i % 2 == 0) cancel();
  }
  EXPECT_LE(PendingDeadlines(), before + 1024);
  // Live ones are all kept, and still fire.
  std::vector<std::pair<Context, CancelFunc>> live;
  for (int i = 0; i < 2000; ++i) {
    live.push_back(WithTimeout(Context::Background(), std::chrono::hours(1)));
  }
  EXPECT_GE(PendingDeadlines(), 2000u);
  auto [soon, cancel_soon] = WithTimeout(Context::Background(), 20ms);
  ScopedCancel end(cancel_soon);
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  EXPECT_FALSE(soon.Wait(cv, lock, [] { return false; }));
  EXPECT_TRUE(soon.Err().error().Is(kDeadlineExceeded));
}

TEST(ContextTest, ChildDeadlineNeverOutlivesParent) {
  auto [parent, cancel_parent] = WithTimeout(Context::Background(), 1s);
  auto [child, cancel_child] = WithTimeout(parent, 1h);
  // A node keeps the earlier of its own and its parent's deadline: 1 s beats 1 h, so both hold the
  // same time point.
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  cancel_child();
  cancel_parent();
}

inline const ContextKey<std::string> kNameKey;
inline const ContextKey<int> kCountKey;

TEST(ContextTest, ValuesAreFoundThroughTheChainAndShadowed) {
  Context ctx = WithValue(Context::Background(), kNameKey, std::string("outer"));
  auto [cancellable, cancel] = WithCancel(ctx);
  Context inner = WithValue(cancellable, kNameKey, std::string("inner"));

  ASSERT_NE(inner.Value(kNameKey), nullptr);
  // Lookup walks towards the root and stops at the first match, so the nearer value hides "outer"
  // without changing it.
  EXPECT_EQ(*inner.Value(kNameKey), "inner");
  EXPECT_EQ(*cancellable.Value(kNameKey), "outer");
  EXPECT_EQ(inner.Value(kCountKey), nullptr);
  // A value node shares its parent's cancellation.
  cancel();
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(inner.Err().error().Is(kCancelled));
}

TEST(ContextTest, SleepWakesOnCancel) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  Result<> slept = ctx.Sleep(1h);
  canceller.join();
  ASSERT_FALSE(slept.has_value());
  EXPECT_TRUE(slept.error().Is(kCancelled));
}

TEST(ContextTest, ContextFdBecomesReadableWhenCancelled) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ContextFd fd(ctx);
  pollfd p{fd.fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);
  std::thread canceller([&cancel] { cancel(); });
  // The eventfd stays readable because nobody reads it, so cancel() may run before or during this
  // poll; 10 s is only an upper bound.
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  canceller.join();
}

}  // namespace
}  // namespace quorel::base
