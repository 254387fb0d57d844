/*
 * Pins down the exact byte ranges that redaction masks and the rules for merging them.
 * ResolveSpans and IsTokenLike are driven by case tables, while FindSpans gets literal texts whose
 * expected offsets are counted by hand, so editing a text means recounting its spans.
 */
#include "internal/redact/spans.h"

#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::redact {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

TEST(ResolveSpansTest, MergesOverlapsAndKeepsTheRestInOrder) {
  struct Case {
    std::string_view name;
    std::vector<Span> in;
    std::vector<Span> want;
  };
  // In the chain case the sorted spans are 0-5, 4-9 and 8-12: 4 lies before 5, so the end grows to
  // 9, and 8 lies before that new end, so it grows to 12. Adjacent spans fail the same test,
  // because 4 is not less than 4.
  const Case kCases[] = {
      {"empty", {}, {}},
      {"single span untouched", {{5, 9}}, {{5, 9}}},
      {"sorted by start", {{10, 12}, {0, 3}, {5, 7}}, {{0, 3}, {5, 7}, {10, 12}}},
      {"overlap merges to the later end", {{0, 6}, {4, 10}}, {{0, 10}}},
      {"contained span disappears", {{0, 10}, {2, 4}}, {{0, 10}}},
      {"adjacent spans stay apart", {{0, 4}, {4, 8}}, {{0, 4}, {4, 8}}},
      {"chain of overlaps becomes one", {{8, 12}, {0, 5}, {4, 9}}, {{0, 12}}},
      {"equal starts take the longest end", {{3, 5}, {3, 9}, {3, 4}}, {{3, 9}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(ResolveSpans(c.in), ElementsAreArray(c.want));
  }
}

TEST(IsTokenLikeTest, NeedsDigitUpperAndLower) {
  struct Case {
    std::string_view s;
    bool want;
  };
  // The last case holds two accented letters as UTF-8 bytes and a digit; those bytes are not ASCII
  // letters, so only the digit counts. Its literal is split because the hex escape would otherwise
  // swallow the 1.
  const Case kCases[] = {
      {"aB3", true},
      {"3Ba", true},
      {"abcDEF", false},
      {"abc123", false},
      {"ABC123", false},
      {"", false},
      {"a-B_9", true},
      {"\xc3\xa9\xc3\x89"
       "1",
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(IsTokenLike(c.s), c.want);
  }
}

TEST(FindSpansTest, TextWithoutSecretsHasNoSpans) {
  // Empty text returns before the rules are fetched.
  EXPECT_THAT(FindSpans(""), IsEmpty());
  EXPECT_THAT(FindSpans("the request failed with status 429, retry after 1m30s"), IsEmpty());
}

TEST(FindSpansTest, BodiesLeaveKeyNamesAndPrefixesOutside) {
  //                     0         1         2         3
  //                     0123456789012345678901234567890123456
  const std::string_view text = "password=abcdefgh1 and sk-abcdefgh";
  // "password=" takes 9 bytes, so its 9-byte value is 9 to 18; "sk-" occupies 23 to 26 and stays
  // outside the second span.
  EXPECT_THAT(FindSpans(text), ElementsAre(Span{9, 18}, Span{26, 34}));
}

TEST(FindSpansTest, EachRuleFindsEveryMatchInTurn) {
  const std::string_view text = "ghp_aaaaaaaaaa ghp_bbbbbbbbbb,Bearer cccccc Bearer dddddd";
  // The Bearer rule runs before the prefix rule, so the ascending order seen here comes from the
  // sort in ResolveSpans.
  EXPECT_THAT(FindSpans(text), ElementsAre(Span{0, 14}, Span{15, 29}, Span{37, 43}, Span{51, 57}));
}

}  // namespace
}  // namespace quorel::redact
