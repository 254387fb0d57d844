/*
 * Checks the pure record helpers: counting the common prefix and suffix of two texts, finding a
 * splice error and turning it into a status error, and telling placeholder runs from text runs.
 */
#include "internal/docedit/records.h"

#include <string>

#include <gtest/gtest.h>

namespace quorel::docedit {
namespace {

TEST(RecordsTest, CommonPrefixSuffixCountsCodePointsWithoutOverlap) {
  struct Case {
    std::string a, b;
    size_t p, s;
  };
  // The prefix is counted first and the suffix gets only what is left: "abcabc" and "abc" share
  // three letters at either end, but the prefix uses up the shorter text, so s is 0.
  const Case cases[] = {
      {"abcabc", "abc", 3, 0},
      {"мама", "мапа", 2, 1},   // one Cyrillic letter differs: counted in code points
      {"", "", 0, 0},
      {"same", "same", 4, 0},
      {"aXb", "aYb", 1, 1},
      {"aa", "aaa", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    PrefixSuffix got = CommonPrefixSuffix(c.a, c.b);
    EXPECT_EQ(got.p, c.p);
    EXPECT_EQ(got.s, c.s);
  }
}

TEST(RecordsTest, SpliceErrorsMapThroughWrapping) {
  base::Error inner = SpliceErrf("блок {} изменён", 7);
  const SpliceError* se = FindSpliceError(inner);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 409);
  EXPECT_TRUE(se->blocks.empty());
  EXPECT_EQ(inner.What(), "блок 7 изменён");

  // The mapped error must read exactly as the payload's message, so the context "save" added by
  // the wrapping does not reach the text shown to the user.
  base::Error with_blocks = MakeSpliceError({400, "плохой HTML", {3, 4}});
  base::Error wrapped = with_blocks.Wrap("save");
  base::Error mapped = MapSpliceErr(wrapped);
  EXPECT_EQ(mapped.What(), "плохой HTML");
  const DocxStatus* st = FindDocxStatus(mapped);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, 400);
  EXPECT_EQ(st->blocks, (std::vector<int64_t>{3, 4}));
  EXPECT_TRUE(st->splice);

  base::Error plain("disk full");
  base::Error same = MapSpliceErr(plain);
  EXPECT_EQ(same.What(), "disk full");
  EXPECT_EQ(DocxStatusCode(same), 0);
  EXPECT_EQ(MakeSpliceError({}).What(), "docx splice error");
}

TEST(RecordsTest, ClientStreamMarksPlaceholders) {
  std::vector<SpliceRun> runs(3);
  runs[0].text = "a";
  runs[1].raw_id = "raw1";
  runs[2].img_id = "img1";
  auto stream = ClientStream(runs);
  ASSERT_EQ(stream.size(), 3u);
  EXPECT_FALSE(stream[0].marker);
  EXPECT_TRUE(stream[1].marker);
  EXPECT_TRUE(stream[2].marker);
}

}  // namespace
}  // namespace quorel::docedit
