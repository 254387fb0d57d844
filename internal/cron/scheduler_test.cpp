/*
 * Checks the scheduler through its public calls, with a fake clock and a fake runner in place of
 * real time and real work. The clock starts at 2026-01-02T03:04:05Z and the tests move it with
 * Advance, so expected times can be written out in full. TickAndWait makes one pass and waits for
 * its run, after which the job record, the jobs file and the history can be read without a race.
 * Calling Make() a second time gives a new scheduler over the same files, which plays the part of
 * a restart.
 */
#include "internal/cron/scheduler.h"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/cron/testing/fake_runner.h"
#include "internal/cron/testing/scheduler_fixture.h"
#include "internal/cron/zone.h"

namespace quorel::cron {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

using testing::At;
std::string Text(base::WallTime t) { return FormatZonedRfc3339(t, UtcZone()); }

std::vector<std::string> Ids(const std::vector<Job>& jobs) {
  std::vector<std::string> ids;
  for (const Job& job : jobs) ids.push_back(job.id);
  return ids;
}

// The text has to end in a newline, as the history does, because the step to the next line relies
// on finding one. Empty text gives no lines.
std::vector<nlohmann::json> ReadLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    lines.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return lines;
}

class SchedulerTest : public testing::SchedulerFixture {
 protected:
  // One pass of the scheduler, waiting for the run it starts (if any).
  void TickAndWait(Scheduler& scheduler) {
    scheduler.Tick();
    ASSERT_TRUE(scheduler.WaitIdle(base::Context::Background()).has_value());
  }
  std::string History() const { return dir_.Read(".quorel/cron-history.jsonl"); }
};

TEST_F(SchedulerTest, AddSavesEnabledJobsWithTheirNextRun) {
  auto scheduler = Make();
  base::Result<Job> first = scheduler->Add("  send report \n", " */15 * * * * ", true);
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_EQ(first->id, "1");
  EXPECT_EQ(first->prompt, "send report");
  EXPECT_EQ(first->schedule, "*/15 * * * *");
  EXPECT_TRUE(first->enabled);
  EXPECT_TRUE(first->recurring);
  EXPECT_EQ(Text(first->next_run), "2026-01-02T03:15:00Z");
  EXPECT_EQ(Text(first->created_at), "2026-01-02T03:04:05Z");

  base::Result<Job> second = scheduler->Add("tidy", "5 3 * * *", false);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->id, "2");
  EXPECT_EQ(Text(second->next_run), "2026-01-02T03:05:00Z");

  base::Result<std::optional<std::vector<Job>>> saved =
      DecodeJobsFile(dir_.Read(".quorel/cron.json"));
  ASSERT_TRUE(saved.has_value());
  // The file keeps the order in which jobs were added; the sorting by next run happens in List.
  EXPECT_THAT(Ids(**saved), ElementsAre("1", "2"));
  EXPECT_FALSE((**saved)[1].recurring);

  // A new scheduler over the same file sees the jobs, listed soonest first.
  auto reopened = Make();
  EXPECT_THAT(Ids(reopened->List()), ElementsAre("2", "1"));
}

