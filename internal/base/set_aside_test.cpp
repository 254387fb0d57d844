/*
 * Runs SetAsideCorrupt three times in one temporary folder with the same fixed time, so the
 * generated names are predictable and the second call must meet a taken name. File contents, not
 * just names, show that the earlier copy survives.
 */
#include "internal/base/set_aside.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::base {
namespace {

namespace fs = std::filesystem;

TEST(SetAsideCorruptTest, RenamesBesideTheFileWithoutReplacingEarlierCopies) {
  testing::TempDir dir;
  const WallTime at = std::chrono::sys_days(std::chrono::year(2026) / 1 / 2) +
                      std::chrono::hours(3) + std::chrono::minutes(4) + std::chrono::seconds(5);
  dir.Write("todo.json", "second");
  Result<fs::path> first = SetAsideCorrupt(dir / "todo.json", at);
  ASSERT_TRUE(first) << first.error().What();
  EXPECT_EQ(*first, dir / "todo.json.corrupt-20260102T030405Z");
  EXPECT_FALSE(fs::exists(dir / "todo.json"));

  dir.Write("todo.json", "third");
  Result<fs::path> second = SetAsideCorrupt(dir / "todo.json", at);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, dir / "todo.json.corrupt-20260102T030405Z-2");
  EXPECT_EQ(dir.Read("todo.json.corrupt-20260102T030405Z"), "second");
  EXPECT_EQ(dir.Read("todo.json.corrupt-20260102T030405Z-2"), "third");

  // With no file to rename, the call must return an error whose text starts with the prefix
  // SetAside puts before the system's reason.
  Result<fs::path> missing = SetAsideCorrupt(dir / "nothing.json", at);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().What().starts_with("set aside "));
}

}  // namespace
}  // namespace quorel::base
