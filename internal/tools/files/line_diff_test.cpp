/*
 * Checks the splitting, the search for the changed middle and the line budget, mostly through
 * tables that hold small inputs beside the expected result. Larger inputs are built from numbered
 * lines, so the expected counts can be worked out by hand.
 */
#include "internal/tools/files/line_diff.h"

#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::tools {
namespace {

// With n = 0 the text is empty, which splits into no lines at all.
std::string Lines(std::string_view prefix, int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += fmt::format("{}{}\n", prefix, i);
  return out;
}

TEST(SplitLinesTest, Table) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> want;
  };
  // Feeds are stripped just at the end, so "\na" keeps its empty first line.
  const Case kCases[] = {
      {"", {}},
      {"\n\n", {}},
      {"a", {"a"}},
      {"a\n\n\n", {"a"}},
      {"a\r\nb\n", {"a\r", "b"}},
      {"\na", {"", "a"}},
  };
  for (const Case& c : kCases) EXPECT_EQ(SplitLines(c.text), c.want) << c.text;
}

TEST(MinimalLineDiffTest, SkipsCommonPrefixAndSuffix) {
  struct Case {
    std::string_view old_text;
    std::string_view new_text;
    std::vector<std::string_view> removed;
    std::vector<std::string_view> added;
  };
  const Case kCases[] = {
      {"a\nb\nc\n", "a\nx\nc\n", {"b"}, {"x"}},
      {"a\nb\n", "a\nb\n", {}, {}},
      {"", "a\nb", {}, {"a", "b"}},
      {"a\na\n", "a\n", {"a"}, {}},  // the suffix never reaches into the prefix
      {"x\na\n", "a\n", {"x"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.old_text);
    LineChange change = MinimalLineDiff(c.old_text, c.new_text);
    EXPECT_EQ(change.removed, c.removed);
    EXPECT_EQ(change.added, c.added);
  }
}

TEST(DiffTextTest, IdenticalTextsGiveAnEmptyFence) {
  EXPECT_EQ(DiffText("a\nb\n", "a\nb\n"), "```diff\n```\n");
}

// The 10 removed lines need less than half of 300, so 290 added lines follow, and 10 + 1000 - 300
// = 710 stay hidden.
TEST(DiffTextTest, BudgetSplitsBetweenRemovedAndAdded) {
  std::string old_text = Lines("old ", 10);
  std::string new_text = Lines("new ", 1000);
  std::string diff = DiffText(old_text, new_text);
  std::string want = "```diff\n";
  for (int i = 1; i <= 10; ++i) want += fmt::format("- old {}\n", i);
  for (int i = 1; i <= 290; ++i) want += fmt::format("+ new {}\n", i);
  want += "… diff обрезан, ещё 710 строк изменений …\n```\n";
  EXPECT_EQ(diff, want);
}

TEST(AppendDiffBlockTest, Table) {
  struct Case {
    int removed;
    int added;
    int budget;
    int want_written;
    bool want_truncated;
    int want_removed_shown;
  };
  // For 2 removed, 3 added and budget 4, half the budget covers both removed lines and 2 added
  // ones use up the rest.
  const Case kCases[] = {
      {2, 3, 5, 5, false, 2},  {2, 3, 4, 4, true, 2},  {400, 400, 300, 300, true, 150},
      {10, 0, -3, 0, true, 0}, {0, 0, 0, 0, false, 0}, {1, 500, 300, 300, true, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{}/{}/{}", c.removed, c.added, c.budget));
    // The prefixes "o" and "n" share no line, so nothing is stripped and the change holds exactly
    // the counts of the case.
    std::string old_text = Lines("o", c.removed);
    std::string new_text = Lines("n", c.added);
    LineChange change = MinimalLineDiff(old_text, new_text);
    std::string out;
    DiffBlockStats stats = AppendDiffBlock(out, change, c.budget);
    EXPECT_EQ(stats.written, c.want_written);
    EXPECT_EQ(stats.truncated, c.want_truncated);
    int removed_shown = 0;
    // The first removed line opens the output with no feed before it; later ones are found by the
    // feed in front of their "- ".
    for (size_t at = out.find("- "); at != std::string::npos; at = out.find("\n- ", at + 1)) {
      ++removed_shown;
    }
    EXPECT_EQ(removed_shown, c.want_removed_shown);
  }
}

}  // namespace
}  // namespace quorel::tools
