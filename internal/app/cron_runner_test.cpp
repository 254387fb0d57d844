/*
 * Checks the session ids of scheduled jobs and the runner itself, with a real store in a temporary
 * directory and a lambda in place of the agent's turn.
 */
#include "internal/app/cron_runner.h"

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::Context;

cron::Job MakeJob(std::string id, std::string prompt) {
  cron::Job job;
  job.id = std::move(id);
  job.prompt = std::move(prompt);
  return job;
}

TEST(CronRunnerTest, SessionIdIsTheJobAndBase36Milliseconds) {
  EXPECT_EQ(CronSessionID("7", 0), "cron-7-0");
  // The first digit computed is 1700000000000 % 36 = 8, which ends up last; the highest of the
  // eight digits is 21, written "l".
  EXPECT_EQ(CronSessionID("12", 1700000000000), "cron-12-loyw3v28");
}

TEST(CronRunnerTest, BeforeTheAgentExistsAJobFails) {
  base::testing::TempDir dir;
  auto store = session::NewStore(Context::Background(), dir / "q.db");
  ASSERT_TRUE(store.has_value());
  AgentHolder holder;
  // The holder is never filled, so the runner returns before it touches the store.
  auto outcome = MakeCronRunner(holder, **store)(Context::Background(), MakeJob("1", "p"));
  ASSERT_TRUE(outcome.error.has_value());
  EXPECT_EQ(outcome.error->What(), "agent not ready");
  (void)(*store)->Close();
}

TEST(CronRunnerTest, AJobRunsInAFreshAutoSessionNamedAfterIt) {
  base::testing::TempDir dir;
  auto store = session::NewStore(Context::Background(), dir / "q.db");
  ASSERT_TRUE(store.has_value());
  base::testing::FakeClock clock;
  AgentHolder holder;
  std::string seen_session;
  holder.Set(
      [&](const Context& ctx, std::string_view sid, std::string_view prompt,
          std::string_view model) {
        seen_session = std::string(sid);
        // The lookup happens inside the turn, which shows that the session was saved before the
        // drainer was called, still without messages.
        auto s = (*store)->GetSessionStrict(ctx, sid);
        EXPECT_TRUE(s.has_value());
        EXPECT_EQ(s->name, "cron #3");
        EXPECT_EQ(s->mode, "auto");
        EXPECT_TRUE(s->messages.empty());
        EXPECT_EQ(prompt, "summarise");
        EXPECT_EQ(model, "m-active");
        return cron::RunOutcome{"done", std::nullopt};
      },
      [] { return std::string("m-active"); });
  auto outcome =
      MakeCronRunner(holder, **store, clock)(Context::Background(), MakeJob("3", "summarise"));
  EXPECT_EQ(outcome.output, "done");
  EXPECT_FALSE(outcome.error.has_value());
  // The rest of the id depends on the fake clock's time, so only the job part is compared.
  EXPECT_TRUE(seen_session.starts_with("cron-3-"));
  (void)(*store)->Close();
}

}  // namespace
}  // namespace quorel::app
