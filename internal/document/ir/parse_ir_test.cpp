/*
 * Checks ParseIR, which turns page blocks into the model's flat list of paragraphs, along with the
 * JSON form of its input and the inputs GenerateIR refuses. The helpers build blocks from
 * fractions of a fixed page width and reduce results to plain strings, so most cases compare lists
 * of texts first and flags afterwards. Results are addressed by index, so a block that is added,
 * removed or split in a case shifts the indexes checked after it.
 */
#include "internal/document/ir/doc_ir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/document/export.h"

namespace quorel::document {
namespace {

// A block from x0 to x1 (fractions of a page 1000 wide) with one line per text.
IRBlock Block(std::string label, double x0, double x1, std::vector<std::string> lines) {
  IRBlock b;
  b.label = std::move(label);
  b.polygon = {{x0 * 1000, 10}, {x1 * 1000, 10}, {x1 * 1000, 20}, {x0 * 1000, 20}};
  // Each text becomes a line with one non-bold segment; the strings are moved out, which is why
  // `lines` is taken by value.
  for (std::string& text : lines) b.lines.push_back(IRLine{{IRSeg{std::move(text), false}}});
  return b;
}

IRPage Page(std::vector<IRBlock> blocks) {
  IRPage p;
  // Must match the factor 1000 in Block, or the expected indents no longer follow from the
  // fractions.
  p.width = 1000;
  p.blocks = std::move(blocks);
  return p;
}

std::string TextOf(const Paragraph& p) {
  std::string t;
  for (const Segment& s : p.segs) t += s.text;
  return t;
}

std::vector<std::string> Texts(const std::vector<Paragraph>& paras) {
  std::vector<std::string> out;
  for (const Paragraph& p : paras) out.push_back(TextOf(p));
  return out;
}

TEST(ParseIRTest, RunningHeadersFootersAndPageNumbers) {
  DocIR ir;
  // The two headers and the footer "12" near the right edge yield no paragraph. The mid-page "13"
  // and the longer "Page 12" are kept.
  ir.pages = {Page({Block("PageHeader", 0.3, 0.7, {"Отчёт"}), Block("Text", 0.2, 0.9, {"один"}),
                    Block("PageFooter", 0.88, 0.92, {"12"}), Block("PageFooter", 0.45, 0.55, {"13"})}),
              Page({}),
              Page({Block("PageHeader", 0.3, 0.7, {"Отчёт"}), Block("Text", 0.2, 0.9, {"два"}),
                    Block("PageFooter", 0.8, 0.99, {"Page 12"})})};
  auto paras = ParseIR(ir);
  EXPECT_EQ(Texts(paras), (std::vector<std::string>{"один", "13", "два", "Page 12"}));
  EXPECT_FALSE(paras[0].page_break);
  // Index 2 is the first paragraph after the empty page: that page adds no paragraph, yet the
  // break before "два" survives.
  EXPECT_TRUE(paras[2].page_break);
  // 0.2 × 11906 − 1701 = 680.2, truncated.
  EXPECT_EQ(paras[0].indent_left, 680);
  EXPECT_TRUE(paras[0].justify);
}

TEST(ParseIRTest, ListsAcrossPagesHeadingsAndTables) {
  DocIR ir;
  ir.pages = {
      Page({Block("SectionHeader", 0.1, 0.5, {"2. Methods", "2.1. Scope", "2. "}),
            Block("Title", 0.3, 0.7, {"Центр"}), Block("Title", 0.15, 0.85, {"Широкий"}),
            Block("ListGroup", 0.1, 0.9, {"1. one 2. two 3. three", "• a • b", "3) item", "- item", "1.", "plain"})}),
      Page({Block("ListGroup", 0.1, 0.9, {"• дальше"}), Block("Table", 0.1, 0.9, {"| A | B |", "|---|---|", "| 1 | 2 |"}),
            Block("Table", 0.1, 0.9, {"| A | B |", "| 1 | 2 |"})})};
  IRBlock rule = Block("Text", 0.1, 0.9, {"ignored"});
  rule.rule = true;
  ir.pages[1].blocks.push_back(rule);
  IRBlock bare;
  bare.label = "Text";
  bare.lines = {IRLine{}};
  ir.pages[1].blocks.push_back(bare);

  auto p = ParseIR(ir);
  // The count is 3 section header lines, 2 titles, 8 list items, 1 item on the next page, 1 table,
  // 2 plain table lines, 1 rule and 1 bare block. The lone marker "1." yields nothing.
  ASSERT_EQ(p.size(), 19u);
  EXPECT_EQ(p[0].heading, 1);
  EXPECT_EQ(p[0].num_id, 3);
  EXPECT_EQ(TextOf(p[0]), "Methods");
  EXPECT_TRUE(p[1].strong);
  EXPECT_EQ(TextOf(p[1]), "2.1. Scope");
  EXPECT_EQ(p[2].num_id, 3);
  // With no text after the number there is nothing to strip it from, so the line keeps its text
  // but is still numbered.
  EXPECT_EQ(TextOf(p[2]), "2. ");
  // Both titles are symmetric about the page's middle, so symmetry alone does not centre a block:
  // the one from 0.3 to 0.7 is centred, the wider one from 0.15 to 0.85 is indented instead.
  EXPECT_TRUE(p[3].strong && p[3].center);
  EXPECT_TRUE(p[4].strong && !p[4].center);
  EXPECT_EQ(p[4].indent_left, 84);  // 0.15 × 11906 − 1701, truncated
  std::vector<std::string> texts = Texts(p);
  std::vector<std::string> items(texts.begin() + 5, texts.begin() + 14);
  // One line may hold several items: "1. one 2. two 3. three" gives three and "• a • b" gives two.
  EXPECT_EQ(items, (std::vector<std::string>{"one", "two", "three", "a", "b", "item", "item", "plain", "дальше"}));
  EXPECT_EQ(p[5].num_id, 2);
  EXPECT_EQ(p[8].num_id, 1);
  EXPECT_EQ(p[10].num_id, 2);
  EXPECT_EQ(p[11].num_id, 1);
  EXPECT_EQ(p[12].num_id, 0);
  EXPECT_FALSE(p[13].page_break);  // the list runs on across the page
  ASSERT_TRUE(p[14].table);
  // The separator line marks the block as a table but is not a row itself.
  EXPECT_EQ(p[14].table->rows.size(), 2u);
  EXPECT_EQ(texts[15], "| A | B |");  // no separator: body text
  EXPECT_TRUE(p[17].rule);
  // A line without segments still gives a paragraph with one segment, and a block without a
  // polygon gets indent 0.
  EXPECT_EQ(p[18].segs.size(), 1u);
  EXPECT_EQ(p[18].indent_left, 0);
  EXPECT_TRUE(p[18].justify);
}

TEST(ParseIRTest, IndentsAndHostileGeometry) {
  struct Case {
    double x0;
    int64_t want;
  };
  // Indents are held within 0 to 8000: 0.05 gives 595 − 1701, below zero, and 0.9 gives 9014,
  // above the limit.
  for (const Case& c : {Case{0.2, 680}, Case{0.05, 0}, Case{0.9, 8000}, Case{1e300, 8000}, Case{-1e300, 0}}) {
    DocIR ir;
    ir.pages = {Page({Block("Text", c.x0, 0.95, {"x"})})};
    EXPECT_EQ(ParseIR(ir)[0].indent_left, c.want) << c.x0;
  }
  DocIR nan;
  nan.pages = {Page({Block("Text", std::nan(""), 0.5, {"x"})})};
  nan.pages[0].width = std::nan("");
  EXPECT_EQ(ParseIR(nan)[0].indent_left, 0);
}

// Marker lengths are counted in characters and removed from the first run
// only: a three-byte "•" is never cut in half.
TEST(ParseIRTest, ListMarkersAreCountedInCharacters) {
  IRBlock b = Block("ListGroup", 0.1, 0.9, {});
  // Five lines give four paragraphs, as the third bullet has only blanks after it. " пункт" keeps
  // its leading blank because that blank belongs to the second run.
  b.lines = {
      IRLine{{IRSeg{"•", true}, IRSeg{" пункт", false}}},
      IRLine{{IRSeg{"•• ёлка", false}}},
      IRLine{{IRSeg{"– тире", false}}},
      IRLine{{IRSeg{"•  ", false}}},
      IRLine{{IRSeg{"12) ", true}, IRSeg{"двенадцать", false}}},
  };
  const auto paras = ParseIR(DocIR{"", {Page({b})}, 0, ""});
  EXPECT_EQ(Texts(paras), (std::vector<std::string>{" пункт", "ёлка", "тире", "двенадцать"}));
  for (const Paragraph& p : paras) {
    EXPECT_TRUE(base::ValidUtf8(TextOf(p))) << TextOf(p);
  }
  ASSERT_EQ(paras.size(), 4u);
  EXPECT_EQ(paras[0].num_id, 1);
  // The bold run held only the marker and is gone, so the first segment left is the non-bold text.
  EXPECT_FALSE(paras[0].segs[0].bold);
  EXPECT_EQ(paras[3].num_id, 2);
}

TEST(DocIRJsonTest, ReadsWritesAndRefusesWrongTypes) {
  auto j = nlohmann::json::parse(R"({"engine":"m","ms":5,"pages":[{"width":100,"blocks":[
      {"label":"Text","polygon":[[10,0],[90,0]],"lines":[{"segs":[{"text":"Привет","bold":true}]}],"extra":1}]}]})");
  auto ir = DocIRFromJson(j);
  ASSERT_TRUE(ir.has_value());
  EXPECT_EQ(ir->pages[0].blocks[0].lines[0].segs[0].text, "Привет");
  auto again = DocIRFromJson(DocIRToJson(*ir));
  ASSERT_TRUE(again.has_value());
  // Compared as JSON after a second round trip, so the unknown key "extra" is accepted on reading
  // without having to be kept.
  EXPECT_EQ(DocIRToJson(*again), DocIRToJson(*ir));

  // In turn: an object for the page list, a string for a width, a point with one coordinate, and
  // an array at the top level.
  for (const char* bad : {R"({"pages":{}})", R"({"pages":[{"width":"wide"}]})",
                          R"({"pages":[{"blocks":[{"polygon":[[1]]}]}]})", "[]"}) {
    EXPECT_FALSE(DocIRFromJson(nlohmann::json::parse(bad)).has_value()) << bad;
  }
}

TEST(GenerateIRTest, EmptyRepresentationIsRefused) {
  EXPECT_EQ(GenerateIR("docx", nullptr, "t").error().What(), "empty document IR");
  DocIR empty;
  EXPECT_EQ(GenerateIR("docx", &empty, "t").error().What(), "empty document IR");
  // One page without blocks is enough to count as a document; a null pointer or an empty page list
  // is not.
  DocIR blank;
  blank.pages.push_back(IRPage{});
  EXPECT_TRUE(GenerateIR("docx", &blank, "t").has_value());
  EXPECT_TRUE(GenerateIR("pdf", &blank, "t").has_value());
  EXPECT_FALSE(GenerateIR("odt", &blank, "t").has_value());
}

}  // namespace
}  // namespace quorel::document