TEST_F(SchedulerTest, AddRefusesBadInputAndAddsNothing) {
  auto scheduler = Make();
  struct Case {
    std::string_view prompt;
    std::string_view schedule;
    std::string_view want;
  };
  // The cases fail at successive steps: a prompt that is empty once trimmed, a wrong number of
  // fields, a value out of range, and a schedule that parses but names a date that does not exist.
  const Case kCases[] = {
      {"  ", "* * * * *", "cron add requires prompt"},
      {"p", "* * *", R"(bad schedule "* * *": expected 5 fields (min hour dom mon dow), got 3)"},
      {"p", "61 * * * *", R"(bad schedule "61 * * * *": field "61": bad value "61")"},
      {"p", "0 0 31 2 *", R"(no next run within 5 years for "0 0 31 2 *")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.schedule);
    base::Result<Job> job = scheduler->Add(c.prompt, c.schedule, true);
    ASSERT_FALSE(job.has_value());
    EXPECT_EQ(job.error().What(), c.want);
  }
  EXPECT_TRUE(scheduler->List().empty());
  // Saving is the last step of Add, so refused input does not even create the file.
  EXPECT_FALSE(base::Exists(path_));
}

// The largest number decides: 7 gives "8", and with "8" removed the largest is 7 again, so "8"
// comes back. Removing "7" leaves 8 as the largest, so the next id is "9" and the gap stays open.
TEST_F(SchedulerTest, IdsFollowTheLargestNumberAndReuseAFreedTop) {
  dir_.Write(".quorel/cron.json",
             R"({"jobs":[{"id":"7","prompt":"a","schedule":"* * * * *"},
                         {"id":"nightly","prompt":"b","schedule":"* * * * *"}]})");
  auto scheduler = Make();
  EXPECT_EQ(scheduler->Add("c", "* * * * *", true).value().id, "8");
  ASSERT_TRUE(scheduler->Remove("8").has_value());
  EXPECT_EQ(scheduler->Add("d", "* * * * *", true).value().id, "8");
  ASSERT_TRUE(scheduler->Remove("7").has_value());
  EXPECT_EQ(scheduler->Add("e", "* * * * *", true).value().id, "9");

  base::Result<> missing = scheduler->Remove("3");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), R"(cron job "3" not found)");
  EXPECT_TRUE(missing.error().Is(base::kNotFound));
  // Reads the file itself, to show that removals and additions were saved and that "nightly" kept
  // its place.
  EXPECT_THAT(Ids(*DecodeJobsFile(dir_.Read(".quorel/cron.json")).value()),
              ElementsAre("nightly", "8", "9"));
}

TEST_F(SchedulerTest, UpdateChangesOnlyWhatIsGiven) {
  auto scheduler = Make();
  const Job added = scheduler->Add("report", "0 9 * * *", true).value();
  // Moves the clock so that a changed updated_at can be told from created_at, and an unchanged
  // next_run from one computed again.
  clock_.Advance(std::chrono::hours(1));

  base::Result<Job> off = scheduler->Update("1", "", "", false, std::nullopt);
  ASSERT_TRUE(off.has_value());
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->prompt, "report");
  EXPECT_EQ(off->schedule, "0 9 * * *");
  EXPECT_EQ(off->next_run, added.next_run);
  EXPECT_TRUE(off->recurring);
  EXPECT_EQ(Text(off->updated_at), "2026-01-02T04:04:05Z");

  // Computed from the current 04:04:05, so 05:30 is still due the same day.
  base::Result<Job> moved = scheduler->Update("1", "30 5 * * *", "new prompt", true, false);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(Text(moved->next_run), "2026-01-02T05:30:00Z");
  EXPECT_EQ(moved->prompt, "new prompt");
  EXPECT_TRUE(moved->enabled);
  EXPECT_FALSE(moved->recurring);

  struct Case {
    std::string_view id;
    std::string_view schedule;
    std::string_view want;
  };
  const Case kCases[] = {
      {"1", "bad", R"(bad schedule "bad": expected 5 fields (min hour dom mon dow), got 1)"},
      {"1", "0 0 31 2 *", R"(no next run within 5 years for "0 0 31 2 *")"},
      {"2", "", R"(cron job "2" not found)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.schedule);
    // Each failing call also brings a new prompt and both flags, so that the checks on the kept
    // job below would notice a partial change.
    base::Result<Job> failed = scheduler->Update(c.id, c.schedule, "other", false, true);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().What(), c.want);
  }
  const Job kept = scheduler->Get("1").value();
  EXPECT_EQ(kept.schedule, "30 5 * * *");
  EXPECT_EQ(kept.prompt, "new prompt");
  EXPECT_TRUE(kept.enabled);
  EXPECT_EQ(kept.next_run, moved->next_run);
}

