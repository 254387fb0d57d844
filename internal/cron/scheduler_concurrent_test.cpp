// The scheduler's threads: the loop, job runs, Stop and Close, and many
// callers at once. Also run under ThreadSanitizer.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/testing/fake_runner.h"
#include "internal/cron/testing/scheduler_fixture.h"
#include "internal/cron/zone.h"

namespace quorel::cron {
namespace {

using testing::At;

class SchedulerConcurrentTest : public testing::SchedulerFixture {};

// The clock starts at 03:04:05. A loop sleeps after its first pass, so one sleeper with no run
// shows that the pass found nothing due, and that the second Start added no thread.
TEST_F(SchedulerConcurrentTest, LoopTicksAtOnceAndThenEveryInterval) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("a", "5 3 * * *", true).has_value());  // due at 03:05
  scheduler->Start(base::Context::Background());
  scheduler->Start(base::Context::Background());  // already started: no second loop
  clock_.AwaitSleepers(1);
  EXPECT_EQ(runner_.Started(), 0);
  EXPECT_EQ(clock_.Sleepers(), 1);

  clock_.Advance(std::chrono::seconds(30));  // 03:04:35: not due
  // Waits until the loop sleeps again, so that the next advance meets a sleeping loop.
  clock_.AwaitSleepers(1);
  clock_.Advance(std::chrono::seconds(30));  // 03:05:05: due
  runner_.AwaitStarted(1);
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());
  EXPECT_EQ(scheduler->Get("1").value().runs, 1);
  scheduler->Close();
  EXPECT_EQ(runner_.Started(), 1);
}

// Job 1 has no next run in the file and is due at once. Job 2 is switched off, so the loop leaves
// it for RunNow.
TEST_F(SchedulerConcurrentTest, StopEndsTheLoopsRunButNotARunStartedByHand) {
  dir_.Write(".quorel/cron.json",
             R"({"jobs":[{"id":"1","prompt":"a","schedule":"* * * * *","enabled":true},
                         {"id":"2","prompt":"b","schedule":"0 9 * * *","enabled":false}]})");
  auto scheduler = Make();
  runner_.Hold();
  scheduler->Start(base::Context::Background());
  runner_.AwaitStarted(1);  // job 1 was due at once
  scheduler->Stop();
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());
  const Job stopped = scheduler->Get("1").value();
  EXPECT_EQ(stopped.last_status, "error");
  // A canceled run is recorded like any failed one, with the context's error as its text.
  EXPECT_EQ(stopped.last_error, "context canceled");

  ASSERT_TRUE(scheduler->RunNow("2").has_value());
  runner_.AwaitStarted(2);
  // The run of job 2 hangs on life_ instead of a loop's context, so this Stop does not reach it
  // and it succeeds once released.
  scheduler->Stop();
  runner_.Release();
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());
  EXPECT_EQ(scheduler->Get("2").value().last_status, "ok");
}

TEST_F(SchedulerConcurrentTest, CloseEndsARunAndRefusesNewOnes) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("a", "0 9 * * *", true).has_value());
  runner_.Hold();
  ASSERT_TRUE(scheduler->RunNow("1").has_value());
  runner_.AwaitStarted(1);
  scheduler->Close();  // returns once the run has ended
  // Needs no WaitIdle: Close has joined the job thread, so the outcome is already recorded.
  EXPECT_FALSE(scheduler->Status().running);
  EXPECT_EQ(scheduler->Get("1").value().last_error, "context canceled");
  base::Result<> after = scheduler->RunNow("1");
  ASSERT_FALSE(after.has_value());
  EXPECT_TRUE(after.error().Is(base::kClosed));
  scheduler->Close();
}

// Four callers mix runs, passes, edits, listings and clock changes while the loop works. The
// runner counts how many calls overlap, and the totals are compared with the records.
TEST_F(SchedulerConcurrentTest, ManyCallersNeverRunTwoJobsAtOnce) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<int> runs{0};
  auto scheduler = Make();
  scheduler->SetRunner([&](const base::Context&, const Job& job) {
    const int now = ++in_flight;
    int seen = most.load();
    // A failed exchange reloads `seen`, so the loop ends once the value is stored or another
    // thread has stored one at least as large.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --in_flight;
    ++runs;
    return RunOutcome{.output = job.prompt, .error = std::nullopt};
  });
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(scheduler->Add("job " + std::to_string(i), "* * * * *", true).has_value());
  }
  scheduler->Start(base::Context::Background());

  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        // Ids repeat every 4 steps and operations every 5, so within 20 steps each caller pairs
        // every job with every operation. For t = 1 and i = 3 that is job "1" and a clock advance.
        const std::string id = std::to_string(1 + (i + t) % 4);
        switch ((i + t) % 5) {
          case 0:
            (void)scheduler->RunNow(id);
            break;
          case 1:
            scheduler->Tick();
            break;
          case 2:
            (void)scheduler->Update(id, "", "edited " + id, true, std::nullopt);
            break;
          case 3:
            (void)scheduler->List();
            (void)scheduler->Status();
            break;
          default:
            clock_.Advance(std::chrono::minutes(1));
            break;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());
  // The loop may still start runs after the wait above; closing first makes the counters final
  // before they are compared.
  scheduler->Close();

  EXPECT_EQ(most.load(), 1);
  EXPECT_GT(runs.load(), 0);
  int64_t recorded = 0;
  for (const Job& job : scheduler->List()) recorded += job.runs;
  // Holds only if no edit overwrote a run's record: the sum of the saved counts has to match the
  // runner's own count, as do the history lines.
  EXPECT_EQ(recorded, runs.load());
  const std::string history = dir_.Read(".quorel/cron-history.jsonl");
  EXPECT_EQ(static_cast<int>(std::count(history.begin(), history.end(), '\n')), runs.load());
}

}  // namespace
}  // namespace quorel::cron
