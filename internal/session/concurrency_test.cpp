/*
 * Stress tests of the session store under concurrent use. The first calls one store directly from
 * writer, reader and deleter threads, counts failed calls in an atomic and compares the final
 * totals with the work done. The second sends saves and a deletion of the same session through the
 * write-behind queue, then looks whether the session came back.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/persist/queue.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/session/testing/store_test_util.h"

namespace quorel::session {
namespace {

using testing::Msg;
using testing::Query;

using SessionStoreConcurrencyTest = testing::StoreTest;

// Writers, readers, usage records and deletions on many threads at once: no
// call fails, and every session ends with all of its messages and usage.
TEST_F(SessionStoreConcurrencyTest, ParallelCallsAgree) {
  // With 8 writers of 25 saves, each writer's session should end with 25 messages, and the usage
  // totals with 8 * 25 = 200 calls.
  constexpr int kWriters = 8;
  constexpr int kSaves = 25;
  std::atomic<int> failures = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      // Each writer has a session id of its own, so the final message count depends on its saves
      // alone.
      Session s{.id = "s" + std::to_string(w), .mode = "auto"};
      for (int i = 0; i < kSaves; ++i) {
        s.messages.push_back(Msg(i % 2 == 0 ? "user" : "assistant", std::to_string(i)));
        // Each save carries the whole history so far, so the last one leaves all 25 messages.
        if (!store_->SaveSession(ctx_, s)) ++failures;
        if (!store_->AddUsage(ctx_, {.session_id = s.id,
                                     .ts = clock_.Now(),
                                     .model = "m",
                                     .input_tokens = 1,
                                     .output_tokens = 1,
                                     .source = "fact"})) {
          ++failures;
        }
      }
    });
  }
  std::thread reader([&] {
    while (!stop) {
      if (!store_->ListSessions(ctx_)) ++failures;
      if (!store_->MessageAggregates(ctx_)) ++failures;
      (void)store_->CumulativeSpend(ctx_, [](std::string_view) { return std::pair(1.0, 1.0); });
    }
  });
  std::thread deleter([&] {
    MustSave({.id = "victim"});
    while (!stop) {
      // Each pass ends with a restore, so the victim is present again whenever the loop stops.
      if (!store_->DeleteSession(ctx_, "victim")) ++failures;
      if (!store_->RestoreSession(ctx_, "victim")) ++failures;
    }
  });
  // The writers set the length of the run; the reader and the deleter loop until stop, which is
  // set once the last writer is done.
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();
  deleter.join();
  EXPECT_EQ(failures.load(), 0);
  auto list = store_->ListSessions(ctx_);
  ASSERT_TRUE(list.has_value());
  // The 8 writers' sessions and the restored victim make 9.
  EXPECT_EQ(list->size(), kWriters + 1u);
  for (const auto& summary : *list) {
    if (summary.id == "victim") continue;
    EXPECT_EQ(summary.message_count, kSaves) << summary.id;
  }
  EXPECT_EQ(Query(DbPath(), "SELECT SUM(calls) FROM usage_session"),
            std::to_string(kWriters * kSaves));
}

// A turn still saving through the write-behind queue while the user deletes
// its session never brings the session back, whether the deletion is undoable
// or immediate.
TEST_F(SessionStoreConcurrencyTest, LateSavesNeverReviveADeletedSession) {
  constexpr int kTrials = 40;
  auto queue = persist::Queue::New(clock_, {.flush_interval = std::chrono::milliseconds(1)});
  ASSERT_TRUE(queue.has_value());
  int resurrections = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    // Even trials have no undo window, so the deletion is immediate; odd ones leave 30 seconds, so
    // it stays undoable.
    store_->SetUndoWindow(trial % 2 == 0 ? base::Duration::zero() : std::chrono::seconds(30));
    const std::string id = "turn-" + std::to_string(trial);
    MustSave({.id = id, .messages = {Msg("user", "go")}});
    std::atomic<bool> deleted = false;
    std::thread turn([&] {
      // Each queued save captures a copy, since the work may run after this thread has ended.
      const Session s{
          .id = id, .messages = {Msg("user", "go"), Msg("assistant", "late")}, .mode = "auto"};
      // Keeps saving for a while after the deletion has finished.
      for (int step = 0; step < 150; ++step) {
        (*queue)->Enqueue({.key = id, .apply = [this, s] { return store_->SaveSession(ctx_, s); }});
        if (deleted && step % 8 == 0) std::this_thread::yield();
      }
    });
    // Moves the deletion to different points of the burst: 0, 50, 100, 150 or 200 microseconds.
    // Five delays and two undo modes share no factor, so 40 trials meet each of the 10 pairs 4
    // times.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (trial % 5)));
    (*queue)->Enqueue({.key = id,
                       .apply = [this, id] { return store_->DeleteSession(ctx_, id); },
                       .tombstone = true});
    ASSERT_TRUE((*queue)->Barrier(ctx_).has_value());
    deleted = true;
    turn.join();
    // Called after the join, when no more saves can be enqueued; otherwise one could still arrive
    // after the lookup below.
    ASSERT_TRUE((*queue)->Barrier(ctx_).has_value());
    if (store_->GetSessionStrict(ctx_, id).has_value()) ++resurrections;
  }
  (*queue)->Close();
  EXPECT_EQ(resurrections, 0);
}

}  // namespace
}  // namespace quorel::session