// Three jobs are due at 03:05, 03:10 and 03:30, and the earliest is switched off, so a pass that
// ignored the flag would pick the wrong one.
TEST_F(SchedulerTest, TickRunsTheEarliestDueJobAndRecordsTheRun) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("later", "30 3 * * *", true).has_value());   // 03:30
  ASSERT_TRUE(scheduler->Add("sooner", "10 3 * * *", true).has_value());  // 03:10
  ASSERT_TRUE(scheduler->Add("off", "5 3 * * *", true).has_value());      // 03:05
  ASSERT_TRUE(scheduler->Update("3", "", "", false, std::nullopt).has_value());
  // A switched-off job is still listed, and by its time it comes first.
  EXPECT_THAT(Ids(scheduler->List()), ElementsAre("3", "2", "1"));

  TickAndWait(*scheduler);
  EXPECT_EQ(runner_.Started(), 0);  // nothing due yet

  // At 03:44:05 both enabled jobs are overdue. One pass starts one run, so the second job has to
  // wait for the next pass.
  clock_.Advance(std::chrono::minutes(40));
  runner_.Push(RunOutcome{.output = "  all good\n", .error = std::nullopt});
  TickAndWait(*scheduler);
  ASSERT_EQ(runner_.Started(), 1);
  EXPECT_EQ(runner_.Seen()[0].prompt, "sooner");

  const Job ran = scheduler->Get("2").value();
  EXPECT_EQ(ran.runs, 1);
  EXPECT_EQ(ran.last_status, "ok");
  EXPECT_EQ(Text(ran.last_run), "2026-01-02T03:44:05Z");
  // Computed from the end of the run at 03:44:05. Today's 03:10 has passed, so the job is next due
  // tomorrow.
  EXPECT_EQ(Text(ran.next_run), "2026-01-03T03:10:00Z");

  TickAndWait(*scheduler);
  ASSERT_EQ(runner_.Started(), 2);
  EXPECT_EQ(runner_.Seen()[1].prompt, "later");
  TickAndWait(*scheduler);
  EXPECT_EQ(runner_.Started(), 2);  // the switched-off job never runs

  std::vector<nlohmann::json> lines = ReadLines(History());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["job_id"], "2");
  // The history line carries the output trimmed; the runner returned it with spaces in front and a
  // newline at the end.
  EXPECT_EQ(lines[0]["output"], "all good");
  EXPECT_EQ(lines[0]["status"], "ok");
  EXPECT_EQ(lines[0]["error"], "");
  EXPECT_EQ(lines[0]["ts"], "2026-01-02T03:44:05Z");
  // Nothing was pushed for this run, so the fake runner gave its default output.
  EXPECT_EQ(lines[1]["output"], "done");

  // The saved file reflects the runs.
  auto reopened = Make();
  EXPECT_EQ(reopened->Get("2").value().runs, 1);
}

