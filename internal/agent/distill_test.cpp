/*
 * Builds small texts around the distiller's thresholds and compares either the whole result or the
 * part that matters. Where nothing may change, the input itself is the expected value, so even a
 * lost final newline would show.
 */
#include "internal/agent/distill.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::agent {
namespace {

using ::testing::HasSubstr;

// No newline follows the last line, so the distiller splits the text into exactly `n` lines when
// `n` is above zero.
std::string Lines(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += '\n';
    out += line;
  }
  return out;
}

TEST(DistillTest, IdenticalLinesCollapseFromThirtyLinesOn) {
  const std::string few = Lines("same line", 29);
  EXPECT_EQ(DistillToolOutput(few, 0), few);
  EXPECT_EQ(DistillToolOutput(Lines("same line", 30), 0),
            "[tool distilled: 29 lines collapsed]\nsame line\n[x30]");
}

TEST(DistillTest, TrailingBlanksDoNotMatterButLeadingOnesDo) {
  std::string text;
  // Odd rows carry a blank, a tab and "\r", which the comparison ignores, so all thirty form one
  // run; the first row, "row", is the one kept.
  for (int i = 0; i < 30; ++i) text += i % 2 ? "row \t\r\n" : "row\n";
  text += "end";
  EXPECT_THAT(DistillToolOutput(text, 0), HasSubstr("row\n[x30]\nend"));

  std::string indented;
  // A leading blank on each second row leaves no two equal neighbours, so nothing collapses.
  for (int i = 0; i < 30; ++i) indented += i % 2 ? " row\n" : "row\n";
  EXPECT_EQ(DistillToolOutput(indented, 0), indented);
}

TEST(DistillTest, ErrorLinesAlwaysPass) {
  // Three equal error lines would be just enough for a run, so only the error check keeps them
  // apart. The "ok" lines supply the 39 dropped lines needed for a result.
  std::string text = Lines("ERROR: disk full", 3) + "\n" + Lines("ok", 40);
  const std::string out = DistillToolOutput(text, 0);
  EXPECT_THAT(out, HasSubstr("ERROR: disk full\nERROR: disk full\nERROR: disk full\nok\n[x40]"));
}

TEST(DistillTest, SearchHitsInOneFileKeepTheFirstTwo) {
  std::string text;
  for (int i = 1; i <= 12; ++i)
    text += "src/util.c:" + std::to_string(i) + ":match " + std::to_string(i) + "\n";
  for (int i = 0; i < 20; ++i) text += "filler " + std::to_string(i) + "\n";
  // Enough other collapsing to pass the threshold of ten.
  text += Lines("dup", 5);
  const std::string out = DistillToolOutput(text, 0);
  EXPECT_THAT(out,
              HasSubstr("src/util.c:1:match 1\nsrc/util.c:2:match 2\n[x10 more in src/util.c]\n"
                        "filler 0"));
}

TEST(DistillTest, ASearchHitWithAWarningIsNeverMerged) {
  std::string text;
  for (int i = 1; i <= 6; ++i) text += "a/b.go:" + std::to_string(i) + ":x\n";
  text += "a/b.go:7:warning: unused\n";
  // The warning splits the hits into runs of six and seven, leaving four and five after the two
  // kept ones. Merged, the thirteen hits would show as eleven more.
  for (int i = 8; i <= 14; ++i) text += "a/b.go:" + std::to_string(i) + ":x\n";
  text += Lines("pad", 20);
  const std::string out = DistillToolOutput(text, 0);
  EXPECT_THAT(out, HasSubstr("[x4 more in a/b.go]\na/b.go:7:warning: unused\n"));
  EXPECT_THAT(out, HasSubstr("[x5 more in a/b.go]"));
}

TEST(DistillTest, FilePathShapes) {
  EXPECT_FALSE(DistillLooksLikeFilePath("notes"));
  EXPECT_TRUE(DistillLooksLikeFilePath("main.c"));
  EXPECT_FALSE(DistillLooksLikeFilePath("my file.txt"));
  EXPECT_TRUE(DistillLooksLikeFilePath("dir\\x"));
  EXPECT_FALSE(DistillLooksLikeFilePath(".gitignore"));
  EXPECT_FALSE(DistillLooksLikeFilePath("a.verylongext"));
  EXPECT_FALSE(DistillSearchResultPath("notes:12:text").has_value());
  EXPECT_EQ(DistillSearchResultPath("main.c:12:text"), "main.c");
  // The shape "path:line:" itself.
  struct Case {
    std::string_view line;
    std::optional<std::string> want;
  };
  // Only a digit run closed by a colon makes a hit; the text after it may be empty.
  const Case cases[] = {
      {"src/a.go:7:x", "src/a.go"},
      {"src/a.go:7:", "src/a.go"},
      {"src/a.go:7", std::nullopt},
      {"src/a.go::7:", std::nullopt},
      {" src/a.go:7:x", std::nullopt},
      {"src/a.go:x7:", std::nullopt},
      {"a b/c.go:12:y", "a b/c.go"},
      {"C:\\dir\\f.c:3:", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(DistillSearchResultPath(c.line), c.want);
  }
}

TEST(DistillTest, LeavesTextAloneWhenItWouldNotHelp) {
  // Fewer than ten lines collapsed in all.
  std::string text = Lines("a", 5) + "\n" + Lines("b", 5) + "\n";
  // The two runs drop four lines each, eight in all, although the text is well over thirty lines
  // long.
  for (int i = 0; i < 30; ++i) text += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(DistillToolOutput(text, 0), text);
  // Already reduced.
  const std::string folded = "\n\n [tool output folded: 3 lines]\n" + Lines("z", 40);
  // The blank lines and the space before the marker are skipped; without the marker the "z" lines
  // would collapse.
  EXPECT_EQ(DistillToolOutput(folded, 0), folded);
  // A limit the result would not fit in.
  const std::string many = Lines("same", 40);
  // The result would take 47 bytes against 199 for the input, so only the limit of 10 rejects it.
  EXPECT_EQ(DistillToolOutput(many, 10), many);
}

}  // namespace
}  // namespace quorel::agent
