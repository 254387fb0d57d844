#include "internal/cron/workspace.h"

#include <gtest/gtest.h>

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
  ASSERT_TRUE(untrusted.warning.has_value());
  EXPECT_EQ(*untrusted.warning,
            "Задачи из " + (workspace / ".quorel/cron.json").string() +
                " не загружены: файл лежит в рабочей папке и мог приехать из чужого репозитория, "
                "а задача cron выполняется агентом с доступом к файлам и командам. Свои задачи "
                "добавляются как обычно (первое сохранение перезапишет этот файл). Если файл ваш "
                "— выставьте QUOREL_TRUST_WORKSPACE_CONFIG=1.");
  EXPECT_TRUE(untrusted.scheduler->List().empty());

  base::testing::TempDir empty;
  WorkspaceScheduler fresh = NewWorkspaceScheduler(empty.path(), false, options);
  EXPECT_FALSE(fresh.warning.has_value());
}

}  // namespace
}  // namespace quorel::cron