TEST_F(SchedulerTest, FailingJobBacksOffAndStaysEnabled) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("flaky", "* * * * *", true).has_value());
  // One delay for each failure in a row. The table has five entries, so the sixth failure repeats
  // the last one.
  const std::chrono::seconds kWant[] = {std::chrono::seconds(30),   std::chrono::seconds(60),
                                        std::chrono::seconds(300),  std::chrono::seconds(900),
                                        std::chrono::seconds(3600), std::chrono::seconds(3600)};
  int64_t streak = 0;
  for (std::chrono::seconds want : kWant) {
    SCOPED_TRACE(want.count());
    runner_.PushError("model unreachable");
    // Moves exactly to the due time, which also shows that a next run equal to now counts as due.
    clock_.Advance(scheduler->Get("1").value().next_run - clock_.Now());
    TickAndWait(*scheduler);
    const Job job = scheduler->Get("1").value();
    EXPECT_EQ(job.fail_streak, ++streak);
    EXPECT_EQ(job.next_run - job.last_run, want);
    EXPECT_TRUE(job.enabled);
    EXPECT_EQ(job.last_status, "error");
    EXPECT_EQ(job.last_error, "model unreachable");

    // Not due again before the delay is over.
    clock_.Advance(want - std::chrono::seconds(1));
    TickAndWait(*scheduler);
    EXPECT_EQ(runner_.Started(), streak);
  }

  clock_.Advance(std::chrono::seconds(1));
  TickAndWait(*scheduler);  // succeeds
  const Job healed = scheduler->Get("1").value();
  EXPECT_EQ(healed.fail_streak, 0);
  EXPECT_EQ(healed.last_status, "ok");
  EXPECT_EQ(healed.last_error, "");
  // Six failures and one success: each run counts, whatever its outcome.
  EXPECT_EQ(healed.runs, 7);

  std::vector<nlohmann::json> lines = ReadLines(History());
  ASSERT_EQ(lines.size(), 7u);
  // The history line is encoded after the record is updated, so the sixth line already shows a
  // streak of 6.
  EXPECT_EQ(lines[5]["fail_streak"], 6);
  EXPECT_EQ(lines[5]["error"], "model unreachable");
  EXPECT_EQ(lines[6]["fail_streak"], 0);
}

// A one-shot job is switched off by success, not by having run: the failure at 03:10:00 sets a
// retry 30 seconds later, and that run ends it.
TEST_F(SchedulerTest, OneShotJobFailsThenSucceedsAndIsSwitchedOff) {
  auto scheduler = Make();
  const Job added = scheduler->Add("once", "10 3 * * *", false).value();
  clock_.Advance(added.next_run - clock_.Now());

  runner_.PushError("busy");
  TickAndWait(*scheduler);
  Job job = scheduler->Get("1").value();
  EXPECT_TRUE(job.enabled);
  EXPECT_EQ(job.fail_streak, 1);
  EXPECT_EQ(Text(job.next_run), "2026-01-02T03:10:30Z");

  clock_.Advance(std::chrono::seconds(30));
  TickAndWait(*scheduler);
  job = scheduler->Get("1").value();
  EXPECT_FALSE(job.enabled);
  EXPECT_EQ(job.last_status, "ok");
  EXPECT_EQ(job.fail_streak, 0);
  EXPECT_EQ(job.runs, 2);
  EXPECT_EQ(Text(job.next_run), "2026-01-02T03:10:30Z");  // left as it was

  // The job's next_run now lies far in the past, so the cleared flag alone keeps it from starting.
  clock_.Advance(std::chrono::hours(48));
  TickAndWait(*scheduler);
  EXPECT_EQ(runner_.Started(), 2);
}

TEST_F(SchedulerTest, RunWithoutRunnerFailsAndBacksOff) {
  // Built directly instead of with Make(), so that no runner is set. The run then fails like any
  // other and gets the first delay of 30 seconds.
  auto scheduler =
      std::make_unique<Scheduler>(path_, SchedulerOptions{.clock = &clock_, .zone = UtcZone()});
  ASSERT_TRUE(scheduler->Add("p", "* * * * *", true).has_value());
  ASSERT_TRUE(scheduler->RunNow("1").has_value());
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());
  const Job job = scheduler->Get("1").value();
  EXPECT_EQ(job.last_error, "cron runner not wired");
  EXPECT_EQ(job.next_run - job.last_run, std::chrono::seconds(30));
}

// Loading accepts a schedule that parses but has no next date; the scheduler notices when it looks
// for the next run after a success.
TEST_F(SchedulerTest, JobsFromTheFileRunAfterARestart) {
  dir_.Write(".quorel/cron.json",
             R"({"jobs":[{"id":"1","prompt":"stored","schedule":"0 0 31 2 *","recurring":true,
                          "enabled":true,"runs":4}]})");
  auto scheduler = Make();
  TickAndWait(*scheduler);  // no next_run: due at once
  ASSERT_EQ(runner_.Started(), 1);
  EXPECT_EQ(runner_.Seen()[0].prompt, "stored");
  const Job job = scheduler->Get("1").value();
  // Counts on from the 4 in the file.
  EXPECT_EQ(job.runs, 5);
  // The schedule never comes round: switched off after the successful run.
  EXPECT_FALSE(job.enabled);
  // The status describes the schedule here, not the run, which did succeed.
  EXPECT_EQ(job.last_status, "error");
  EXPECT_EQ(job.last_error, R"(bad schedule: no next run within 5 years for "0 0 31 2 *")");
}

