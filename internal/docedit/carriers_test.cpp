/*
 * Parses small paragraph snippets into trees, scans them, and compares the carriers and barrier
 * spans with the expected ones by cutting their ranges back out of the XML. Each snippet is
 * nothing but one paragraph, so offsets counted from its start tag are also indexes into the
 * snippet, and a wrong offset shows up as wrong bytes. The carriers point into the tree, so the
 * tree stays alive for as long as they are read. Further cases cover the content and run ranges,
 * the resolver's say over images, and the two tag-scanning helpers.
 */
#include "internal/docedit/carriers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {
namespace {

// One carrier as the table writes it: kind, text, and the bytes of its range.
struct Got {
  CarKind kind;
  std::string text;
  std::string bytes;
  // Compares kind, text and bytes together, so comparing two vectors of these also checks the
  // number and order of the carriers.
  bool operator==(const Got&) const = default;
};

// Lets a failed comparison print the carriers. The scoped enum needs the cast to be streamed, and
// PrintToString quotes and escapes the text, so a tab shows as \t.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{" << static_cast<int>(g.kind) << ", " << ::testing::PrintToString(g.text) << ", "
            << g.bytes << "}";
}

// Short names for the rows below. Rows of kind M and B expect an empty text, since text is filled
// in for text carriers alone.
constexpr CarKind T = CarKind::kText;
constexpr CarKind M = CarKind::kMark;
constexpr CarKind B = CarKind::kBar;

