/*
 * Exercises EventStream with real producer threads: delivery order, the ways a stream can end, and
 * moves between handles. Drain collects events until the channel reports closed, and
 * EndlessProducer records through atomic flags that it saw the cancel and ran to its end. The
 * flags are declared before the streams that use them, so they are still alive when a stream's
 * destructor joins its thread.
 */
#include "internal/provider/event_stream.h"

#include <atomic>
#include <stdexcept>

#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"

namespace quorel::provider {
namespace {

using namespace std::chrono_literals;

std::vector<StreamEvent> Drain(EventStream& stream) {
  std::vector<StreamEvent> got;
  for (;;) {
    base::Result<StreamEvent> e = stream.Recv(base::Context::Background());
    // The background context has no deadline and is not cancelled, so the one error expected here
    // is kClosed, the normal end.
    if (!e) {
      EXPECT_TRUE(e.error().Is(base::kClosed)) << e.error().What();
      return got;
    }
    got.push_back(std::move(*e));
  }
}

TEST(EventStreamTest, DeliversTheProducersEventsInOrderThenClosed) {
  EventStream stream = EventStream::Start(
      base::Context::Background(), [](const base::Context& ctx, StreamChan& out) {
        for (int i = 0; i < 200; ++i) {
          // A failed assertion returns from the lambda only; Start then closes the channel, so
          // Drain still ends.
          ASSERT_TRUE(out.Send(ctx, TextDelta{std::to_string(i)}));
        }
        ASSERT_TRUE(out.Send(ctx, StreamFinish{.provider = "p"}));
        out.Close();
      });
  std::vector<StreamEvent> got = Drain(stream);
  // 200 deltas and one finish. That is more than the 64 the channel holds, so order is also
  // checked across a producer that may have to wait for room. The count is asserted first because
  // the loop below indexes into the list.
  ASSERT_EQ(got.size(), 201u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(got[i], StreamEvent(TextDelta{std::to_string(i)}));
  EXPECT_EQ(got.back(), StreamEvent(StreamFinish{.provider = "p"}));
}

// A producer that never stops on its own: it ends when its context does (a
// send into a channel with room may still succeed after that).
struct EndlessProducer {
  // Both flags belong to the test and are written from the producer's thread, hence pointers to
  // atomics.
  std::atomic<bool>* ended;
  std::atomic<bool>* saw_cancel;
  void operator()(const base::Context& ctx, StreamChan& out) const {
    while (!ctx.Done() && out.Send(ctx, TextDelta{"x"})) {
    }
    saw_cancel->store(ctx.Done());
    out.Close();
    // Stored last, so a true value proves that the whole body ran, including the closing of the
    // channel.
    ended->store(true);
  }
};

TEST(EventStreamTest, DroppingTheHandleStopsAFullProducerAndJoinsIt) {
  std::atomic<bool> ended{false}, saw_cancel{false};
  {
    EventStream stream =
        EventStream::Start(base::Context::Background(), EndlessProducer{&ended, &saw_cancel});
    // Receiving one event proves that the producer is running before the handle is dropped.
    ASSERT_TRUE(stream.Recv(base::Context::Background()).has_value());
    // The producer fills the channel and waits; the handle goes away here.
  }
  // No waiting is needed here: the destructor has already joined the thread, so both flags are
  // final.
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(saw_cancel.load());
}

TEST(EventStreamTest, CancellingTheCallersContextEndsTheProducer) {
  std::atomic<bool> ended{false}, saw_cancel{false};
  // This cancel belongs to the caller's context; the stream's own context is derived from it and
  // ends with it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  EventStream stream = EventStream::Start(ctx, EndlessProducer{&ended, &saw_cancel});
  cancel();
  // Whatever was queued drains, then the channel reports closed.
  Drain(stream);
  // The producer closes the channel before it sets `ended`, so Drain can return a moment too
  // early. Close joins the thread and makes the flag final.
  stream.Close();
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(saw_cancel.load());
}

TEST(EventStreamTest, AThrowingProducerStillEndsTheStream) {
  base::testing::LogCapture log;
  EventStream stream = EventStream::Start(base::Context::Background(),
                                          [](const base::Context& ctx, StreamChan& out) {
                                            (void)out.Send(ctx, TextDelta{"a"});
                                            // Leaves the lambda without closing the channel, so
                                            // the closing falls to the wrapper in Start.
                                            throw std::runtime_error("bad state");
                                          });
  std::vector<StreamEvent> got = Drain(stream);
  // The delta, the error and the finish: with room for 64 events, both closing events fit.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1], StreamEvent(StreamError{"", "bad state"}));
  EXPECT_EQ(got[2], StreamEvent(StreamFinish{}));
  EXPECT_TRUE(log.Contains("[provider] stream producer failed: bad state"));
}

TEST(EventStreamTest, FromEventsHoldsMoreThanTheUsualRoom) {
  // 101 events against the usual room of 64; a channel of the default size would lose the last 37.
  std::vector<StreamEvent> events(100, TextDelta{"t"});
  events.push_back(StreamFinish{});
  // The list is copied into the call, so the original can still be compared below.
  EventStream stream = EventStream::FromEvents(events);
  EXPECT_EQ(Drain(stream), events);
}

TEST(EventStreamTest, EmptyAndMovedFromHandlesAreClosed) {
  EventStream empty;
  EXPECT_TRUE(empty.Recv(base::Context::Background()).error().Is(base::kClosed));
  EXPECT_FALSE(empty.TryRecv().has_value());

  EventStream a = EventStream::FromEvents({TextDelta{"a"}});
  EventStream b = std::move(a);
  // The move left `a` without a channel, which Recv reports as closed just like a default handle.
  EXPECT_TRUE(a.Recv(base::Context::Background()).error().Is(base::kClosed));  // NOLINT
  EXPECT_EQ(b.TryRecv(), std::optional<StreamEvent>(TextDelta{"a"}));
}

TEST(EventStreamTest, AssigningOverAStreamCancelsTheOldProducer) {
  std::atomic<bool> ended{false}, saw_cancel{false};
  EventStream stream =
      EventStream::Start(base::Context::Background(), EndlessProducer{&ended, &saw_cancel});
  // The move assignment closes the old stream before taking the new one, so `ended` is already set
  // when it returns.
  stream = EventStream::FromEvents({});
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(stream.Recv(base::Context::Background()).error().Is(base::kClosed));
}

TEST(EventStreamTest, ConsumerTimeoutLeavesTheStreamRunning) {
  std::atomic<bool> ended{false};
  // A context serves as the gate here: cancelling it is the signal that lets the producer go on.
  auto [release_ctx, release] = base::WithCancel(base::Context::Background());
  EventStream stream =
      EventStream::Start(base::Context::Background(),
                         [&, release_ctx = release_ctx](const base::Context& ctx, StreamChan& out) {
                           // Waits until the test releases it, then sends one event.
                           std::mutex mu;
                           std::condition_variable_any cv;
                           std::unique_lock lock(mu);
                           // The predicate is never true, so the wait can end only through the
                           // context.
                           release_ctx.Wait(cv, lock, [] { return false; });
                           (void)out.Send(ctx, TextDelta{"late"});
                           out.Close();
                           ended = true;
                         });
  auto [short_ctx, cancel_short] = base::WithTimeout(base::Context::Background(), 10ms);
  // Nothing is sent before the release, so the 10 ms deadline has to expire first.
  base::Result<StreamEvent> e = stream.Recv(short_ctx);
  ASSERT_FALSE(e.has_value());
  EXPECT_TRUE(e.error().Is(base::kDeadlineExceeded));
  release();
  // The same handle still delivers: the timeout ended one Recv and not the stream.
  EXPECT_EQ(*stream.Recv(base::Context::Background()), StreamEvent(TextDelta{"late"}));
  cancel_short();
}

}  // namespace
}  // namespace quorel::provider