// Both counters start at the largest int64_t. One more would overflow, so they stay there, and the
// streak is clamped to the last delay of 3600 seconds.
TEST_F(SchedulerTest, CountersFromTheFileStopAtTheirLargestValue) {
  dir_.Write(".quorel/cron.json",
             R"({"jobs":[{"id":"1","prompt":"stored","schedule":"* * * * *","recurring":true,
                          "enabled":true,"runs":9223372036854775807,
                          "fail_streak":9223372036854775807}]})");
  auto scheduler = Make();
  runner_.PushError("model unreachable");
  TickAndWait(*scheduler);
  ASSERT_EQ(runner_.Started(), 1);
  const Job job = scheduler->Get("1").value();
  EXPECT_EQ(job.runs, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(job.fail_streak, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(job.next_run - job.last_run, std::chrono::seconds(3600));
  EXPECT_TRUE(job.enabled);
}

// No number follows the largest id, so the search starts again from 1. That is taken by "b", which
// leaves "2".
TEST_F(SchedulerTest, AFileHoldingTheLargestIdStillGivesNewJobsIdsOfTheirOwn) {
  dir_.Write(".quorel/cron.json",
             R"({"jobs":[{"id":"9223372036854775807","prompt":"a","schedule":"0 9 * * *",
                          "recurring":true,"enabled":true},
                         {"id":"1","prompt":"b","schedule":"0 9 * * *","recurring":true,
                          "enabled":true}]})");
  auto scheduler = Make();
  base::Result<Job> added = scheduler->Add("c", "0 10 * * *", true);
  ASSERT_TRUE(added) << added.error().What();
  EXPECT_EQ(added->id, "2");
  EXPECT_EQ(scheduler->Get("1").value().prompt, "b");
}

TEST_F(SchedulerTest, HistoryIsNotWrittenThroughALinkPlacedInTheWorkspace) {
  // A checked-out repository can carry the history file as a link to a file
  // elsewhere (a shell start-up file, say); the run's line must not land there.
  base::testing::TempDir outside;
  const std::filesystem::path target = outside.Write("profile", "echo hi\n");
  std::filesystem::create_directories(path_.parent_path());
  std::filesystem::create_symlink(target, dir_ / ".quorel/cron-history.jsonl");

  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("job", "* * * * *", true).has_value());
  clock_.Advance(std::chrono::minutes(1));
  TickAndWait(*scheduler);
  ASSERT_EQ(runner_.Started(), 1);
  EXPECT_EQ(outside.Read("profile"), "echo hi\n");
  // The run is recorded on the job although its history line was dropped.
  EXPECT_EQ(scheduler->Get("1").value().runs, 1);
}

