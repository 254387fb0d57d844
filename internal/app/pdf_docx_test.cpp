/*
 * Checks, on small in-memory documents, the text replacement, the proofreading round trip and the
 * output file name. Small builders nest segments into lines, blocks and a one-page DocIR, so a
 * test can spell out its input inline. Proofreading is covered step by step: places are collected,
 * numbered in a prompt, cut out of a reply by marker and written back into the representation they
 * came from. Replies and corrections are literal strings, so no model is called.
 */
#include "internal/app/pdf_docx.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorel::app {
namespace {

using document::DocIR;
using document::IRBlock;
using document::IRLine;
using document::IRSeg;

IRLine Line(std::vector<IRSeg> segs) { return IRLine{std::move(segs)}; }
IRBlock Block(std::string label, std::vector<IRLine> lines, bool rule = false) {
  IRBlock b;
  b.label = std::move(label);
  b.lines = std::move(lines);
  b.rule = rule;
  return b;
}
DocIR OnePage(std::vector<IRBlock> blocks) {
  DocIR ir;
  ir.pages.push_back({.index = 0, .width = 595, .height = 842, .blocks = std::move(blocks)});
  return ir;
}
std::vector<std::string> Texts(const IRBlock& b) {
  std::vector<std::string> out;
  for (const IRLine& l : b.lines) out.push_back(IRLineText(l));
  return out;
}

TEST(ApplyReplaceTest, EverySegmentWithoutOverlapsNeverAcrossSegments) {
  DocIR ir = OnePage({Block("Text", {Line({{"banana", true}, {"a", false}}),
                                     Line({{"aaa", false}}), Line({{"x", false}, {"y", false}})})});
  // An empty search text matches at every position, so it has to be a no-op; "banana" must survive
  // it.
  ApplyReplace(ir, "", "zzz");
  EXPECT_EQ(ir.pages[0].blocks[0].lines[0].segs[0].text, "banana");
  ApplyReplace(ir, "a", "b");
  EXPECT_EQ(ir.pages[0].blocks[0].lines[0].segs[0].text, "bbnbnb");
  EXPECT_TRUE(ir.pages[0].blocks[0].lines[0].segs[0].bold);
  EXPECT_EQ(ir.pages[0].blocks[0].lines[0].segs[1].text, "b");
  // The second line is "bbb" by now. Matching left to right takes the first two letters and leaves
  // one, giving "cb"; an overlapping match would find "bb" twice.
  ApplyReplace(ir, "bb", "c");
  EXPECT_EQ(ir.pages[0].blocks[0].lines[1].segs[0].text, "cb");
  ApplyReplace(ir, "xy", "!");
  EXPECT_EQ(IRLineText(ir.pages[0].blocks[0].lines[2]), "xy");
}

TEST(ProofreadTest, PlacesSkipTablesHeadingsAndRules) {
  const DocIR ir = OnePage({
      Block("SectionHeader", {Line({{"Глава 1", true}})}),
      Block("Text", {Line({{" Один ", false}, {"блок ", true}})}),
      Block("Table", {Line({{"a|b", false}})}),
      Block("TableRow", {Line({{"c|d", false}})}),
      Block("Title", {Line({{"Заголовок", false}})}),
      Block("Text", {Line({{"—", false}})}, /*rule=*/true),
      Block("ListGroup", {Line({{"1. раз", false}}), Line({{"  ", false}}), Line({{"2. два", false}})}),
      Block("Text", {}),
  });
  const std::vector<IRPlace> places = ProofreadPlaces(ir);
  // Fatal on purpose: the checks below index places 0 to 2.
  ASSERT_EQ(places.size(), 3u);
  EXPECT_EQ(places[0].block, 1u);
  EXPECT_EQ(places[0].line, -1);
  EXPECT_EQ(places[0].text, "Один блок");
  EXPECT_EQ(places[1].line, 0);
  // The blank middle line yields no place, yet the third line keeps its own index 2, because the
  // write-back uses it to address the block's lines.
  EXPECT_EQ(places[2].line, 2);
  const std::string prompt = ProofreadPrompt(places);
  EXPECT_TRUE(prompt.starts_with("Ты — корректор текста"));
  // Markers count places from 0 across the whole document, so they match neither block nor line
  // indices.
  EXPECT_NE(prompt.find("без пояснений.\n\n---\n[[0]] Один блок\n[[1]] 1. раз\n[[2]] 2. два\n"),
            std::string::npos);
}

TEST(ProofreadTest, RepliesAreReadByMarkerPosition) {
  struct Case {
    std::string reply;
    size_t places;
    std::vector<std::string> want;  // empty: too few markers
  };
  const Case kCases[] = {
      {"[[0]] a\n[[1]] b", 2, {"a", "b"}},
      {"вот:\n[[1]] a\n[[2]] b\n", 2, {"a", "b"}},       // numbered from 1, preamble ignored
      {"[[0]] a [[1]] b [[2]] extra", 2, {"a", "b"}},    // one marker too many
      {"[[0]] a", 2, {}},                                // one too few
      {"[[0]]\n[[1]] b\nc", 2, {"", "b\nc"}},
      {"[[x]] a [[ 1]] b [0] c", 1, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.reply);
    size_t markers = 0;
    const std::vector<std::string> got = ProofreadTexts(c.reply, c.places, markers);
    EXPECT_EQ(got, c.want);
    // An empty expectation stands for a refused reply, which the marker count confirms. In the
    // last case "[[x]]", "[[ 1]]" and "[0]" all fail to count as markers.
    if (c.want.empty()) EXPECT_LT(markers, c.places);
  }
}

TEST(ProofreadTest, WriteBackSplitsBlocksKeepsSplitLinesDropsBold) {
  DocIR ir = OnePage({
      Block("Text", {Line({{"1. раз 2. два", true}})}),
      Block("Text", {Line({{"строка", true}}), Line({{"вторая", true}}), Line({{"третья", true}})}),
  });
  const std::vector<IRPlace> places = ProofreadPlaces(ir);
  // One place for the single-line block and three for the other; the corrections below pair with
  // them by position.
  ASSERT_EQ(places.size(), 4u);
  // The first correction replaces a whole block, so it may grow to two lines. Block indices do not
  // shift, so the later places stay valid.
  ApplyProofread(ir, places, {"1. раз\n 2. два \n\n", "строка", "вто\nрая", ""});
  EXPECT_EQ(Texts(ir.pages[0].blocks[0]), (std::vector<std::string>{"1. раз", "2. два"}));
  EXPECT_FALSE(ir.pages[0].blocks[0].lines[1].segs[0].bold);
  const IRBlock& multi = ir.pages[0].blocks[1];
  EXPECT_EQ(Texts(multi), (std::vector<std::string>{"строка", "вторая", "третья"}));
  EXPECT_FALSE(multi.lines[0].segs[0].bold);  // same text, still rewritten
  EXPECT_TRUE(multi.lines[1].segs[0].bold);   // two lines for one: left alone
  EXPECT_TRUE(multi.lines[2].segs[0].bold);   // empty: left alone
}

TEST(PDFDocxFileNameTest, LocalTimeStampThenStem) {
  struct tm local {};
  local.tm_year = 2026 - 1900;
  local.tm_mon = 0;
  local.tm_mday = 2;
  local.tm_hour = 3;
  local.tm_min = 4;
  local.tm_sec = 5;
  // A negative value lets mktime work out daylight saving itself, so the stamp reads 03:04:05 in
  // whatever time zone the test runs.
  local.tm_isdst = -1;
  const base::WallTime t = std::chrono::system_clock::from_time_t(mktime(&local));
  EXPECT_EQ(PDFDocxFileName(t, "export"), "20260102-030405-export.docx");
}

}  // namespace
}  // namespace quorel::app
