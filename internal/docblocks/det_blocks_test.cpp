/*
 * Pins down how a reply is divided, feeding literal replies to ParseDetBlocks so that the header
 * helpers are exercised through it. The cases go from well-formed replies to missing closing
 * markers, unusual numbers and headers that must be refused. Where both blocks and plain text are
 * checked, the point is that a header ends up in one or the other, while body text always stays
 * readable. The tests share no state.
 */
#include "internal/docblocks/det_blocks.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quorel::docblocks {
namespace {

TEST(ParseDetBlocksTest, ReplyWithoutMarkersComesBackUnchanged) {
  // A bracketed box alone does not start a region; that takes the opening marker.
  const DetParse got = ParseDetBlocks("plain text\n[1,2,3,4] no marker");
  EXPECT_TRUE(got.blocks.empty());
  EXPECT_EQ(got.plain, "plain text\n[1,2,3,4] no marker");
}

TEST(ParseDetBlocksTest, OneRegionBecomesOneBlock) {
  const DetParse got = ParseDetBlocks("<|det|>title [10,20,300,40]<|/det|>Annual report");
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0], (DetBlock{"title", {10, 20, 300, 40}, "Annual report"}));
  EXPECT_EQ(got.plain, "Annual report");
  // nlohmann::json sorts object keys by default, so "bbox" comes first although to_json lists the
  // label first.
  EXPECT_EQ(nlohmann::json(got.blocks[0]).dump(),
            R"({"bbox":[10,20,300,40],"label":"title","text":"Annual report"})");
}

// Spaces around the label and the box are dropped, but those in the body are kept, as is its line
// feed. The plain text is the intro and both bodies joined with nothing added between them.
TEST(ParseDetBlocksTest, TwoRegionsKeepTheirBodiesExactly) {
  const DetParse got = ParseDetBlocks(
      "intro <|det|>title[1,2,3,4]<|/det|>Head\n<|det|> text [5, 6, 7, 8] <|/det|> body  ");
  ASSERT_EQ(got.blocks.size(), 2u);
  EXPECT_EQ(got.blocks[0], (DetBlock{"title", {1, 2, 3, 4}, "Head\n"}));
  EXPECT_EQ(got.blocks[1], (DetBlock{"text", {5, 6, 7, 8}, " body  "}));
  EXPECT_EQ(got.plain, "intro Head\n body  ");
}

TEST(ParseDetBlocksTest, HeaderWithoutClosingMarkerEndsAfterTheBox) {
  // With no closing marker, CoordEnd ends the header right after "]", and the text on the same
  // line becomes the body.
  const DetParse got = ParseDetBlocks("<|det|>text[1,2,3,4]same line text");
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0].text, "same line text");
  EXPECT_EQ(got.plain, "same line text");
}

TEST(ParseDetBlocksTest, OnlyAnOpeningMarkerKeepsTheRestAsText) {
  // A line feed before "]" means no header end; the header is the rest.
  const DetParse got = ParseDetBlocks("a<|det|>text [1,\n2]");
  EXPECT_TRUE(got.blocks.empty());
  // The "a" before the marker is followed directly by the refused header; the body is empty
  // because the header ran to the end.
  EXPECT_EQ(got.plain, "atext [1,\n2]");
}

TEST(ParseDetBlocksTest, FractionsAndExponentsAreTruncatedTowardZero) {
  const DetParse got = ParseDetBlocks("<|det|>t[10.7,-3.2,1e2, -0.9]<|/det|>x");
  ASSERT_EQ(got.blocks.size(), 1u);
  // 1e2 reads as 100, and -0.9 becomes 0 rather than -1. The space before it is trimmed before
  // reading.
  EXPECT_EQ(got.blocks[0].bbox, (std::array<int64_t, 4>{10, -3, 100, 0}));
}

TEST(ParseDetBlocksTest, HeadersThatDoNotReadLeaveTheirTextInPlace) {
  struct Case {
    std::string raw;
    std::string plain;
  };
  // The cases stop at different checks: "no box" has no "[", "t[1,2,3,4" has no "]" inside its
  // header, five numbers exceed the count, three fall short, and the letters and the empty slot
  // fail in ReadCoord.
  const std::vector<Case> cases = {
      {"<|det|>t[1,2,3]<|/det|>body", "t[1,2,3]body"},
      {"<|det|>t[1,2,x,4]<|/det|>body", "t[1,2,x,4]body"},
      {"<|det|>t[1,2,3,4,5]<|/det|>body", "t[1,2,3,4,5]body"},
      {"<|det|>no box<|/det|>body", "no boxbody"},
      {"<|det|>t[1,2,3,4<|/det|>body", "t[1,2,3,4body"},
      {"<|det|>t[1,2,,4]<|/det|>body", "t[1,2,,4]body"},
      {"<|det|>t[nan,2,3,4]<|/det|>body", "t[nan,2,3,4]body"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    const DetParse got = ParseDetBlocks(c.raw);
    EXPECT_TRUE(got.blocks.empty());
    EXPECT_EQ(got.plain, c.plain);
  }
}

TEST(ParseDetBlocksTest, LabelWithBracketUsesTheLastBracketForTheBox) {
  const DetParse got = ParseDetBlocks("<|det|>fig [a] [1,2,3,4]<|/det|>x");
  ASSERT_EQ(got.blocks.size(), 1u);
  // The earlier bracket stays part of the label, and the space before the box is trimmed.
  EXPECT_EQ(got.blocks[0].label, "fig [a]");
  EXPECT_EQ(got.blocks[0].bbox, (std::array<int64_t, 4>{1, 2, 3, 4}));
}

TEST(ParseDetBlocksTest, MissingClosingMarkerSpansToTheNextOne) {
  // The first header has no closing marker of its own: it runs to the second
  // region's closing marker, and its box is the last one in that span.
  const DetParse got = ParseDetBlocks("<|det|>a[1,2,3,4] first<|det|>b[5,6,7,8]<|/det|>second");
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0].label, "a[1,2,3,4] first<|det|>b");
  EXPECT_EQ(got.blocks[0].bbox, (std::array<int64_t, 4>{5, 6, 7, 8}));
  // The word "first" went into the label with the rest of the span, so only the text after the
  // closing marker remains.
  EXPECT_EQ(got.plain, "second");
}

TEST(ParseDetBlocksTest, HugeCoordinatesAreClampedAndStillYieldABlock) {
  // 1e300 is a finite double but too big for 64 bits, so this covers the clamp after truncation,
  // not the one for overflowing input.
  const DetParse got = ParseDetBlocks("<|det|>t[1e300,-1e300,0,0]<|/det|>x");
  ASSERT_EQ(got.blocks.size(), 1u);
  EXPECT_EQ(got.blocks[0].bbox[0], std::numeric_limits<int64_t>::max());
  EXPECT_EQ(got.blocks[0].bbox[1], std::numeric_limits<int64_t>::min());
}

}  // namespace
}  // namespace quorel::docblocks
