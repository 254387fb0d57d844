/*
 * Checks Clean and Words on literal inputs against the exact text expected back, including a tag
 * that spans lines, an input with no words in it and a very long run of '<'.
 */
#include "internal/textnorm/textnorm.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::textnorm {
namespace {

using ::testing::ElementsAre;

TEST(CleanTest, NormalisesEscapesTagsSpacingAndCase) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  const Case kCases[] = {
      {"  Hello   World  ", "hello world"},
      {"\x1b[1;31mRed\x1b[0m text", "red text"},
      {"<b>Bold</b>and<i\n class='x'>it</i>", "bold and it"},
      {"a < b", "a < b"},  // no closing bracket: not a tag
      {"tab\tline\nfeed\r\nend", "tab line feed end"},
      {"ПРИВЕТ Мир", "привет мир"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Clean(c.input), c.want);
  }
}

TEST(WordsTest, SplitsCleanedTextAtWhiteSpace) {
  EXPECT_THAT(Words("  Python <em>Error</em>\tHandling "),
              ElementsAre("python", "error", "handling"));
  // The white space collapses to one space, which the trim removes, so there is nothing left to
  // split.
  EXPECT_TRUE(Words(" \n ").empty());
}

TEST(WordsTest, SameKeyForCaseSpacingAndTags) {
  auto key = [](std::string_view q) {
    std::string out;
    for (const std::string& w : Words(q)) out += (out.empty() ? "" : " ") + w;
    return out;
  };
  EXPECT_EQ(key("Weather in Oslo"), "weather in oslo");
  EXPECT_EQ(key("  WEATHER   in <b>Oslo</b> "), "weather in oslo");
}

TEST(CleanTest, AnglesWithoutACloseStayAndCostOnePass) {
  // The tag runs from the first '<' to the '>', taking the second '<' with it.
  EXPECT_EQ(Clean("a <b <c> d"), "a d");
  EXPECT_EQ(Clean("x<y <z"), "x<y <z");
  EXPECT_EQ(Clean("<a> <b"), "<b");
  // The '>' at 6 closes the '<' at 2. The '<' at 10 lies past it, so a second search runs, finds
  // none and leaves the rest as text.
  EXPECT_EQ(Clean("1 < 2 > 0 < 5"), "1 0 < 5");
  // Several megabytes of '<' with no '>': once a search per '<' (minutes),
  // now one pass.
  const std::string hostile(4 << 20, '<');
  EXPECT_EQ(Clean(hostile), hostile);
}

}  // namespace
}  // namespace quorel::textnorm
