/*
 * Tests the diff and number parsers directly and the tool itself on real files in a TestWorkspace.
 * The placement table gives the file before, the diff, and the file or error expected afterwards;
 * one loop runs every case and, after an error, also compares file metadata to show that no write
 * took place. The last two tests cover the returned diff text and the file's permissions.
 */
#include "internal/tools/files/apply_diff_tool.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

using testing::Args;
using ::testing::StartsWith;
using testing::TestWorkspace;

// Line lN sits at index N-1. The final line feed makes the tool count eleven lines, the last one
// empty.
constexpr std::string_view kTen = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\n";

TEST(ParseUnifiedDiffTest, HeadersMarkersAndTwoFiles) {
  std::string diff =
      "--- a/x.txt\n+++ b/x.txt\n@@ -3,9 +3,2 @@ func\n l3\n-l4\n+L4\n\\ No newline at end of "
      "file\n\n--- a/y.txt\n+++ b/y.txt\n@@ -1 +1 @@\n-y\n+Y\r\n";
  std::vector<DiffHunk> hunks = ParseUnifiedDiff(diff);
  ASSERT_EQ(hunks.size(), 2u);
  EXPECT_EQ(hunks[0].old_start, 3);
  // The second file's header lines fall into the first hunk.
  EXPECT_EQ(hunks[0].lines,
            (std::vector<std::string>{" l3", "-l4", "+L4", "--- a/y.txt", "+++ b/y.txt"}));
  EXPECT_EQ(hunks[1].old_start, 1);
  EXPECT_EQ(hunks[1].lines, (std::vector<std::string>{"-y", "+Y"}));
}

TEST(AtoiOrTest, Table) {
  EXPECT_EQ(AtoiOr("12", 1), 12);
  EXPECT_EQ(AtoiOr("", 1), 1);
  EXPECT_EQ(AtoiOr("x", 7), 7);
  // Too large for long long, so the parse reports an overflow and the fallback is returned instead
  // of a clamped value.
  EXPECT_EQ(AtoiOr("99999999999999999999999", 1), 1);
}

struct DiffCase {
  std::string name;
  std::string before;
  std::string diff;
  std::string want_after;  // also the file after a failure (unchanged)
  std::string want_error;  // empty: success
};