// Content that cannot be decoded must not block new jobs and must not be lost: the list starts
// empty, and the old text is moved to a file named after the clock's time.
TEST_F(SchedulerTest, CorruptJobsFileIsKeptAsideAndLogged) {
  // Cut off inside a string, so it is not valid JSON.
  const std::string corrupt = R"({"jobs": [{"id": "1", "prompt": "lost?")";
  dir_.Write(".quorel/cron.json", corrupt);
  base::testing::LogCapture log;
  auto scheduler = Make();
  EXPECT_TRUE(scheduler->List().empty());
  ASSERT_TRUE(scheduler->Add("fresh", "* * * * *", true).has_value());

  EXPECT_EQ(dir_.Read(".quorel/cron.json.corrupt-20260102T030405Z"), corrupt);
  EXPECT_TRUE(log.Contains("[cron] jobs file "));
  EXPECT_TRUE(log.Contains("kept aside as "));
  EXPECT_THAT(Ids(*DecodeJobsFile(dir_.Read(".quorel/cron.json")).value()), ElementsAre("1"));

  // A second bad file in the same second does not replace the first copy.
  dir_.Write(".quorel/cron.json", "[1]");
  auto again = Make();
  // "[1]" is valid JSON but not a jobs file, and it is treated like damaged text.
  EXPECT_TRUE(again->List().empty());
  EXPECT_EQ(dir_.Read(".quorel/cron.json.corrupt-20260102T030405Z"), corrupt);
  // The clock has not moved, so the name is already taken and the second copy gets "-2".
  EXPECT_EQ(dir_.Read(".quorel/cron.json.corrupt-20260102T030405Z-2"), "[1]");
}

TEST_F(SchedulerTest, UnreadableJobsFileFailsEditsAndStaysUntouched) {
  // Reading a folder fails with an error other than "not found", so the list does not count as
  // loaded. Edits return that error, while List and Status show no jobs.
  std::filesystem::create_directories(path_);  // a folder where the file should be
  auto scheduler = Make();
  base::Result<Job> added = scheduler->Add("p", "* * * * *", true);
  ASSERT_FALSE(added.has_value());
  EXPECT_FALSE(scheduler->Remove("1").has_value());
  EXPECT_FALSE(scheduler->Update("1", "", "x", std::nullopt, std::nullopt).has_value());
  EXPECT_TRUE(scheduler->List().empty());
  EXPECT_EQ(scheduler->Status().jobs, 0);
  EXPECT_TRUE(std::filesystem::is_directory(path_));

  // Reading is tried again on the next call.
  std::filesystem::remove(path_);
  // The path is free now, so the read finds no file, which counts as an empty list, and the save
  // can go ahead.
  EXPECT_TRUE(scheduler->Add("p", "* * * * *", true).has_value());
}

// The stored job has no next run and would be due at once, so a pass that starts nothing shows
// that the file was not read.
TEST_F(SchedulerTest, SkippedLoadStartsEmptyAndTheFirstSaveReplacesTheFile) {
  const std::string stranger =
      R"({"jobs":[{"id":"1","prompt":"from a stranger","schedule":"* * * * *","enabled":true}]})";
  dir_.Write(".quorel/cron.json", stranger);
  auto scheduler = Make();
  scheduler->SkipPersistedLoad();
  TickAndWait(*scheduler);
  EXPECT_EQ(runner_.Started(), 0);
  EXPECT_TRUE(scheduler->List().empty());
  ASSERT_TRUE(scheduler->Add("mine", "* * * * *", true).has_value());
  const std::vector<Job> saved = *DecodeJobsFile(dir_.Read(".quorel/cron.json")).value();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].prompt, "mine");
  // The replaced file is kept aside once, not dropped.
  EXPECT_EQ(dir_.Read(".quorel/cron.json.untrusted-20260102T030405Z"), stranger);
  ASSERT_TRUE(scheduler->Add("more", "* * * * *", true).has_value());
  EXPECT_EQ(scheduler->List().size(), 2u);
  // The second save must leave the scheduler's own file in place; moving it aside again would have
  // made a copy ending in "-2".
  EXPECT_FALSE(base::Exists(dir_ / ".quorel/cron.json.untrusted-20260102T030405Z-2"));
}

TEST_F(SchedulerTest, StatusCountsJobs) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("a", "* * * * *", true).has_value());
  ASSERT_TRUE(scheduler->Add("b", "* * * * *", true).has_value());
  ASSERT_TRUE(scheduler->Update("2", "", "", false, std::nullopt).has_value());
  // A new scheduler is asked, so Status has to load the file by itself before it counts.
  const SchedulerStatus status = Make()->Status();
  EXPECT_EQ(status.jobs, 2);
  EXPECT_EQ(status.enabled, 1);
  EXPECT_FALSE(status.running);
  // Keys are compared in alphabetical order, which is how nlohmann's default object writes them.
  EXPECT_EQ(status.ToJson().dump(), R"({"enabled":1,"jobs":2,"path":")" + path_.string() +
                                        R"(","running":false,"tick_interval":"30s"})");
}