// Each row lists the carriers in document order, then the barrier spans. A soft hyphen gives no
// carrier, while a tab, a break and a no-break hyphen become one character each. The result run of
// a PAGE field is one bar over the whole run, but a REF result stays text. A NUMPAGES simple field
// is a bar without a span; a PAGEREF one keeps its inner text as a carrier and adds a span around
// it.
TEST(CarriersTest, SnippetTable) {
  struct Case {
    std::string name;
    std::string xml;
    std::vector<Got> want;
    std::vector<std::string> bars;
  };
  // A complex field is spread over sibling runs: begin, instruction, separate, result, end. The
  // scan therefore has to carry its field state from one run to the next, and the rows join these
  // pieces to test that.
  const std::string fld_begin = "<w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>";
  const std::string fld_sep = "<w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>";
  const std::string fld_end = "<w:r><w:fldChar w:fldCharType=\"end\"/></w:r>";
  const std::vector<Case> cases = {
      {"properties and one run",
       "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>Hello</w:t></w:r></w:p>",
       {{T, "Hello", "<w:t>Hello</w:t>"}}, {}},
      {"preserved spaces in a run",
       "<w:p><w:r><w:t xml:space=\"preserve\"> a </w:t></w:r></w:p>", {{T, " a ", "<w:t xml:space=\"preserve\"> a </w:t>"}}, {}},
      {"text standing in the paragraph is trimmed",
       "<w:p><w:t xml:space=\"preserve\"> a </w:t><w:t>  </w:t></w:p>", {{T, "a", "<w:t xml:space=\"preserve\"> a </w:t>"}}, {}},
      {"text, tab, text",
       "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:noBreakHyphen/><w:softHyphen/></w:r></w:p>",
       {{T, "a", "<w:t>a</w:t>"}, {T, "\t", "<w:tab/>"}, {T, "b", "<w:t>b</w:t>"}, {T, "\n", "<w:br/>"},
        {T, "-", "<w:noBreakHyphen/>"}},
       {}},
      {"text and a rendered page break",
       "<w:p><w:r><w:t>a</w:t><w:lastRenderedPageBreak/></w:r></w:p>",
       {{T, "a", "<w:t>a</w:t>"}, {M, "", "<w:lastRenderedPageBreak/>"}}, {}},
      {"bookmark around a word",
       "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"b\"/><w:r><w:t>word</w:t></w:r><w:bookmarkEnd w:id=\"0\"/></w:p>",
       {{M, "", "<w:bookmarkStart w:id=\"0\" w:name=\"b\"/>"}, {T, "word", "<w:t>word</w:t>"},
        {M, "", "<w:bookmarkEnd w:id=\"0\"/>"}},
       {}},
      {"hyperlink with one run",
       "<w:p><w:hyperlink r:id=\"rId1\"><w:rPr/><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>",
       {{T, "link", "<w:t>link</w:t>"}},
       {"<w:hyperlink r:id=\"rId1\"><w:rPr/><w:r><w:t>link</w:t></w:r></w:hyperlink>"}},
      {"run properties standing in the paragraph",
       "<w:p><w:rPr><w:b/></w:rPr></w:p>", {{M, "", "<w:rPr><w:b/></w:rPr>"}}, {}},
      {"page field: its result is a barrier",
       "<w:p>" + fld_begin + "<w:r><w:instrText xml:space=\"preserve\"> PAGE </w:instrText></w:r>" +
           fld_sep + "<w:r><w:t>3</w:t></w:r>" + fld_end + "</w:p>",
       {{B, "", "<w:fldChar w:fldCharType=\"begin\"/>"},
        {B, "", "<w:instrText xml:space=\"preserve\"> PAGE </w:instrText>"},
        {B, "", "<w:fldChar w:fldCharType=\"separate\"/>"},
        {B, "", "<w:r><w:t>3</w:t></w:r>"},
        {B, "", "<w:fldChar w:fldCharType=\"end\"/>"}},
       {}},
      {"cross-reference field: its result is text",
       "<w:p>" + fld_begin + "<w:r><w:instrText> REF _Ref1 \\h </w:instrText></w:r>" + fld_sep +
           "<w:r><w:t>Table 1</w:t></w:r>" + fld_end + "</w:p>",
       {{B, "", "<w:fldChar w:fldCharType=\"begin\"/>"},
        {B, "", "<w:instrText> REF _Ref1 \\h </w:instrText>"},
        {B, "", "<w:fldChar w:fldCharType=\"separate\"/>"},
        {T, "Table 1", "<w:t>Table 1</w:t>"},
        {B, "", "<w:fldChar w:fldCharType=\"end\"/>"}},
       {}},
      {"simple fields",
       "<w:p><w:fldSimple w:instr=\" NUMPAGES \"><w:r><w:t>9</w:t></w:r></w:fldSimple>"
       "<w:fldSimple w:instr=\"PAGEREF x\"><w:r><w:t>4</w:t></w:r></w:fldSimple></w:p>",
       {{B, "", "<w:fldSimple w:instr=\" NUMPAGES \"><w:r><w:t>9</w:t></w:r></w:fldSimple>"},
        {T, "4", "<w:t>4</w:t>"}},
       {"<w:fldSimple w:instr=\"PAGEREF x\"><w:r><w:t>4</w:t></w:r></w:fldSimple>"}},
      {"drawing with an image reference, no resolver",
       "<w:p><w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r>"
       "<w:ins w:id=\"1\"><w:r><w:t>new</w:t></w:r></w:ins><w:r><w:t/></w:r></w:p>",
       {{M, "", "<w:drawing><a:blip r:embed=\"rId5\"/></w:drawing>"},
        {M, "", "<w:ins w:id=\"1\"><w:r><w:t>new</w:t></w:r></w:ins>"},
        {T, "", "<w:t/>"}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tree = document::ParseXmlTree(c.xml);
    ASSERT_TRUE(tree) << tree.error().What();
    CarrierScan scan = ScanCarriersBarriers(*tree->Root(), nullptr);
    std::vector<Got> got;
    for (const Carrier& car : scan.carriers) {
      // The range is half-open and substr takes a length, hence the subtraction. In the page break
      // row the text element follows 10 bytes of start tags and is 12 bytes long, so it runs from
      // 10 to 22 and the break starts at 22.
      got.push_back({car.kind, car.text, c.xml.substr(car.start, car.end - car.start)});
    }
    EXPECT_EQ(got, c.want);
    std::vector<std::string> bars;
    for (const BarrierSpan& b : scan.bars) bars.push_back(c.xml.substr(b.start, b.end - b.start));
    EXPECT_EQ(bars, c.bars);
    // Both entry points must find the same number of carriers; their contents are compared above
    // for the barrier form alone.
    EXPECT_EQ(ScanCarriers(*tree->Root(), nullptr).size(), scan.carriers.size());
  }
}

// Three text elements, three situations: in a run with properties, written as an empty tag in a
// run without them, and standing directly in the paragraph. The paragraph properties give no
// carrier, so these are indexes 0 to 2.
TEST(CarriersTest, TextCarrierRanges) {
  std::string xml =
      "<w:p><w:pPr/><w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">Hello</w:t></w:r>"
      "<w:r><w:t/></w:r><w:t>x</w:t></w:p>";
  auto tree = document::ParseXmlTree(xml);
  ASSERT_TRUE(tree);
  auto cars = ScanCarriers(*tree->Root(), nullptr);
  ASSERT_EQ(cars.size(), 3u);
  const Carrier& hello = cars[0];
  // The content range has meaning only when has_inner is set, so this stops the test before the
  // range is used. Here the text's start tag spans 39 to 65, which puts the content at 65 to 70.
  ASSERT_TRUE(hello.has_inner);
  EXPECT_EQ(xml.substr(hello.inner_start, hello.inner_end - hello.inner_start), "Hello");
  EXPECT_EQ(xml.substr(hello.run_start, hello.run_end - hello.run_start),
            "<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">Hello</w:t></w:r>");
  ASSERT_NE(hello.rpr, nullptr);
  EXPECT_EQ(hello.rpr->Raw(), "<w:rPr><w:i/></w:rPr>");
  EXPECT_EQ(hello.space, "preserve");
  // An empty tag has no content range to write into. The null rpr shows that the properties of the
  // previous run do not carry over to this one.
  EXPECT_FALSE(cars[1].has_inner);
  EXPECT_EQ(cars[1].rpr, nullptr);
  // A text element standing in the paragraph is its own run.
  EXPECT_EQ(cars[2].run, nullptr);
  EXPECT_EQ(cars[2].run_start, cars[2].start);
  EXPECT_EQ(cars[2].run_end, cars[2].end);
}

// Without a resolver, an image reference id inside the element decides mark_img. A given resolver
// decides instead, and in both directions: it can turn down the drawing that has an id and accept
// the pict that has none.
TEST(CarriersTest, ImagesAskTheResolver) {
  std::string xml = "<w:p><w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing><w:pict/></w:r></w:p>";
  auto tree = document::ParseXmlTree(xml);
  ASSERT_TRUE(tree);
  auto unresolved = ScanCarriers(*tree->Root(), nullptr);
  ASSERT_EQ(unresolved.size(), 2u);
  EXPECT_TRUE(unresolved[0].mark_img);   // an image reference id, no resolver
  EXPECT_FALSE(unresolved[1].mark_img);  // none at all
  document::ImgResolver never = [](const document::XNode&) { return false; };
  EXPECT_FALSE(ScanCarriers(*tree->Root(), never)[0].mark_img);
  document::ImgResolver always = [](const document::XNode&) { return true; };
  EXPECT_TRUE(ScanCarriers(*tree->Root(), always)[1].mark_img);
}

TEST(CarriersTest, TagInnerAndTagEnd) {
  // The marks at index 6 and 12 are inside double and single quotes and are skipped; the one at 14
  // closes the tag, so the result is 15.
  EXPECT_EQ(ScanTagEnd("<a b=\">\" c='>'>x</a>"), 15);
  EXPECT_EQ(ScanTagEnd("<a b=\"x"), -1);
  // The quoted mark at index 8 does not end the tag. The real end is at 10, so the content "ab"
  // runs from 11 to 13.
  TagInnerRange r = TagInner("<w:t a=\">\">ab</w:t>");
  EXPECT_FALSE(r.self_close);
  EXPECT_EQ(r.inner_start, 11);
  EXPECT_EQ(r.inner_end, 13);
  EXPECT_TRUE(TagInner("<w:t/>").self_close);
  // self_close also stands for input that gives no content range, such as a tag without an end or
  // bytes that do not begin with a tag. Callers must check it before using the two offsets.
  EXPECT_TRUE(TagInner("<a").self_close);
  EXPECT_TRUE(TagInner("x<a>").self_close);
}

}  // namespace
}  // namespace quorel::docedit
