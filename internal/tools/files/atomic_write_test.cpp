/*
 * Checks atomic replacement, mode lookup and path locks against real files in a temporary folder.
 * The write tests compare the folder's full listing before and after, so a temporary file left
 * behind would show up as an extra name. The lock test runs on a single thread and uses a
 * cancelled context in place of a second writer.
 */
#include "internal/tools/files/atomic_write.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Sorted because directory iteration has no fixed order. The iterator also reports names that
// start with a dot, as the temporary files' names do.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(AtomicWriteFileTest, ReplacesTheTargetWithTheGivenMode) {
  base::testing::TempDir dir;
  fs::path target = dir.Write("f.txt", "old");
  ASSERT_TRUE(AtomicWriteFile(target, "new content", 0600));
  EXPECT_EQ(dir.Read("f.txt"), "new content");
  struct stat st;
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"f.txt"});
}

// Covers two points of failure: the rename, when the temporary file already exists and must be
// removed, and the opening of the folder, before anything is created. The step's prefix in the
// error tells which one was reached.
TEST(AtomicWriteFileTest, FailureLeavesTheTargetAndNoTemporaryFile) {
  base::testing::TempDir dir;
  // A folder that still holds a file cannot be replaced by a rename.
  dir.Write("busy/inner.txt", "keep");
  base::Result<> over_folder = AtomicWriteFile(dir.path() / "busy", "x", 0644);
  ASSERT_FALSE(over_folder);
  EXPECT_THAT(over_folder.error().What(), StartsWith("rename: "));
  EXPECT_EQ(dir.Read("busy/inner.txt"), "keep");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"busy"});

  base::Result<> no_folder = AtomicWriteFile(dir.path() / "missing/f.txt", "x", 0644);
  ASSERT_FALSE(no_folder);
  EXPECT_THAT(no_folder.error().What(), StartsWith("create temp: "));
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"busy"});
}

TEST(ExistingModeOrTest, ModeOfARegularFileElseTheFallback) {
  base::testing::TempDir dir;
  fs::path script = dir.Write("run.sh", "#!/bin/sh\n");
  // 0750 differs from the fallback 0644, so the next check cannot pass by returning the fallback.
  ASSERT_EQ(::chmod(script.c_str(), 0750), 0);
  EXPECT_EQ(ExistingModeOr(script, 0644), 0750u);
  EXPECT_EQ(ExistingModeOr(dir.path() / "none", 0644), 0644u);
  // A folder exists but is not a regular file, so it gives the fallback too.
  EXPECT_EQ(ExistingModeOr(dir.path(), 0644), 0644u);
}

TEST(PathLockTest, HeldLockMakesAnEndedCallGiveUp) {
  base::Result<PathLock> held = PathLock::Acquire(base::Context::Background(), "/w/a.txt");
  ASSERT_TRUE(held);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // Cancelled before the call: `held` lives until the test ends, so a wait without an end would
  // hang this thread.
  cancel();
  base::Result<PathLock> waiting = PathLock::Acquire(ctx, "/w/a.txt");
  ASSERT_FALSE(waiting);
  EXPECT_TRUE(waiting.error().Is(base::kCancelled));
  // Another path is free, and the same pair of paths takes one lock.
  EXPECT_TRUE(PathLock::Acquire(base::Context::Background(), "/w/b.txt"));
  // With the background context this would hang if the one path were locked twice.
  EXPECT_TRUE(PathLock::AcquirePair(base::Context::Background(), "/w/c.txt", "/w/c.txt"));
}

}  // namespace
}  // namespace quorel::tools
