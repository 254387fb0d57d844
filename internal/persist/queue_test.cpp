/*
 * Checks ordering, coalescing, flushing, refusal and shutdown of the queue from the producer's
 * side. The QueueTest cases run on a fake clock, so unless a test calls Tick, a flush can come
 * just from a full batch, a barrier or Close. Recorder makes ops that note their names when the
 * writer runs them; Gate makes an op that holds the writer, which is how a stuck writer and a full
 * queue are staged. Ops hold pointers to these helpers, so tests declare them before the queue,
 * which is then destroyed first. The stress test uses the real clock instead.
 */
#include "internal/persist/queue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"

namespace quorel::persist {
namespace {

using base::Ok;
using base::Result;
using base::testing::FakeClock;
using base::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records the names of applied ops in order and lets a test wait for them.
class Recorder {
 public:
  Op Make(std::string key, std::string name, bool tombstone = false) {
    return Op{.key = std::move(key),
              .apply = [this, name]() -> Result<> {
                std::lock_guard lock(mu_);
                applied_.push_back(name);
                cv_.notify_all();
                return Ok();
              },
              .tombstone = tombstone};
  }
  // Waits (in real time, generously) until `n` ops have been applied.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Gives the predicate's last value, so a timeout returns false and fails the caller's
    // ASSERT_TRUE instead of hanging the test.
    return cv_.wait_for(lock, 10s, [&] { return applied_.size() >= n; });
  }
  std::vector<std::string> Applied() {
    std::lock_guard lock(mu_);
    return applied_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> applied_;
};

// A gate an op can block the writer on until the test opens it.
class Gate {
 public:
  Op Blocker() {
    return Op{.apply = [this]() -> Result<> {
      std::unique_lock lock(mu_);
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      return Ok();
    }};
  }
  void AwaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return entered_; });
  }
  // Must be called before the queue goes out of scope: its destructor waits for the writer, and
  // Blocker waits without a time limit. open_ is never reset, so a later blocker passes straight
  // through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool open_ = false;
};

std::unique_ptr<Queue> MakeQueue(base::Clock& clock, QueueOptions options = {}) {
  auto q = Queue::New(clock, options);
  EXPECT_TRUE(q.has_value());
  return std::move(q).value();
}

// Lets the ticker reach its sleep, then moves time by one flush interval.
void Tick(FakeClock& clock, base::Duration interval = 500ms) {
  clock.AwaitSleepers(1);
  clock.Advance(interval);
}

TEST(QueueTest, NewRefusesNonPositiveSettings) {
  FakeClock clock;
  const QueueOptions cases[] = {
      {.flush_interval = 0ms},
      {.flush_interval = -1ms},
      {.max_batch = 0},
      {.barrier_timeout = 0ms},
  };
  for (const QueueOptions& options : cases) {
    auto q = Queue::New(clock, options);
    ASSERT_FALSE(q.has_value());
    EXPECT_TRUE(q.error().Is(base::kInvalidArgument)) << q.error().What();
  }
}

TEST(QueueTest, TickFlushesAndLaterSaveOfSameKeyWins) {
  FakeClock clock;
  Recorder rec;
  auto q = MakeQueue(clock);
  q->Enqueue(rec.Make("s1", "first"));
  // Takes over the slot of "first" and keeps its place in the order, so three enqueued ops become
  // two waiting ones: "second", then "other".
  q->Enqueue(rec.Make("s1", "second"));
  q->Enqueue(rec.Make("s2", "other"));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rec.Applied().empty()) << "nothing is written before the flush tick";
  Tick(clock);
  ASSERT_TRUE(rec.WaitFor(2));
  EXPECT_THAT(rec.Applied(), ElementsAre("second", "other"));
  q->Close();
  EXPECT_EQ(rec.Applied().size(), 2u) << "the replaced save never runs";
}

TEST(QueueTest, KeyedOpsOfABatchRunBeforeKeylessOnes) {
  FakeClock clock;
  Recorder rec;
  auto q = MakeQueue(clock);
  q->Enqueue(rec.Make("", "usage-1"));
  q->Enqueue(rec.Make("s1", "save"));
  q->Enqueue(rec.Make("", "usage-2"));
  Tick(clock);
  ASSERT_TRUE(rec.WaitFor(3));
  EXPECT_THAT(rec.Applied(), ElementsAre("save", "usage-1", "usage-2"));
}

TEST(QueueTest, FullBatchFlushesWithoutWaitingForTheTick) {
  FakeClock clock;
  Recorder rec;
  auto q = MakeQueue(clock, {.max_batch = 50});
  // 30 distinct keys (one of them twice) and 19 keyless ops: 49 waiting.
  for (int i = 0; i < 30; ++i) q->Enqueue(rec.Make("k" + std::to_string(i), "keyed"));
  // Replaces the waiting k0 op, so the count stays at 30; if it counted again, the 19 keyless ops
  // would reach 50 and flush too early.
  q->Enqueue(rec.Make("k0", "keyed"));
  for (int i = 0; i < 19; ++i) q->Enqueue(rec.Make("", "keyless"));
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(rec.Applied().empty());
  q->Enqueue(rec.Make("", "fiftieth"));
  ASSERT_TRUE(rec.WaitFor(50));
  EXPECT_EQ(rec.Applied().back(), "fiftieth");
  EXPECT_EQ(clock.Sleepers(), 1) << "the ticker never fired";
}

