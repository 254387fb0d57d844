/*
 * Checks that both queues hand out each entry once and keep sessions apart, that returned texts go
 * ahead of newer ones, and that no push is lost when several threads use a queue together.
 */
#include "internal/app/steer_queues.h"

#include <gtest/gtest.h>

#include <thread>

namespace quorel::app {
namespace {

TEST(SteerQueueTest, DrainTakesTextsInOrderOnce) {
  SteerQueue q;
  q.Push("s1", " first ");
  q.Push("s2", "other");
  q.Push("s1", "second");
  // The spaces around the first text survive, and the text of s2 is not mixed in.
  EXPECT_EQ(q.Drain("s1"), (std::vector<std::string>{" first ", "second"}));
  EXPECT_TRUE(q.Drain("s1").empty());
  EXPECT_TRUE(q.Drain("").empty());
  EXPECT_EQ(q.Drain("s2").size(), 1u);
}

TEST(SteerQueueTest, ReturnedTextsGoBackInFrontOfNewerOnes) {
  SteerQueue q;
  q.Push("s1", "a");
  q.Push("s1", "b");
  std::vector<std::string> taken = q.Drain("s1");
  q.Push("s1", "c");  // typed after the agent took the first two
  q.Return("s1", taken);
  EXPECT_EQ(q.Drain("s1"), (std::vector<std::string>{"a", "b", "c"}));
  // Neither an empty list nor an empty session id may leave anything queued.
  q.Return("s1", {});
  q.Return("", {"x"});
  EXPECT_TRUE(q.Drain("s1").empty());
  EXPECT_TRUE(q.Drain("").empty());
}

TEST(SkipQueueTest, MarksKeepTheLastReasonAndDefaultTheBlankOne) {
  SkipQueue q;
  q.Mark("s1", "call-1", "  ");
  q.Mark("s1", "call-2", "first");
  q.Mark("s1", "call-2", " not needed ");
  auto marks = q.Drain("s1");
  EXPECT_EQ(marks, (std::map<std::string, std::string>{{"call-1", "остановлен человеком"},
                                                       {"call-2", " not needed "}}));
  EXPECT_TRUE(q.Drain("s1").empty());
}

TEST(SteerQueueConcurrencyTest, PushesFromManyThreadsAreAllDrained) {
  SteerQueue q;
  std::vector<std::thread> threads;
  // Needs no lock: only the drainer writes it until join, and the main thread touches it
  // afterwards.
  size_t drained = 0;
  std::thread drainer([&] {
    for (int i = 0; i < 2000; ++i) drained += q.Drain("s").size();
  });
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) q.Push("s", "x");
    });
  }
  for (auto& t : threads) t.join();
  drainer.join();
  // Takes what was pushed after the drainer's last round; only then must the sum be 4 * 100.
  drained += q.Drain("s").size();
  EXPECT_EQ(drained, 400u);
}

}  // namespace
}  // namespace quorel::app
