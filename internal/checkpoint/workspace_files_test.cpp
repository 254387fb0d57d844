/*
 * Drives RemoveBelow over a real temporary tree and checks three kinds of answer: an outcome for a
 * well-formed path, an error for a folder with content, and kInvalidArgument for a malformed path.
 * A second folder outside the root is reachable only through links, so its file shows whether a
 * removal followed one.
 */
#include "internal/checkpoint/workspace_files.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::checkpoint {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;

TEST(RemoveBelowTest, RemovesOnlyInsideTheRootWithoutFollowingLinks) {
  TempDir root;
  TempDir outside;
  outside.Write("secret.txt", "s");
  root.Write("plain.txt", "p");
  root.Write("dir/inner.txt", "i");
  root.Write("nested/.git/HEAD", "ref");
  fs::create_directory(root / "empty");
  fs::create_directory_symlink(outside.path(), root / "out");
  fs::create_symlink(outside / "secret.txt", root / "leaf-link");

  struct Case {
    std::string_view path;
    RemoveOutcome want;
    std::string_view link = "";
  };
  // The cases share one tree and run in order: "plain.txt/below" comes after plain.txt has been
  // removed, so its parent is already missing.
  const Case kCases[] = {
      {"plain.txt", RemoveOutcome::kRemoved},
      {"dir/inner.txt", RemoveOutcome::kRemoved},
      {"missing.txt", RemoveOutcome::kAlreadyGone},
      {"missing/deeper.txt", RemoveOutcome::kAlreadyGone},
      {"plain.txt/below", RemoveOutcome::kAlreadyGone},
      {"out/secret.txt", RemoveOutcome::kBehindSymlink, "out"},
      {"leaf-link", RemoveOutcome::kRemoved},
      {"empty/", RemoveOutcome::kRemoved},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    auto removed = RemoveBelow(root.path(), c.path);
    ASSERT_TRUE(removed) << removed.error().What();
    EXPECT_EQ(removed->outcome, c.want);
    EXPECT_EQ(removed->link, c.link);
  }
  EXPECT_FALSE(fs::exists(root / "plain.txt"));
  // symlink_status looks at the link itself; a plain exists() would follow it and miss a left-over
  // link whose target had gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root / "leaf-link")));
  EXPECT_FALSE(fs::exists(root / "empty"));
  EXPECT_EQ(outside.Read("secret.txt"), "s");

  // A folder with content is not removed (a nested repository listed as "nested/").
  EXPECT_FALSE(RemoveBelow(root.path(), "nested/"));
  EXPECT_TRUE(fs::exists(root / "nested/.git/HEAD"));

  for (std::string_view bad : {"", "/etc/passwd", "../x", "a/../b", "a//b", "./a"}) {
    SCOPED_TRACE(bad);
    auto refused = RemoveBelow(root.path(), bad);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().Is(base::kInvalidArgument));
  }
}

}  // namespace
}  // namespace quorel::checkpoint