TEST(QueueTest, BarrierReturnsAfterEarlierOpsApplied) {
  FakeClock clock;  // never advanced: only the barrier can flush
  Recorder rec;
  auto q = MakeQueue(clock);
  q->Enqueue(rec.Make("s1", "save"));
  q->Enqueue(rec.Make("", "usage"));
  ASSERT_TRUE(q->Barrier(base::Context::Background()).has_value());
  EXPECT_THAT(rec.Applied(), ElementsAre("save", "usage"));
}

TEST(QueueTest, BarrierGivesUpWhenWriterIsStuck) {
  FakeClock clock;
  Gate gate;
  LogCapture logs;
  // A batch of 1 makes the writer run the blocker as soon as it arrives. The fake clock never
  // moves here, so the 100ms must pass in real time.
  auto q = MakeQueue(clock, {.max_batch = 1, .barrier_timeout = 100ms});
  q->Enqueue(gate.Blocker());
  gate.AwaitEntered();
  Result<> r = q->Barrier(base::Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  EXPECT_TRUE(logs.Contains(
      "[persist] WARNING: BARRIER TIMEOUT after 100ms — the queue is full or the writer is "
      "stuck; a pending write could NOT be flushed, so the following read may return STALE data"))
      << logs.Text();
  gate.Open();
}

TEST(QueueTest, BarrierHonoursItsContext) {
  FakeClock clock;
  Gate gate;
  auto q = MakeQueue(clock, {.max_batch = 1});
  q->Enqueue(gate.Blocker());
  gate.AwaitEntered();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // With the writer held, the barrier can end only through this context or its default timeout of
  // 2 seconds; the error code tells the two apart.
  cancel();
  Result<> r = q->Barrier(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(base::kCancelled));
  gate.Open();
}

TEST(QueueTest, FullQueueDropsOpsAndBarrierRetriesUntilItGetsIn) {
  FakeClock clock;
  Gate gate;
  Recorder rec;
  LogCapture logs;
  auto q = MakeQueue(clock, {.max_batch = 1});
  q->Enqueue(gate.Blocker());
  gate.AwaitEntered();
  // The blocker has already left the inbox, so all 1024 places are free for fillers. The held
  // writer takes none out, which makes the op after the loop number 1025.
  for (size_t i = 0; i < kQueueCapacity; ++i) {
    ASSERT_TRUE(q->TryEnqueue(rec.Make("", "filler")));
  }
  EXPECT_FALSE(q->TryEnqueue(rec.Make("s9", "dropped")));
  EXPECT_TRUE(logs.Contains("[persist] queue full, dropping op (key=\"s9\")"));

  // Runs on its own thread because Barrier blocks until the gate opens. Its op has no key, so its
  // refusal is logged with key="", unlike "s9" above; the gate opens only after that line proves
  // at least one refusal.
  std::thread barrier([&] { EXPECT_TRUE(q->Barrier(base::Context::Background()).has_value()); });
  // The barrier's own op is refused while the writer is stuck; it logs and retries.
  while (!logs.Contains("[persist] queue full, dropping op (key=\"\")")) {
    std::this_thread::sleep_for(1ms);
  }
  gate.Open();
  barrier.join();
  // Counts the 1024 fillers: "dropped" never got in and the blocker records nothing. The joined
  // barrier returned after they were applied, so no WaitFor is needed.
  EXPECT_EQ(rec.Applied().size(), kQueueCapacity);
}

TEST(QueueTest, CloseDrainsAndLaterOpsAreDropped) {
  FakeClock clock;
  Recorder rec;
  LogCapture logs;
  auto q = MakeQueue(clock);
  q->Enqueue(rec.Make("s1", "save"));
  q->Enqueue(rec.Make("", "usage"));
  // No tick, full batch or barrier comes first, so only the drain in Close can apply the two ops,
  // and it has finished on return.
  q->Close();
  EXPECT_THAT(rec.Applied(), ElementsAre("save", "usage"));

  EXPECT_FALSE(q->TryEnqueue(rec.Make("s1", "late")));
  EXPECT_TRUE(logs.Contains("[persist] enqueue after close, dropping op (key=\"s1\")"));
  EXPECT_TRUE(q->Barrier(base::Context::Background()).has_value());
  q->Close();
  EXPECT_EQ(rec.Applied().size(), 2u);
}

TEST(QueueTest, SaveAfterQueuedDeletionIsDropped) {
  FakeClock clock;
  Recorder rec;
  LogCapture logs;
  auto q = MakeQueue(clock);
  q->Enqueue(rec.Make("s1", "save-1"));
  // Replaces "save-1" in its slot like any later op under s1, then shields the key: "save-2" is
  // dropped, while "save-other" under s2 is unaffected.
  q->Enqueue(rec.Make("s1", "delete", /*tombstone=*/true));
  q->Enqueue(rec.Make("s1", "save-2"));
  q->Enqueue(rec.Make("s2", "save-other"));
  ASSERT_TRUE(q->Barrier(base::Context::Background()).has_value());
  EXPECT_THAT(rec.Applied(), ElementsAre("delete", "save-other"));
  EXPECT_TRUE(
      logs.Contains("[persist] dropping op (key=\"s1\"): a deletion of the same key is waiting"))
      << logs.Text();

  // Once the deletion has been written, the key takes ops again.
  q->Enqueue(rec.Make("s1", "save-3"));
  ASSERT_TRUE(q->Barrier(base::Context::Background()).has_value());
  EXPECT_EQ(rec.Applied().back(), "save-3");
}

TEST(QueueTest, FailedOpsAreLoggedAndNotRetried) {
  FakeClock clock;
  LogCapture logs;
  std::atomic<int> runs = 0;
  auto q = MakeQueue(clock);
  // The quote in the key checks escaping: k"1 has to appear in the log as k\"1.
  q->Enqueue({.key = "k\"1", .apply = [&]() -> Result<> {
                ++runs;
                return base::Fail("boom");
              }});
  q->Enqueue({.apply = [&]() -> Result<> {
    ++runs;
    return base::Fail("bang");
  }});
  q->Enqueue({.apply = [&]() -> Result<> {
    ++runs;
    // An exception must not end the writer thread; it is logged like a returned error, and the
    // barriers below still succeed.
    throw std::runtime_error("thrown");
  }});
  ASSERT_TRUE(q->Barrier(base::Context::Background()).has_value());
  // A failed op kept for another try would run again by the end of this second barrier and push
  // runs past 3.
  ASSERT_TRUE(q->Barrier(base::Context::Background()).has_value());
  EXPECT_EQ(runs, 3);
  EXPECT_TRUE(logs.Contains("[persist] op (key=\"k\\\"1\"): boom")) << logs.Text();
  EXPECT_TRUE(logs.Contains("[persist] op: bang"));
  EXPECT_TRUE(logs.Contains("[persist] op: thrown"));
}

// Many producers, barriers and a racing Close: every accepted op is applied
// exactly once, and each key ends with its latest value.
TEST(QueueStressTest, ProducersBarriersAndCloseAgree) {
  base::SystemClock& clock = base::SystemClock::Get();
  LogCapture logs;  // ops refused after Close are logged; keep them off stderr
  auto q = MakeQueue(clock, {.flush_interval = 1ms, .max_batch = 16});
  constexpr int kProducers = 8;
  constexpr int kOpsEach = 2000;
  std::atomic<int> keyless_applied = 0;
  std::atomic<int> keyless_accepted = 0;
  std::mutex last_mu;
  std::vector<int> last_value(kProducers * 4, -1);
  std::vector<int> last_accepted(kProducers * 4, -1);

  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kOpsEach; ++i) {
        if (i % 2 == 0) {
          if (q->TryEnqueue({.apply = [&]() -> Result<> {
                ++keyless_applied;
                return Ok();
              }})) {
            ++keyless_accepted;
          }
        } else {
          // Odd i gives i % 4 of 1 or 3, so a producer uses two of its four slots: p = 2, i = 7
          // lands in slot 11. Unused slots stay -1 in both vectors and compare equal.
          const int slot = p * 4 + i % 4;
          if (q->TryEnqueue(
                  {.key = "key-" + std::to_string(slot), .apply = [&, slot, i]() -> Result<> {
                     std::lock_guard lock(last_mu);
                     last_value[slot] = i;
                     return Ok();
                   }})) {
            last_accepted[slot] = i;  // only this producer writes the slot
          }
        }
        if (i % 500 == 0) (void)q->Barrier(base::Context::Background());
      }
    });
  }
  std::this_thread::sleep_for(5ms);
  std::thread closer([&] { q->Close(); });
  for (auto& t : threads) t.join();
  closer.join();
  // Valid only after both joins: the producers have stopped counting, and Close has returned with
  // every accepted op applied. Keyless ops are never replaced, so the counts match exactly.
  EXPECT_EQ(keyless_applied.load(), keyless_accepted.load());
  for (size_t slot = 0; slot < last_value.size(); ++slot) {
    // Replaced ops never run, so keyed ops cannot be counted; the last accepted i of each key is
    // what must survive.
    EXPECT_EQ(last_value[slot], last_accepted[slot]) << "slot " << slot;
  }
}

}  // namespace
}  // namespace quorel::persist
