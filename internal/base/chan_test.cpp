/*
 * Drives the channel from real threads: ordered delivery, draining after close, and a blocked call
 * ended by cancellation, deadline or close. Tests that need a blocked peer sleep 20 ms before
 * ending its wait. Threads are joined before their results are read, since those variables have no
 * lock.
 */
#include "internal/base/chan.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::base {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, DeliversInOrderAcrossThreadsThenReportsClosed) {
  Chan<int> ch(4);
  Context ctx = Context::Background();
  // With 1000 items and 4 slots, the producer waits whenever the queue is full. Close follows the
  // last send, so the reader still receives what is queued before it sees kClosed.
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(ch.Send(ctx, i).has_value());
    ch.Close();
  });
  std::vector<int> got;
  for (;;) {
    Result<int> v = ch.Recv(ctx);
    if (!v) {
      EXPECT_TRUE(v.error().Is(kClosed));
      break;
    }
    got.push_back(*v);
  }
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[i], i);
}

TEST(ChanTest, ClosedChannelDrainsBeforeReportingClosed) {
  Chan<std::string> ch(2);
  Context ctx = Context::Background();
  ASSERT_TRUE(ch.Send(ctx, "a").has_value());
  ch.Close();
  EXPECT_TRUE(ch.Send(ctx, "b").error().Is(kClosed));
  EXPECT_EQ(*ch.Recv(ctx), "a");
  EXPECT_TRUE(ch.Recv(ctx).error().Is(kClosed));
}

TEST(ChanTest, CancelWakesBlockedReceiveAndSend) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(ch.TrySend(1));
  Result<> sent = Ok();
  // The thread gets its own Context, but copies share one state, so cancel() below still reaches
  // it.
  std::thread sender([&, ctx = ctx] { sent = ch.Send(ctx, 2); });  // blocks: full
  Chan<int> empty(1);
  Result<int> received = 0;
  std::thread receiver([&, ctx = ctx] { received = empty.Recv(ctx); });  // blocks: empty
  std::this_thread::sleep_for(20ms);
  cancel();
  sender.join();
  receiver.join();
  EXPECT_TRUE(sent.error().Is(kCancelled));
  EXPECT_TRUE(received.error().Is(kCancelled));
  // The cancelled send queued nothing: the one item left is the 1 from TrySend.
  EXPECT_EQ(ch.Size(), 1u);
}

TEST(ChanTest, DeadlineEndsAWaitWithDeadlineExceeded) {
  Chan<int> ch(1);
  auto [ctx, cancel] = WithTimeout(Context::Background(), 30ms);
  ScopedCancel guard(cancel);
  Result<int> v = ch.Recv(ctx);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().Is(kDeadlineExceeded));
}

TEST(ChanTest, CloseWakesBlockedSender) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  Result<> sent = Ok();
  std::thread sender([&] { sent = ch.Send(Context::Background(), 2); });
  std::this_thread::sleep_for(20ms);
  ch.Close();
  sender.join();
  EXPECT_TRUE(sent.error().Is(kClosed));
}

}  // namespace
}  // namespace quorel::base
