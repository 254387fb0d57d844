#pragma once
// SchedulerFixture: what the scheduler's tests start from: a cron file path in
// a temporary folder, a fake clock at 2026-01-02T03:04:05Z, UTC and a FakeRunner.

#include <filesystem>
#include <memory>
#include <string_view>

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/base/text.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/testing/fake_runner.h"
#include "internal/cron/zone.h"

namespace quorel::cron::testing {

// The instant written in RFC 3339 (the test's own constant, so it must parse).
inline base::WallTime At(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339).value(); }

class SchedulerFixture : public ::testing::Test {
 protected:
  // A scheduler on the fixture's file, clock and runner, in UTC.
  std::unique_ptr<Scheduler> Make() {
    auto scheduler =
        std::make_unique<Scheduler>(path_, SchedulerOptions{.clock = &clock_, .zone = UtcZone()});
    scheduler->SetRunner(runner_.AsRunner());
    return scheduler;
  }

  FakeRunner runner_;
  base::testing::TempDir dir_;
  base::testing::FakeClock clock_{At("2026-01-02T03:04:05Z")};
  std::filesystem::path path_ = dir_ / ".quorel/cron.json";
};

}  // namespace quorel::cron::testing