TEST(ApplyDiffToolTest, Placement) {
  const std::string ten(kTen);
  // The search window explains the offsets. "l4" has index 3: start 6 searches from index 2 and
  // finds it, start 8 searches from index 4 and misses it. In the case of two fits, start 2
  // searches from index 0, so the first "x" changes. In the indentation case the context line
  // keeps the file's own "  a", while the added line goes in exactly as the diff spells it.
  const std::vector<DiffCase> kCases = {
      {"at its line", ten, "@@ -4,2 +4,2 @@\n l4\n-l5\n+L5\n",
       "l1\nl2\nl3\nl4\nL5\nl6\nl7\nl8\nl9\nl10\n", ""},
      {"two lines off", ten, "@@ -6,2 +6,2 @@\n l4\n-l5\n+L5\n",
       "l1\nl2\nl3\nl4\nL5\nl6\nl7\nl8\nl9\nl10\n", ""},
      {"four lines off", ten, "@@ -8,2 +8,2 @@\n l4\n-l5\n+L5\n", ten,
       "apply hunk: hunk @@ -8 ... не совпал: ожидаемая строка \"l4\" не найдена в файле"},
      {"indentation of context ignored", "  a\n  b\n  c\n",
       "@@ -1,3 +1,3 @@\n a  \n-b\n+    B\n c\n", "  a\n    B\n  c\n", ""},
      {"upper of two fits", "x\nx\nx\nx\n", "@@ -2,1 +2,1 @@\n-x\n+Y\n", "Y\nx\nx\nx\n", ""},
      {"ascending hunks land bottom-up", ten, "@@ -2 +2 @@\n-l2\n+L2\n@@ -9 +9 @@\n-l9\n+L9\n",
       "l1\nL2\nl3\nl4\nl5\nl6\nl7\nl8\nL9\nl10\n", ""},
      {"insert only", "a\nb\nc\nd\n", "@@ -3,0 +3,1 @@\n+new\n", "a\nb\nnew\nc\nd\n", ""},
      {"insert at zero is out of range", "a\nb\n", "@@ -0,0 +1 @@\n+new\n", "a\nb\n",
       "apply hunk: hunk insert position 0 out of range (file has 3 lines)"},
      {"insert past the end", "a\nb\n", "@@ -5,0 +5 @@\n+new\n", "a\nb\n",
       "apply hunk: hunk insert position 5 out of range (file has 3 lines)"},
      {"headers and no-newline marker", "a\nb\n",
       "--- a/f\n+++ b/f\n@@ -1,2 +1,2 @@\n a\n-b\n+B\n\\ No newline at end of file\n", "a\nB\n",
       ""},
      {"counts ignored", "a\nb\n", "@@ -1,99 +1,1 @@\n-a\n+A\n", "A\nb\n", ""},
      {"crlf kept", "a\r\nb\r\nc\r\n", "@@ -2 +2 @@\n-b\n+B\n", "a\r\nB\r\nc\r\n", ""},
      {"no hunks", "a\n", "just text\n", "a\n",
       "no hunks found in diff (нужны заголовки @@ ... @@)"},
      {"second hunk fails, nothing written", ten,
       "@@ -2 +2 @@\n-l2\n+L2\n@@ -9 +9 @@\n-nope\n+L9\n", ten,
       "apply hunk: hunk @@ -9 ... не совпал: ожидаемая строка \"nope\" не найдена в файле"},
  };
  for (const DiffCase& c : kCases) {
    SCOPED_TRACE(c.name);
    TestWorkspace ws;
    std::string path = ws.Write("f.txt", c.before);
    // Taken before the call, as the reference for the failure branch.
    struct stat before;
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto out = ApplyDiffTool(ws.ctx(), Args({{"path", path}, {"diff", c.diff}}));
    if (c.want_error.empty()) {
      ASSERT_TRUE(out) << out.error().What();
      EXPECT_THAT(*out, StartsWith("Applied diff to " + path + " ("));
    } else {
      // Stops here if the call succeeded, since the next line reads the error.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().What(), c.want_error);
      // The same modification time shows that the file was not rewritten in place, the same inode
      // that no new file took its name.
      struct stat after;
      ASSERT_EQ(::stat(path.c_str(), &after), 0);
      EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
      EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    // Runs for both outcomes; for a failing case want_after repeats the text from before.
    EXPECT_EQ(ws.Read("f.txt"), c.want_after);
  }
}

TEST(ApplyDiffToolTest, ResultCarriesTheLineFeedDiff) {
  TestWorkspace ws;
  // The file has CRLF line ends, but the expected diff below has none, because it is made from the
  // line-feed form of both texts.
  std::string path = ws.Write("f.txt", "a\r\nb\r\n");
  auto out = ApplyDiffTool(
      ws.ctx(), Args({{"path", path}, {"diff", "@@ -1 +1 @@\n-a\n+A\n@@ -2 +2 @@\n-b\n+B\n"}}));
  ASSERT_TRUE(out);
  // The two hunks touch neighbouring lines, so the diff shows them as one change, with both
  // removals ahead of both additions.
  EXPECT_EQ(*out, "Applied diff to " + path + " (2 hunk(s))\n```diff\n- a\n- b\n+ A\n+ B\n```\n");
}

TEST(ApplyDiffToolTest, KeepsTheFileMode) {
  TestWorkspace ws;
  std::string path = ws.Write("secret.env", "KEY=1\n");
  // Set explicitly, so the check does not depend on the mode the workspace creates files with.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(
      ApplyDiffTool(ws.ctx(), Args({{"path", path}, {"diff", "@@ -1 +1 @@\n-KEY=1\n+KEY=2\n"}})));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode and leaves the permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ws.Read("secret.env"), "KEY=2\n");
}

}  // namespace
}  // namespace quorel::tools
