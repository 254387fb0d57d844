/*
 * Drives the cron tool with a real Scheduler on a fake clock, with a fake runner in place of the
 * agent, so the printed times and outcomes are exact. The fixture keeps its state in a temporary
 * folder and sends the calls through the catalogue's record of the tool, which also checks that
 * the handler is wired there. The last two tests call the handler directly, to use another zone, a
 * context without a scheduler, or arguments that cannot be decoded.
 */
#include "internal/tools/state/cron_tool.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/testing/fake_runner.h"
#include "internal/cron/zone.h"
#include "internal/tools/builtin_tools.h"

namespace quorel::tools {
namespace {

class CronToolTest : public ::testing::Test {
 protected:
  CronToolTest()
      : scheduler_(dir_ / ".quorel/cron.json",
                   cron::SchedulerOptions{.clock = &clock_, .zone = cron::UtcZone()}),
        ctx_(cron::WithScheduler(base::Context::Background(), &scheduler_)) {
    scheduler_.SetRunner(runner_.AsRunner());
  }

  // The call's text, or "error: " and the error's text.
  std::string Call(std::string_view args) {
    ToolOutput out = CronTool().handler(ctx_, args);
    if (out.error) return "error: " + out.error->What();
    return out.text;
  }

  // The order of the members matters. The scheduler is built from the folder and the clock, and
  // the context from the scheduler's address, so each must be declared after what it uses;
  // destruction in reverse order then takes the scheduler down before the runner, folder and
  // clock.
  cron::testing::FakeRunner runner_;
  base::testing::TempDir dir_;
  base::testing::FakeClock clock_{base::ParseRfc3339("2026-01-02T03:04:05Z").value()};
  cron::Scheduler scheduler_;
  base::Context ctx_;
};

TEST_F(CronToolTest, ActionsAndTheirTexts) {
  struct Step {
    std::string_view args;
    std::string_view want;
  };
  // The steps share one scheduler and build on each other, so their order counts. From 03:04:05
  // the next quarter is 03:15 and the next "5 3" is 03:05, which is why job 2 stands before job 1
  // in the list. The two refused adds create no job: the status after them still counts 2.
  const Step kSteps[] = {
      {R"({"action":"list"})", "Нет cron-задач."},
      {R"({"action":"add","prompt":"every quarter","schedule":"*/15 * * * *"})",
       "Cron добавлена: #1 → next 2026-01-02 03:15 (recurring=true)."},
      {R"({"action":"add","prompt":"once","schedule":"5 3 * * *","recurring":false})",
       "Cron добавлена: #2 → next 2026-01-02 03:05 (recurring=false)."},
      {R"({"action":"add","prompt":"  ","schedule":"* * * * *"})",
       "error: cron add requires prompt"},
      {R"({"action":"add","prompt":"x","schedule":"* * *"})",
       R"(error: bad schedule "* * *": expected 5 fields (min hour dom mon dow), got 3)"},
      {R"({"action":"update","id":"1","enabled":false})",
       "Cron #1 обновлена → next 2026-01-02 03:15, enabled=false."},
      {R"({"action":"status"})", "Cron: 2 задач, 1 активных, running=false, tick=30s."},
      {R"({"action":"List"})",
       "Cron-задачи (2):\n"
       "- #2 [on] once — next 2026-01-02 03:05 (last: never)\n"
       "- #1 [off] every quarter — next 2026-01-02 03:15 (last: never)\n"},
      {R"({"action":"update","id":"9","prompt":"x"})", R"(error: cron job "9" not found)"},
      {R"({"action":"remove","id":"2"})", "Cron #2 удалена."},
      {R"({"action":"remove","id":"2"})", R"(error: cron job "2" not found)"},
      {R"({"action":"delete","id":"1"})",
       R"(error: unknown cron action "delete" (use status|list|add|update|remove|run))"},
      {R"({"action":"run","id":"7"})", R"(error: cron job "7" not found)"},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.args);
    EXPECT_EQ(Call(step.args), step.want);
  }
  // Only `enabled` changed: prompt, schedule and next run stay.
  const cron::Job job = scheduler_.Get("1").value();
  EXPECT_EQ(job.prompt, "every quarter");
  EXPECT_EQ(job.schedule, "*/15 * * * *");
  EXPECT_TRUE(job.recurring);
}

TEST_F(CronToolTest, RunStartsInTheBackgroundAndRefusesASecondRun) {
  ASSERT_EQ(Call(R"({"action":"add","prompt":"a","schedule":"0 9 * * *"})"),
            "Cron добавлена: #1 → next 2026-01-02 09:00 (recurring=true).");
  // The run is held open and its error queued before it starts, so that the calls below meet a job
  // that is still running.
  runner_.Hold();
  runner_.PushError("quota exceeded");
  EXPECT_EQ(Call(R"({"action":"run","id":"1"})"), "Cron #1 запущена (фон).");
  // Waits until the runner has really been entered; from then on a second run must be refused.
  runner_.AwaitStarted(1);
  EXPECT_EQ(Call(R"({"action":"run","id":"1"})"), "error: another cron job is already running");
  EXPECT_EQ(Call(R"({"action":"status"})"), "Cron: 1 задач, 1 активных, running=true, tick=30s.");
  runner_.Release();
  // The outcome is recorded in the background, so the list is read only once the scheduler is
  // idle.
  ASSERT_TRUE(scheduler_.WaitIdle(base::Context::Background()).has_value());
  // One failure gives a streak of 1, and the next run has moved from 09:00 to 03:04, the minute
  // the fake clock stands at.
  EXPECT_EQ(Call(R"({"action":"list"})"),
            "Cron-задачи (1):\n- #1 [on] a — next 2026-01-02 03:04 (last: error, fail×1)\n");
}

TEST_F(CronToolTest, NextRunPrintsOnTheSchedulersClock) {
  // Has its own state file, apart from the fixture's scheduler, so its first job is #1.
  cron::Scheduler berlin(
      dir_ / "berlin/cron.json",
      cron::SchedulerOptions{.clock = &clock_, .zone = cron::ZoneFromTzValue("Europe/Berlin")});
  base::Context ctx = cron::WithScheduler(base::Context::Background(), &berlin);
  ToolOutput out = CronToolHandler(ctx, R"({"action":"add","prompt":"p","schedule":"0 9 * * *"})");
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.text, "Cron добавлена: #1 → next 2026-01-02 09:00 (recurring=true).");
  // Berlin is one hour ahead of UTC in January, so the 09:00 printed above is the instant 08:00
  // UTC.
  EXPECT_EQ(base::FormatRfc3339(berlin.Get("1").value().next_run, base::TimeZone::kUtc),
            "2026-01-02T08:00:00Z");
}

TEST(CronToolContextTest, WithoutSchedulerOrWithBadArguments) {
  ToolOutput missing = CronToolHandler(base::Context::Background(), R"({"action":"list"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error->What(), "cron scheduler unavailable in this context");

  base::testing::TempDir dir;
  cron::Scheduler scheduler(dir / "cron.json");
  base::Context ctx = cron::WithScheduler(base::Context::Background(), &scheduler);
  // A number for a string, a string for an optional flag, JSON that is no object, and JSON cut
  // short. The second also lacks a prompt, but decoding fails before the scheduler could complain
  // of that.
  for (std::string_view args :
       {R"({"action":5})", R"({"action":"add","recurring":"yes"})", "[1]", "{"}) {
    SCOPED_TRACE(args);
    ToolOutput out = CronToolHandler(ctx, args);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error->What().starts_with("invalid args: ")) << out.error->What();
  }
}

}  // namespace
}  // namespace quorel::tools