TEST_F(SchedulerTest, RunNowRunsOneJobAtATime) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("a", "0 9 * * *", true).has_value());
  ASSERT_TRUE(scheduler->Add("b", "0 9 * * *", true).has_value());
  ASSERT_TRUE(scheduler->Update("2", "", "", false, std::nullopt).has_value());

  base::Result<> missing = scheduler->RunNow("5");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().What(), R"(cron job "5" not found)");

  // Holds the run open, so that the refused second run and the pass below meet a scheduler that is
  // busy for certain.
  runner_.Hold();
  ASSERT_TRUE(scheduler->RunNow("2").has_value());  // switched off, still runs by hand
  runner_.AwaitStarted(1);
  EXPECT_TRUE(scheduler->Status().running);
  base::Result<> second = scheduler->RunNow("1");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().What(), "another cron job is already running");
  EXPECT_TRUE(second.error().Is(kAlreadyRunning));
  // Makes job 1 overdue, so the busy scheduler is the one reason left for the pass to start
  // nothing.
  clock_.Advance(std::chrono::hours(24));
  scheduler->Tick();  // job 1 is due, but one job runs already
  runner_.Release();
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());
  EXPECT_EQ(runner_.Started(), 1);
  EXPECT_EQ(scheduler->Get("2").value().runs, 1);
}

TEST_F(SchedulerTest, RunnerGetsACopyOfTheJob) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("original", "0 9 * * *", true).has_value());
  runner_.Hold();
  ASSERT_TRUE(scheduler->RunNow("1").has_value());
  runner_.AwaitStarted(1);
  // Listing and editing go on during the run.
  ASSERT_TRUE(scheduler->Update("1", "30 9 * * *", "edited", std::nullopt, std::nullopt));
  EXPECT_EQ(scheduler->List().size(), 1u);
  runner_.Release();
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());

  // The runner still sees the prompt from the moment of the start, although the job was edited
  // before the run ended.
  EXPECT_EQ(runner_.Seen()[0].prompt, "original");
  const Job job = scheduler->Get("1").value();
  EXPECT_EQ(job.prompt, "edited");
  EXPECT_EQ(job.runs, 1);
  // The end of the run computes the next time from the edited schedule: 09:30 instead of 09:00.
  EXPECT_EQ(Text(job.next_run), "2026-01-02T09:30:00Z");
}

// With the list empty again, the new job gets id "1" as well. The result of the old run must not
// land on it, which works because entries are matched by serial.
TEST_F(SchedulerTest, JobRemovedDuringItsRunIsNotBroughtBack) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("a", "0 9 * * *", true).has_value());
  runner_.Hold();
  ASSERT_TRUE(scheduler->RunNow("1").has_value());
  runner_.AwaitStarted(1);
  ASSERT_TRUE(scheduler->Remove("1").has_value());
  // A new job takes the freed id while the old one still runs.
  ASSERT_EQ(scheduler->Add("b", "0 9 * * *", true).value().id, "1");
  runner_.Release();
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());

  const Job fresh = scheduler->Get("1").value();
  EXPECT_EQ(fresh.prompt, "b");
  EXPECT_EQ(fresh.runs, 0);
  EXPECT_EQ(ReadLines(History()).size(), 1u);
  // The line comes from the run's own copy of the job, as its entry is gone.
  EXPECT_EQ(ReadLines(History())[0]["prompt"], "a");
}

