/*
 * Runs small pieces of paragraph XML through the reader and checks the model paragraphs that come
 * out. Read packs a body with default styles and numbering into a package and parses it, and One
 * narrows that to the first paragraph. The tests of run properties and visible text skip the
 * package and work on a bare element tree. Segment counts are asserted before indexing, since a
 * wrong count would otherwise read past the list.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/docx/read/run_props.h"
#include "internal/document/docx/read/visible_text.h"
#include "internal/document/docx/read/xml_tree.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::document {
namespace {

using testing::MiniDocx;

const char kHeadingStyles[] =
    "<w:styles xmlns:w=\"w\"><w:style w:type=\"paragraph\" w:styleId=\"Heading1\">"
    "<w:name w:val=\"heading 1\"/><w:rPr><w:b/></w:rPr></w:style></w:styles>";

// Number 1 leads to bullets and number 2 to decimals, each through its abstract definition. Only
// level 0 is defined, so deeper levels exercise the fallback to it.
const char kNumbering[] =
    "<w:numbering xmlns:w=\"w\">"
    "<w:abstractNum w:abstractNumId=\"0\"><w:lvl w:ilvl=\"0\"><w:numFmt w:val=\"bullet\"/></w:lvl>"
    "</w:abstractNum><w:abstractNum w:abstractNumId=\"1\"><w:lvl w:ilvl=\"0\">"
    "<w:numFmt w:val=\"decimal\"/></w:lvl></w:abstractNum>"
    "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num>"
    "<w:num w:numId=\"2\"><w:abstractNumId w:val=\"1\"/></w:num></w:numbering>";

DocxDoc Read(const std::string& body, testing::TestRels rels = {},
             std::map<std::string, std::string> parts = {}) {
  // emplace keeps an entry that is already there, so a test can pass its own styles or numbering
  // part in place of the default.
  parts.emplace("word/styles.xml", kHeadingStyles);
  parts.emplace("word/numbering.xml", kNumbering);
  auto doc = ParseDocx(MiniDocx(body, rels, parts), false);
  EXPECT_TRUE(doc) << doc.error().What();
  return doc ? std::move(*doc) : DocxDoc{};
}

Paragraph One(const std::string& p_inner, testing::TestRels rels = {},
              std::map<std::string, std::string> parts = {}) {
  DocxDoc doc = Read("<w:p>" + p_inner + "</w:p>", std::move(rels), std::move(parts));
  // An empty paragraph is returned when nothing was read, so a test fails on its checks instead of
  // indexing an empty list.
  return doc.paras.empty() ? Paragraph{} : doc.paras[0];
}

// How the text is split into runs must not show: Hel and lo become one segment, while the bold run
// starts a new one and the plain run after it another, which gives three.
TEST(DocxParagraphTest, EqualFormattingJoinsDifferentSplits) {
  Paragraph p = One("<w:r><w:t>Hel</w:t></w:r><w:r><w:t>lo</w:t></w:r>"
                    "<w:r><w:rPr><w:b/></w:rPr><w:t> big</w:t></w:r><w:r><w:t> end</w:t></w:r>");
  ASSERT_EQ(p.segs.size(), 3u);
  EXPECT_EQ(p.segs[0].text, "Hello");
  EXPECT_EQ(p.segs[1].text, " big");
  EXPECT_TRUE(p.segs[1].bold);
  EXPECT_FALSE(p.segs[2].bold);
}

// Both runs sit in a bold heading style. The first switches bold off itself and keeps that; the
// second says nothing, so its bold comes with bold_from_style set.
TEST(DocxParagraphTest, HeadingStyleBoldUnlessTheRunSaysOtherwise) {
  Paragraph p = One("<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>"
                    "<w:r><w:rPr><w:b w:val=\"0\"/></w:rPr><w:t>plain</w:t></w:r><w:r><w:t>styled</w:t></w:r>");
  EXPECT_EQ(p.heading, 1);
  EXPECT_EQ(p.outline_lvl, 0);
  EXPECT_EQ(p.p_style, "Heading1");
  ASSERT_EQ(p.segs.size(), 2u);
  EXPECT_FALSE(p.segs[0].bold);
  EXPECT_FALSE(p.segs[0].bold_from_style);
  EXPECT_TRUE(p.segs[1].bold);
  EXPECT_TRUE(p.segs[1].bold_from_style);
}

// Level 6 would be heading 7 and is capped at 4, with the outline level kept. Level 9 is outside 0
// to 8, so the style decides, and without one the heading stays 0.
TEST(DocxParagraphTest, DirectOutlineLevel) {
  Paragraph six = One("<w:pPr><w:outlineLvl w:val=\"6\"/></w:pPr><w:r><w:t>x</w:t></w:r>");
  EXPECT_EQ(six.heading, 4);
  EXPECT_EQ(six.outline_lvl, 6);
  Paragraph nine = One("<w:pPr><w:pStyle w:val=\"Heading1\"/><w:outlineLvl w:val=\"9\"/></w:pPr>");
  EXPECT_EQ(nine.heading, 1);
  EXPECT_EQ(One("<w:pPr><w:outlineLvl w:val=\"9\"/></w:pPr>").heading, 0);
}

// Spaces around a number are accepted, an unreadable number leaves the field at its default, and a
// given first-line indent of 0 still raises first_line_set.
TEST(DocxParagraphTest, ParagraphProperties) {
  Paragraph p = One("<w:pPr><w:jc w:val=\"both\"/><w:ind w:left=\" 720 \" w:firstLine=\"0\"/>"
                    "<w:spacing w:before=\"120\" w:after=\"x\"/><w:keepNext w:val=\"0\"/></w:pPr>");
  EXPECT_TRUE(p.justify);
  EXPECT_EQ(p.indent_left, 720);
  EXPECT_TRUE(p.first_line_set);
  EXPECT_EQ(p.first_line, 0);
  EXPECT_EQ(p.spacing_before, 120);
  EXPECT_EQ(p.spacing_after, 0);
  EXPECT_TRUE(p.keep_with_next);
  EXPECT_FALSE(One("<w:pPr><w:jc w:val=\"left\"/></w:pPr>").center);
  EXPECT_TRUE(One("<w:pPr><w:jc w:val=\"center\"/></w:pPr>").center);
}

// The expected num_id is the list kind, not the id in the XML. For the unknown number 7 both
// fields stay 0, since the level is stored only once a format is found.
TEST(DocxParagraphTest, ListKinds) {
  struct Case {
    std::string num_pr;
    int64_t num_id;
    int64_t ilvl;
  };
  const Case cases[] = {
      {"<w:ilvl w:val=\"1\"/><w:numId w:val=\"1\"/>", 1, 1},
      {"<w:ilvl w:val=\"12\"/><w:numId w:val=\"2\"/>", 2, 9},  // level clamped; level 0's format
      {"<w:numId w:val=\"0\"/>", 0, 0},
      {"<w:ilvl w:val=\"3\"/><w:numId w:val=\"7\"/>", 0, 0},  // unknown numbering
      {"<w:ilvl w:val=\"3\"/>", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.num_pr);
    Paragraph p = One("<w:pPr><w:numPr>" + c.num_pr + "</w:numPr></w:pPr>");
    EXPECT_EQ(p.num_id, c.num_id);
    EXPECT_EQ(p.ilvl, c.ilvl);
  }
}

TEST(DocxParagraphTest, ComplexAndSimpleFields) {
  auto field = [](const std::string& instr) {
    return "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r><w:r><w:instrText>" + instr +
           "</w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
           "<w:r><w:t>3</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
  };
  Paragraph page = One("<w:r><w:t>Page </w:t></w:r>" + field(" PAGE \\* MERGEFORMAT "));
  ASSERT_EQ(page.segs.size(), 2u);
  EXPECT_EQ(page.segs[1].field, "PAGE");
  EXPECT_EQ(page.segs[1].text, "3");
  // PAGEREF begins with PAGE but is a different field, so its result stays as ordinary text with
  // no field name.
  Paragraph ref = One(field(" PAGEREF _Toc1 \\h "));
  ASSERT_EQ(ref.segs.size(), 1u);
  EXPECT_EQ(ref.segs[0].field, "");
  EXPECT_EQ(ref.segs[0].text, "3");
  Paragraph simple = One("<w:fldSimple w:instr=\" NUMPAGES \"><w:r><w:t>12</w:t></w:r></w:fldSimple>");
  ASSERT_EQ(simple.segs.size(), 1u);
  EXPECT_EQ(simple.segs[0].field, "NUMPAGES");
  EXPECT_EQ(simple.segs[0].text, "12");
  Paragraph open = One("<w:r><w:fldChar w:fldCharType=\"begin\"/><w:instrText>PAGE</w:instrText>"
                       "<w:fldChar w:fldCharType=\"separate\"/><w:t>9</w:t></w:r>");
  EXPECT_TRUE(open.segs.empty());  // never ended: dropped
  // The name has to match as a whole word, in upper or lower case.
  EXPECT_EQ(FieldNameFromInstr("SECTIONPAGES"), "");
  EXPECT_EQ(FieldNameFromInstr(" numpages "), "NUMPAGES");
  EXPECT_EQ(FieldNameFromInstr("PAGEREF x"), "");
}

TEST(DocxParagraphTest, RevisionsBookmarksAndSymbolsBecomeVerbatimPieces) {
  DocxDoc doc = Read(
      "<w:p><w:ins w:id=\"1\"><w:r><w:t>abc</w:t></w:r></w:ins>"
      "<w:del w:id=\"2\"><w:r><w:delText>xyz</w:delText></w:r></w:del>"
      "<w:bookmarkStart w:id=\"0\" w:name=\"b\"/><w:r><w:t>word</w:t></w:r><w:bookmarkEnd w:id=\"0\"/>"
      "<w:r><w:rPr><w:i/></w:rPr><w:sym w:font=\"Wingdings\" w:char=\"F04A\"/></w:r></w:p>");
  const Paragraph& p = doc.paras.at(0);
  // The insertion gives two segments, its XML and its shadow text; the deletion, the two bookmark
  // ends, the word and the symbol give one each, seven in all. Keys go only to the five verbatim
  // pieces, so the last is raw5.
  ASSERT_EQ(p.segs.size(), 7u);
  EXPECT_EQ(doc.raw.at(p.segs[0].raw_id), "<w:ins w:id=\"1\"><w:r><w:t>abc</w:t></w:r></w:ins>");
  EXPECT_TRUE(p.segs[1].shadow_text);
  EXPECT_EQ(p.segs[1].text, "abc");
  EXPECT_EQ(doc.raw.at(p.segs[2].raw_id), "<w:del w:id=\"2\"><w:r><w:delText>xyz</w:delText></w:r></w:del>");
  EXPECT_EQ(doc.raw.at(p.segs[3].raw_id), "<w:bookmarkStart w:id=\"0\" w:name=\"b\"/>");
  EXPECT_EQ(p.segs[4].text, "word");
  EXPECT_EQ(doc.raw.at(p.segs[5].raw_id), "<w:bookmarkEnd w:id=\"0\"/>");
  EXPECT_EQ(doc.raw.at(p.segs[6].raw_id),
            "<w:r><w:rPr><w:i/></w:rPr><w:sym w:font=\"Wingdings\" w:char=\"F04A\"/></w:r>");
  EXPECT_EQ(p.unread_text, std::vector<std::string>{"xyz"});
  EXPECT_EQ(p.segs[0].raw_id, "raw1");
  EXPECT_EQ(p.segs[6].raw_id, "raw5");
}

TEST(DocxParagraphTest, UnknownContentKeepsItsTextAsUnread) {
  Paragraph p = One("<w:sdt><w:sdtContent><w:r><w:t>in control</w:t></w:r></w:sdtContent></w:sdt>"
                    "<w:r><w:delText>gone</w:delText></w:r>");
  ASSERT_EQ(p.segs.size(), 1u);
  EXPECT_FALSE(p.segs[0].raw_id.empty());
  EXPECT_EQ(p.unread_text, (std::vector<std::string>{"in control", "gone"}));
}

TEST(DocxParagraphTest, LinksPicturesAndWhiteSpace) {
  // The part has no extension in its name, so the kind must be read from the PNG signature at the
  // start of these bytes.
  const std::string png = "\x89PNG\r\n\x1a\n0000";
  Paragraph p = One(
      "<w:hyperlink r:id=\"L\"><w:r><w:t>site</w:t></w:r></w:hyperlink>"
      "<w:hyperlink r:id=\"missing\"><w:r><w:t> plain</w:t></w:r></w:hyperlink>"
      "<w:r><w:drawing><a:blip r:embed=\"img\"/></w:drawing></w:r>"
      "<w:r><w:drawing><a:blip r:embed=\"ext\"/></w:drawing></w:r>"
      "<w:r><w:t xml:space=\"preserve\"> a  b </w:t></w:r><w:t>  bare  </w:t>",
      {{"L", " https://example.com/x "}, {"img", "media/pic"}, {"ext", "http://x/y.png"}},
      {{"word/media/pic", png}});
  // The unknown link id still keeps its text, as a segment without href; the last run and the bare
  // text join, so five segments remain.
  ASSERT_EQ(p.segs.size(), 5u);
  EXPECT_EQ(p.segs[0].href, "https://example.com/x");
  EXPECT_EQ(p.segs[1].href, "");
  ASSERT_TRUE(p.segs[2].image);
  EXPECT_EQ(p.segs[2].image->data, png);
  EXPECT_EQ(p.segs[2].image->ext, "png");  // sniffed: the target has no extension
  EXPECT_FALSE(p.segs[3].raw_id.empty());  // external: kept verbatim
  EXPECT_EQ(p.segs[4].text, " a  b bare");  // a bare w:t is trimmed, then joins
  EXPECT_TRUE(p.unread_text.empty());
}

RunFmt Fmt(void (*set)(RunFmt&)) {
  RunFmt f;
  set(f);
  return f;
}

TEST(DocxParagraphTest, RunProperties) {
  struct Case {
    std::string rpr;
    RunFmt want;
    bool bold_set;
  };
  // bold_set is true only for a value that reads as on or off: maybe leaves both it and bold
  // false. Keywords are matched without regard to case, and the colour F00 is widened to FF0000.
  const Case cases[] = {
      {"<w:u w:val=\"none\"/>", {}, false},
      {"<w:u w:val=\"wave\"/>", {}, false},
      {"<w:u/>", {}, false},
      {"<w:u w:val=\"Double\"/>", Fmt([](RunFmt& f) { f.underline = true; }), false},
      {"<w:color w:val=\"auto\"/>", {}, false},
      {"<w:color w:val=\"F00\"/>", Fmt([](RunFmt& f) { f.color = "FF0000"; }), false},
      {"<w:rFonts w:ascii=\"Times New Roman\" w:hAnsi=\"x\"/>", Fmt([](RunFmt& f) { f.font = "Times New Roman"; }), false},
      {"<w:rFonts w:ascii=\"a;b\"/>", {}, false},
      {"<w:b w:val=\"maybe\"/>", {}, false},
      {"<w:b w:val=\" On \"/><w:i/><w:strike w:val=\"0\"/>", Fmt([](RunFmt& f) { f.bold = f.italic = true; }), true},
      {"<w:sz w:val=\"0\"/><w:vertAlign w:val=\" SuperScript \"/>", Fmt([](RunFmt& f) { f.vert_align = "superscript"; }), false},
      {"<w:sz w:val=\"28\"/>", Fmt([](RunFmt& f) { f.size_half = 28; }), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rpr);
    std::string xml = "<w:rPr>" + c.rpr + "</w:rPr>";
    auto tree = ParseXmlTree(xml);
    ASSERT_TRUE(tree);
    RunPropsData got = ParseRunProps(tree->Root());
    EXPECT_TRUE(got.fmt == c.want);
    EXPECT_EQ(got.bold_set, c.bold_set);
  }
}

TEST(DocxParagraphTest, VisibleText) {
  auto tree = ParseXmlTree(
      "<w:p><w:r><w:t>a</w:t><w:tab/><w:br/><w:noBreakHyphen/><w:instrText>X</w:instrText></w:r>"
      "<w:del><w:r><w:delText>d</w:delText></w:r></w:del><w:pPr><w:t>no</w:t></w:pPr></w:p>");
  ASSERT_TRUE(tree);
  // Tab, break and no-break hyphen show as a tab, a newline and a hyphen. Field instructions and
  // text under pPr are left out; the flag adds the deleted d.
  EXPECT_EQ(VisibleText(tree->Root(), false), "a\t\n-");
  EXPECT_EQ(VisibleText(tree->Root(), true), "a\t\n-d");
  EXPECT_EQ(VisibleText(nullptr, true), "");
}

}  // namespace
}  // namespace quorel::document
