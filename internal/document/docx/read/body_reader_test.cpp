/*
 * Runs small WordprocessingML bodies through the whole DOCX parse and checks the paragraph list
 * that comes out. The shared helper packs a body, its relationships and any extra parts into an
 * in-memory package, so a test states just the markup it cares about. Tables and section
 * properties are then reached through the paragraph entries that hold them, and headers and
 * footers through the section properties. The last test skips the package and runs the block walks
 * directly on an XML tree.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/docx_parser.h"
#include "internal/document/docx/read/xml_tree.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::document {
namespace {

using testing::MiniDocx;

// A failed parse is recorded without stopping the test, and the caller gets an empty document.
// Callers therefore check the size with ASSERT or index with at() before they use a paragraph.
DocxDoc Read(const std::string& body, testing::TestRels rels = {},
             std::map<std::string, std::string> parts = {}) {
  auto doc = ParseDocx(MiniDocx(body, rels, parts), false);
  // The message is built just when the check fails, so error() is not read from a result that
  // holds a document.
  EXPECT_TRUE(doc) << doc.error().What();
  return doc ? std::move(*doc) : DocxDoc{};
}

std::string Text(const Paragraph& p) {
  std::string s;
  for (const Segment& seg : p.segs) s += seg.text;
  return s;
}

// This is a plain char array, so a concatenation must start from a std::string; two arrays cannot
// be joined with +.
const char kP[] = "<w:p><w:r><w:t>x</w:t></w:r></w:p>";

TEST(DocxBodyTest, OneParagraphPerBlockInOrder) {
  DocxDoc doc = Read(std::string(kP) + kP + "<w:tbl><w:tr><w:tc>" + kP +
                     "</w:tc></w:tr></w:tbl><w:sectPr/>");
  // Two paragraphs, one entry for the whole table and one for the body-level sectPr make four. The
  // paragraph inside the cell belongs to the table and is not counted here.
  ASSERT_EQ(doc.paras.size(), 4u);
  EXPECT_TRUE(doc.paras[2].table);
  EXPECT_TRUE(doc.paras[3].sect_pr);
  EXPECT_TRUE(doc.paras[3].synthetic_sect);
  EXPECT_FALSE(doc.paras[0].synthetic_sect);
}

TEST(DocxBodyTest, WrappersAreTransparentAndAlternateContentPicksOneBranch) {
  // The first AlternateContent has both branches and Choice wins. The second has two Fallbacks and
  // no Choice, and the later one, "f2", is taken, so five source paragraphs give three.
  DocxDoc doc = Read(
      "<w:sdt><w:sdtContent><w:p><w:r><w:t>in sdt</w:t></w:r></w:p></w:sdtContent></w:sdt>"
      "<mc:AlternateContent><mc:Choice><w:p><w:r><w:t>choice</w:t></w:r></w:p></mc:Choice>"
      "<mc:Fallback><w:p><w:r><w:t>fallback</w:t></w:r></w:p></mc:Fallback></mc:AlternateContent>"
      "<mc:AlternateContent><mc:Fallback><w:p><w:r><w:t>f1</w:t></w:r></w:p></mc:Fallback>"
      "<mc:Fallback><w:p><w:r><w:t>f2</w:t></w:r></w:p></mc:Fallback></mc:AlternateContent>");
  ASSERT_EQ(doc.paras.size(), 3u);
  EXPECT_EQ(Text(doc.paras[0]), "in sdt");
  EXPECT_EQ(Text(doc.paras[1]), "choice");
  EXPECT_EQ(Text(doc.paras[2]), "f2");
}

TEST(DocxBodyTest, TableBordersHeaderRowsSpansAndMerges) {
  struct Case {
    std::string tbl_pr;
    bool bordered;
  };
  // No tblPr at all counts as bordered, while listed sides that are nil or none do not. Single
  // lines on start and end leave the table unbordered, and an insideH without a value is enough to
  // make it bordered.
  const Case borders[] = {
      {"", true},
      {"<w:tblPr><w:tblBorders><w:top w:val=\"nil\"/><w:left w:val=\"none\"/></w:tblBorders></w:tblPr>",
       false},
      {"<w:tblPr><w:tblBorders><w:start w:val=\"single\"/><w:end w:val=\"single\"/></w:tblBorders></w:tblPr>",
       false},
      {"<w:tblPr><w:tblBorders><w:top w:val=\"nil\"/><w:insideH/></w:tblBorders></w:tblPr>", true},
  };
  for (const Case& c : borders) {
    SCOPED_TRACE(c.tbl_pr);
    DocxDoc doc = Read("<w:tbl>" + c.tbl_pr + "<w:tr><w:tc>" + kP + "</w:tc></w:tr></w:tbl>");
    ASSERT_TRUE(doc.paras.at(0).table);
    EXPECT_EQ(doc.paras[0].table->bordered, c.bordered);
    EXPECT_EQ(doc.paras[0].table->sig_table, !c.bordered);
  }

  const std::string head = "<w:trPr><w:tblHeader/></w:trPr>";
  // One table packs many cases to keep the expectations together. Its third row nests a table, and
  // its fourth holds a cell reachable through an sdt wrapper alone.
  DocxDoc doc = Read(
      "<w:tbl><w:tblPr><w:tblLayout w:type=\" Fixed \"/></w:tblPr>"
      "<w:tblGrid><w:gridCol w:w=\"100\"/><w:gridCol w:w=\"-5\"/><w:gridCol/></w:tblGrid>"
      "<w:tr>" + head + "<w:tc><w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>" + kP + "</w:tc></w:tr>"
      "<w:tr>" + head + "<w:tc><w:tcPr><w:gridSpan w:val=\"1\"/><w:vMerge w:val=\"RESTART\"/>"
      "<w:shd w:fill=\"abc\"/></w:tcPr>" + kP + "</w:tc></w:tr>"
      "<w:tr><w:tc><w:tcPr><w:vMerge/><w:shd w:fill=\"auto\"/></w:tcPr><w:tbl><w:tr><w:tc>" + kP +
      "</w:tc></w:tr></w:tbl></w:tc></w:tr>"
      "<w:tr><w:trPr/><w:sdt><w:sdtContent><w:tc>" + kP + "</w:tc></w:sdtContent></w:sdt></w:tr>"
      "<w:tr>" + head + "<w:tc>" + kP + "</w:tc></w:tr></w:tbl>");
  const DocTable& t = *doc.paras.at(0).table;
  EXPECT_EQ(t.layout, "fixed");
  // The negative width and the missing one both become 0, yet keep their places, so later columns
  // do not shift.
  EXPECT_EQ(t.grid, (std::vector<int64_t>{100, 0, 0}));
  ASSERT_EQ(t.rows.size(), 4u);  // the row of only a wrapped cell is dropped
  // Three rows carry tblHeader, but the last of them comes after an unmarked row, so just the
  // leading run of two counts.
  EXPECT_EQ(t.header_rows, 2);
  EXPECT_EQ(t.rows[0][0].grid_span, 2);
  // A span of 1 is stored as 0, the same as no span, while the span of 2 above is kept.
  EXPECT_EQ(t.rows[1][0].grid_span, 0);
  EXPECT_TRUE(t.rows[1][0].v_merge_start);
  // The three-digit fill "abc" is widened by doubling each digit, and the "auto" fill in the next
  // row gives an empty string.
  EXPECT_EQ(t.rows[1][0].shading, "aabbcc");
  EXPECT_TRUE(t.rows[2][0].v_merge_cont);
  EXPECT_EQ(t.rows[2][0].shading, "");
  ASSERT_EQ(t.rows[2][0].paras.size(), 1u);
  EXPECT_TRUE(t.rows[2][0].paras[0].table);  // a nested table
}

TEST(DocxBodyTest, SectionProperties) {
  // The first section sits in a paragraph's pPr and so belongs to a real paragraph; the second is
  // the body's own.
  DocxDoc doc = Read(
      "<w:p><w:pPr><w:sectPr><w:pgSz w:w=\"16838\" w:h=\"11906\" w:orient=\"portrait\"/>"
      "<w:pgMar w:top=\"1134\"/><w:titlePg w:val=\"0\"/></w:sectPr></w:pPr></w:p>"
      "<w:sectPr><w:pgSz w:w=\"11906\"/></w:sectPr>");
  const SectProps& s = *doc.paras.at(0).sect_pr;
  // The page is declared 16838 by 11906 and portrait. The sides come out swapped, and the
  // orientation is landscape despite the attribute.
  EXPECT_EQ(s.pg_sz_w, 11906);
  EXPECT_EQ(s.pg_sz_h, 16838);
  EXPECT_EQ(s.orient, "landscape");
  EXPECT_EQ(s.pg_mar_top, 1134);
  // Margins that pgMar leaves out read as -1, which keeps them apart from a margin of 0.
  EXPECT_EQ(s.pg_mar_right, -1);
  EXPECT_EQ(s.pg_mar_gutter, -1);
  EXPECT_TRUE(s.title_pg);
  EXPECT_FALSE(doc.paras[0].synthetic_sect);
  const SectProps& last = *doc.paras.at(1).sect_pr;
  // A width without a height is not kept: both sides read 0.
  EXPECT_EQ(last.pg_sz_w, 0);
  EXPECT_EQ(last.pg_sz_h, 0);
}

// Each part is parsed as a document of its own, so the root must declare the namespaces itself.
// The extra markup follows the text run, which puts a picture at segment 1, after the text at
// segment 0.
std::string HdrPart(const std::string& root, const std::string& text, const std::string& extra = "") {
  return "<w:" + root + " " + testing::kWordNs + "><w:p><w:r><w:t>" + text + "</w:t></w:r>" + extra +
         "</w:p></w:" + root + ">";
}

TEST(DocxBodyTest, HeaderAndFooterReferences) {
  DocxDoc doc = Read(
      "<w:sectPr><w:headerReference w:type=\"default\" r:id=\"h1\"/>"
      "<w:headerReference w:type=\"default\" r:id=\"h2\"/><w:headerReference w:type=\"EVEN\" r:id=\"h3\"/>"
      "<w:headerReference w:type=\"odd\" r:id=\"gone\"/><w:footerReference w:type=\"first\" r:id=\"f1\"/>"
      "<w:footerReference r:id=\"bad\"/></w:sectPr>",
      {{"h1", "/word/header1.xml"}, {"h2", "word/header2.xml"}, {"h3", "header3.xml"},
       {"gone", "nothing.xml"}, {"f1", "footer1.xml"}, {"bad", "footer2.xml"}},
      {{"word/header1.xml", HdrPart("hdr", "one")},
       {"word/header2.xml", HdrPart("hdr", "two")},
       {"word/header3.xml", HdrPart("hdr", "three")},
       {"word/footer1.xml", HdrPart("ftr", "foot")},
       {"word/footer2.xml", "<w:ftr"}});
  const SectProps& s = *doc.paras.at(0).sect_pr;
  // Two headers remain from four references: h2 replaces h1 for the same type, "EVEN" is stored in
  // lower case, and "odd" is dropped because its target is not in the package. The targets
  // "word/header2.xml" and "header3.xml" both resolve to parts under word/.
  ASSERT_EQ(s.headers.size(), 2u);
  EXPECT_EQ(Text(s.headers.at("default")[0]), "two");
  EXPECT_EQ(Text(s.headers.at("even")[0]), "three");
  // The footer whose part is cut off mid-tag is left out without failing the parse of the
  // document.
  ASSERT_EQ(s.footers.size(), 1u);
  EXPECT_EQ(Text(s.footers.at("first")[0]), "foot");
}

TEST(DocxBodyTest, HeaderPicturesResolveThroughTheHeadersOwnRelationships) {
  // The two images have equal length and differ in their last four bytes, so only a comparison of
  // content can tell which one was loaded. Both are referenced by the same id, "img".
  const std::string main_png = "\x89PNG\r\n\x1a\nmain";
  const std::string hdr_png = "\x89PNG\r\n\x1a\nhdr!";
  DocxDoc doc = Read(
      "<w:p><w:r><w:drawing><a:blip r:embed=\"img\"/></w:drawing></w:r></w:p>"
      "<w:sectPr><w:headerReference r:id=\"h\"/></w:sectPr>",
      {{"img", "media/main.png"}, {"h", "header1.xml"}},
      {{"word/header1.xml",
        HdrPart("hdr", "t", "<w:r><w:drawing><a:blip r:embed=\"img\"/></w:drawing></w:r>")},
       {"word/_rels/header1.xml.rels", testing::RelsXml({{"img", "media/hdr.png"}})},
       {"word/media/main.png", main_png},
       {"word/media/hdr.png", hdr_png}});
  EXPECT_EQ(doc.paras.at(0).segs.at(0).image->data, main_png);
  // The reference has no type, and the header is filed under "default".
  const auto& hdr = doc.paras.at(1).sect_pr->headers.at("default");
  EXPECT_EQ(hdr[0].segs.at(1).image->data, hdr_png);
}

TEST(DocxBodyTest, BlockWalks) {
  auto tree = ParseXmlTree(
      "<w:body><w:p/><w:customXml><w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl></w:customXml>"
      "<w:sectPr/></w:body>");
  ASSERT_TRUE(tree);
  // Over the same tree, with a paragraph, a wrapped table and a sectPr, the two walks differ by
  // one block.
  EXPECT_EQ(SectionBlocks(*tree->Root()).size(), 3u);
  EXPECT_EQ(BodyBlocks(*tree->Root()).size(), 2u);
}

}  // namespace
}  // namespace quorel::document