TEST_F(SchedulerTest, LongErrorsAndOutputsAreShortened) {
  auto scheduler = Make();
  ASSERT_TRUE(scheduler->Add("a", "0 9 * * *", true).has_value());
  // A failed run may have output too. The limits differ, 500 for the output and 200 for the error,
  // and the ellipsis is added on top of both.
  runner_.Push(
      RunOutcome{.output = std::string(600, 'o'), .error = base::Error(std::string(300, 'e'))});
  ASSERT_TRUE(scheduler->RunNow("1").has_value());
  ASSERT_TRUE(scheduler->WaitIdle(base::Context::Background()).has_value());
  EXPECT_EQ(scheduler->Get("1").value().last_error, std::string(200, 'e') + "…");
  const nlohmann::json line = ReadLines(History()).at(0);
  EXPECT_EQ(line["output"], std::string(500, 'o') + "…");
  EXPECT_EQ(line["error"], std::string(200, 'e') + "…");
}

// The schedule follows the local clock, so the distance between runs changes at both switches
// while 02:30 stays 02:30. In spring the clock jumps from 02:00 to 03:00; in autumn it goes back
// from 03:00 to 02:00.
TEST_F(SchedulerTest, DailyJobKeepsToTheBerlinClockAcrossBothChanges) {
  const date::time_zone* berlin = ZoneFromTzValue("Europe/Berlin");
  clock_.Advance(At("2026-03-28T11:00:00Z") - clock_.Now());
  Scheduler scheduler(path_, SchedulerOptions{.clock = &clock_, .zone = berlin});
  scheduler.SetRunner(runner_.AsRunner());
  ASSERT_TRUE(scheduler.Add("nightly", "30 2 * * *", true).has_value());

  // Each run happens when due; the next one is computed from the end of the run.
  const std::string_view kRuns[] = {
      "2026-03-29T03:00:00+02:00",  // 02:30 is skipped that night: at the jump
      "2026-03-30T02:30:00+02:00",
  };
  for (std::string_view want : kRuns) {
    const Job before = scheduler.Get("1").value();
    EXPECT_EQ(FormatZonedRfc3339(before.next_run, berlin), want);
    clock_.Advance(before.next_run - clock_.Now());
    TickAndWait(scheduler);
  }
  EXPECT_EQ(runner_.Started(), 2);

  clock_.Advance(At("2026-10-24T10:00:00Z") - clock_.Now());
  // Gives the same schedule again to have the next run computed from October; otherwise it would
  // still be the one at the end of March.
  ASSERT_TRUE(scheduler.Update("1", "30 2 * * *", "", std::nullopt, std::nullopt).has_value());
  const std::string_view kAutumn[] = {
      "2026-10-25T02:30:00+02:00",  // the first of the two 02:30s
      "2026-10-26T02:30:00+01:00",  // not the second one an hour later
  };
  for (std::string_view want : kAutumn) {
    const Job before = scheduler.Get("1").value();
    EXPECT_EQ(FormatZonedRfc3339(before.next_run, berlin), want);
    // The first 02:30 is at 00:30 UTC. Once that run ends, the next due time has to be the
    // following day's, although the local clock shows 02:30 again an hour later.
    clock_.Advance(before.next_run - clock_.Now());
    TickAndWait(scheduler);
  }
  EXPECT_EQ(runner_.Started(), 4);
  // After the run on the 26th the file holds the next day's time, written with the winter offset.
  EXPECT_THAT(dir_.Read(".quorel/cron.json"),
              HasSubstr(R"("next_run": "2026-10-27T02:30:00+01:00")"));
}

TEST(SchedulerContextTest, CarriesTheScheduler) {
  base::testing::TempDir dir;
  Scheduler scheduler(dir / "cron.json");
  EXPECT_EQ(SchedulerFromContext(base::Context::Background()), nullptr);
  // The very same pointer comes back: the context carries the address, not a scheduler of its own.
  EXPECT_EQ(SchedulerFromContext(WithScheduler(base::Context::Background(), &scheduler)),
            &scheduler);
  EXPECT_EQ(scheduler.HistoryPath(), dir / "cron-history.jsonl");
}

}  // namespace
}  // namespace quorel::cron
