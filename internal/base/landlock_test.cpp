/*
 * Checks rulesets by running shell commands under them and looking at exit code, output and disk,
 * or by the results of Create and Allow alone. Each test builds its own ruleset, and Run passes
 * its descriptor to a child that restricts itself before the shell starts. The test process
 * therefore stays free to inspect both folders afterwards.
 */
#include "internal/base/landlock.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::base {
namespace {

namespace fs = std::filesystem;

class LandlockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so the tests can count on a kernel with
    // Landlock.
    if (LandlockAbi() == 0) GTEST_SKIP() << "this kernel offers no Landlock";
    root_ = fs::canonical(dir_.path());
    dir_.Write("open/readable.txt", "readable\n");
    dir_.Write("closed/hidden.txt", "hidden\n");
  }

  // Runs a shell command under `ruleset`.
  ProcessResult Run(const LandlockRuleset& ruleset, const std::string& command) {
    ProcessOptions options;
    options.argv = {"/bin/sh", "-c", command};
    options.dir = root_;
    options.landlock_ruleset = ruleset.fd();
    Result<ProcessResult> run = RunProcess(Context::Background(), options);
    EXPECT_TRUE(run.has_value()) << run.error().What();
    // A command that fails still yields a value; the default result is returned only when the
    // child could not be started.
    return run ? *run : ProcessResult{};
  }

  testing::TempDir dir_;
  fs::path root_;
};

TEST_F(LandlockTest, TheChildKeepsOnlyWhatTheRulesAllow) {
  Result<LandlockRuleset> ruleset = LandlockRuleset::Create({});
  ASSERT_TRUE(ruleset.has_value()) << ruleset.error().What();
  // Programs and libraries, the readable folder; writes only to the "open" one.
  for (const char* system : {"/usr", "/bin", "/lib", "/lib64", "/etc"}) {
    // Allow fails on a missing path, and not every system has all of these folders.
    if (fs::exists(system)) {
      ASSERT_TRUE(ruleset->Allow(system, LandlockAccess::kRead).has_value());
    }
  }
  ASSERT_TRUE(ruleset->Allow(root_, LandlockAccess::kRead).has_value());
  // Rules add up along a path: files under open get the rights of both rules, those under closed
  // only the read rights given to the root.
  ASSERT_TRUE(ruleset->Allow(root_ / "open", LandlockAccess::kReadWrite).has_value());
  ASSERT_TRUE(ruleset->Allow("/dev/null", LandlockAccess::kReadWrite).has_value());

  ProcessResult run = Run(*ruleset, "cat open/readable.txt && echo made > open/new.txt");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "readable\n");
  EXPECT_EQ(dir_.Read("open/new.txt"), "made\n");

  run = Run(*ruleset, "echo made > closed/new.txt");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_FALSE(fs::exists(root_ / "closed/new.txt"));
  run = Run(*ruleset, "rm closed/hidden.txt");
  EXPECT_NE(run.exit_code, 0);
  EXPECT_TRUE(fs::exists(root_ / "closed/hidden.txt"));
  // The parent, which is not restricted, is not.
  EXPECT_TRUE(fs::is_directory(root_));
}

TEST_F(LandlockTest, AFileRuleGrantsOnlyFileRights) {
  Result<LandlockRuleset> ruleset = LandlockRuleset::Create({});
  ASSERT_TRUE(ruleset.has_value());
  for (const char* system : {"/usr", "/bin", "/lib", "/lib64", "/etc"}) {
    if (fs::exists(system)) {
      ASSERT_TRUE(ruleset->Allow(system, LandlockAccess::kRead).has_value());
    }
  }
  ASSERT_TRUE(ruleset->Allow(root_ / "open/readable.txt", LandlockAccess::kRead).has_value());
  // The semicolon runs the second cat whatever the first does. Reaching the readable file needs no
  // rule on its folders, as Landlock does not check passing through them.
  ProcessResult run = Run(*ruleset, "cat open/readable.txt; cat closed/hidden.txt");
  EXPECT_EQ(run.out, "readable\n");
  EXPECT_NE(run.err.find("hidden.txt"), std::string::npos) << run.err;
}

TEST_F(LandlockTest, MissingPathsAreNotFound) {
  Result<LandlockRuleset> ruleset = LandlockRuleset::Create({});
  ASSERT_TRUE(ruleset.has_value());
  Result<> allowed = ruleset->Allow(root_ / "none", LandlockAccess::kRead);
  ASSERT_FALSE(allowed.has_value());
  EXPECT_TRUE(allowed.error().Is(kNotFound));
}

TEST_F(LandlockTest, NetworkRuleAsTheKernelAllows) {
  Result<LandlockRuleset> open = LandlockRuleset::Create({});
  Result<LandlockRuleset> closed = LandlockRuleset::Create({.deny_tcp = true});
  ASSERT_TRUE(open.has_value());
  ASSERT_TRUE(closed.has_value());
  EXPECT_FALSE(open->restricts_network());
  // Below ABI 4 the request is dropped without an error: ABI 3 gives false, ABI 4 gives true.
  EXPECT_EQ(closed->restricts_network(), LandlockAbi() >= 4);
}

}  // namespace
}  // namespace quorel::base
