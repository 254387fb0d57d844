/*
 * Checks how trust and folder confinement decide what a workspace scheduler reads and writes. The
 * tests build real files in temporary folders, create a scheduler over them and look at its job
 * list, its warning and what is left on disk. They cover a file present at creation, one that
 * appears afterwards, and a state folder that is a link out of the workspace.
 */
#include "internal/cron/workspace.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/beneath.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/cron/zone.h"

namespace quorel::cron {
namespace {

TEST(WorkspaceSchedulerTest, LoadsTheFileOnlyWhenTrusted) {
  base::testing::TempDir workspace;
  const std::string jobs =
      R"({"jobs":[{"id":"1","prompt":"p","schedule":"* * * * *","enabled":true}]})";
  workspace.Write(".quorel/cron.json", jobs);
  const SchedulerOptions options{.zone = UtcZone()};

  WorkspaceScheduler trusted = NewWorkspaceScheduler(workspace.path(), true, options);
  EXPECT_FALSE(trusted.warning.has_value());
  EXPECT_EQ(trusted.scheduler->Path(), workspace / ".quorel/cron.json");
  EXPECT_EQ(trusted.scheduler->List().size(), 1u);

  WorkspaceScheduler untrusted = NewWorkspaceScheduler(workspace.path(), false, options);
  // ASSERT rather than EXPECT, because the next check dereferences the optional.
  ASSERT_TRUE(untrusted.warning.has_value());
  EXPECT_EQ(*untrusted.warning,
            "Задачи из " + (workspace / ".quorel/cron.json").string() +
                " не загружены: файл лежит в рабочей папке и мог приехать из чужого репозитория, "
                "а задача cron выполняется агентом с доступом к файлам и командам. Свои задачи "
                "добавляются как обычно (первое сохранение перезапишет этот файл). Если файл ваш "
                "— выставьте QUOREL_TRUST_WORKSPACE_CONFIG=1.");
  EXPECT_TRUE(untrusted.scheduler->List().empty());

  // Lack of trust alone gives no warning: with no jobs file in the folder, nothing was held back.
  base::testing::TempDir empty;
  WorkspaceScheduler fresh = NewWorkspaceScheduler(empty.path(), false, options);
  EXPECT_FALSE(fresh.warning.has_value());
}

TEST(WorkspaceSchedulerTest, UntrustedFileThatAppearsLaterIsNotLoadedEither) {
  base::testing::TempDir workspace;
  WorkspaceScheduler untrusted =
      NewWorkspaceScheduler(workspace.path(), false, SchedulerOptions{.zone = UtcZone()});
  EXPECT_FALSE(untrusted.warning.has_value());
  // Say a checkout brings the file after start-up, before the first pass.
  workspace.Write(".quorel/cron.json",
                  R"({"jobs":[{"id":"1","prompt":"p","schedule":"* * * * *","enabled":true}]})");
  int runs = 0;
  untrusted.scheduler->SetRunner([&](const base::Context&, const Job&) {
    ++runs;
    return RunOutcome{};
  });
  untrusted.scheduler->Tick();
  // Waits for any run that Tick started, so the zero below can't pass merely because a run had yet
  // to reach the counter.
  ASSERT_TRUE(untrusted.scheduler->WaitIdle(base::Context::Background()).has_value());
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(untrusted.scheduler->List().empty());

  // The user's own jobs are kept as usual; the file found there is kept aside.
  ASSERT_TRUE(untrusted.scheduler->Add("mine", "0 9 * * *", true).has_value());
  // One job means only "mine" is listed; had the file's job been merged in, there would be two.
  EXPECT_EQ(untrusted.scheduler->List().size(), 1u);
  size_t kept_aside = 0;
  // Matches by prefix, as the rest of the kept file's name is not fixed here. The count must be
  // exactly one: zero would mean the found file was lost when the new job was saved.
  for (const auto& entry : std::filesystem::directory_iterator(workspace / ".quorel")) {
    if (entry.path().filename().string().starts_with("cron.json.untrusted-")) ++kept_aside;
  }
  EXPECT_EQ(kept_aside, 1u);
}

TEST(WorkspaceSchedulerTest, ALinkedStateFolderLeadingOutIsRefused) {
  // A repository may bring .quorel as a link to any folder of the user's: the
  // jobs and their history stay in the workspace or are not written at all.
  base::testing::TempDir root;
  // Both folders sit under one temporary root, so the link leaves the workspace but not the test's
  // own area.
  const std::filesystem::path workspace = root / "ws";
  const std::filesystem::path outside = root / "outside";
  std::filesystem::create_directories(workspace);
  std::filesystem::create_directories(outside);
  root.Write("outside/cron.json",
             R"({"jobs":[{"id":"1","prompt":"p","schedule":"* * * * *","enabled":true}]})");
  std::filesystem::create_symlink(outside, workspace / ".quorel");
  // Trusted on purpose, so the refusal can't come from the trust check. The options leave
  // confine_to empty, which makes NewWorkspaceScheduler set it to the workspace.
  WorkspaceScheduler scheduler =
      NewWorkspaceScheduler(workspace, true, SchedulerOptions{.zone = UtcZone()});
  base::Result<Job> added = scheduler.scheduler->Add("mine", "0 9 * * *", true);
  ASSERT_FALSE(added.has_value());
  EXPECT_TRUE(added.error().Is(base::kLeadsOutside)) << added.error().What();
  EXPECT_NE(added.error().What().find("leads outside"), std::string::npos);
  // Read by its real path rather than through the link, to show that the refused Add left the
  // contents as they were.
  EXPECT_EQ(root.Read("outside/cron.json"),
            R"({"jobs":[{"id":"1","prompt":"p","schedule":"* * * * *","enabled":true}]})");
  EXPECT_FALSE(std::filesystem::exists(outside / "cron-history.jsonl"));
}

}  // namespace
}  // namespace quorel::cron
