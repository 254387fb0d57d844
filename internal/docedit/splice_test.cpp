#include "internal/docedit/splice.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {
namespace {

const std::string kOpen =
    "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
    "xmlns:w14=\"http://schemas.microsoft.com/office/word/2010/wordml\" "
    "xmlns:a=\"urn:a\" xmlns:r=\"urn:r\"><w:body>";
const std::string kClose = "<w:sectPr/></w:body></w:document>";
const std::string kImgRun = "<w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r>";

SpliceRun T(std::string text, SpliceMarks m = {}) { return RunWithMarks(std::move(text), m); }
SpliceRun Img() {
  SpliceRun r;
  r.img_id = "img1";
  return r;
}
SpliceRun Raw() {
  SpliceRun r;
  r.raw_id = "raw1";
  return r;
}
SpliceMarks Marks(bool bold, bool italic) {
  SpliceMarks m;
  m.bold = bold;
  m.italic = italic;
  return m;
}
const SpliceMarks kBold = Marks(true, false);
const SpliceMarks kItalic = Marks(false, true);

SpliceBlock Para(int64_t id, std::vector<SpliceRun> runs, std::string pid = "") {
  SpliceBlock b;
  b.id = id;
  b.kind = BlockKind::kPara;
  b.pid = std::move(pid);
  b.runs = std::move(runs);
  return b;
}

struct Spliced {
  std::string main;    // the new part, or empty on error
  std::string body;    // what lies between the body's tags, without the section
  SpliceReport report;
  std::optional<SpliceError> error;
  std::string plain_error;
};

Spliced DoSplice(const std::string& body, const std::vector<SpliceBlock>& blocks,
            const std::string& open = kOpen, const std::string& close = kClose) {
  const std::string main = open + body + close;
  Spliced out;
  auto idx = BuildSourceIndex(main);
  EXPECT_TRUE(idx.has_value()) << (idx ? "" : idx.error().What());
  if (!idx) return out;
  auto res = SpliceDocument(main, &*idx, blocks, out.report);
  if (!res) {
    if (const SpliceError* se = FindSpliceError(res.error())) {
      out.error = *se;
    } else {
      out.plain_error = res.error().What();
    }
    return out;
  }
  out.main = *res;
  EXPECT_TRUE(document::ParseXmlTree(out.main).has_value()) << out.main;
  if (out.main.starts_with(open) && out.main.ends_with(close))
    out.body = out.main.substr(open.size(), out.main.size() - open.size() - close.size());
  return out;
}

TEST(SpliceTest, UnchangedHtmlChangesNoByte) {
  const std::string body = "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Hello</w:t></w:r></w:p>";
  Spliced s = DoSplice(body, {Para(1, {T("Hello", kBold)})});
  EXPECT_TRUE(s.report.no_change);
  EXPECT_TRUE(s.report.changed.empty());
  EXPECT_EQ(s.main, kOpen + body + kClose);
}

TEST(SpliceTest, GearOneAndGearTwoEditsChangeOnlyTheirRegion) {
  struct Case {
    std::string name;
    std::string body;
    std::vector<SpliceRun> runs;
    std::string want;
    bool gear2;
  };
  const std::string rpr = "<w:rPr><w:rFonts w:ascii=\"Arial\"/></w:rPr>";
  const Case cases[] = {
      {"one letter typed", "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r>" + rpr +
                               "<w:t>Helo</w:t></w:r></w:p>",
       {T("Hello")},
       "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r>" + rpr + "<w:t>Hello</w:t></w:r></w:p>",
       false},
      {"trailing space preserved", "<w:p><w:r><w:t>Hi</w:t></w:r></w:p>", {T("Hi ")},
       "<w:p><w:r><w:t xml:space=\"preserve\">Hi </w:t></w:r></w:p>", false},
      {"whole text bold patches the run", "<w:p><w:r w:rsidR=\"00AB\"><w:t>Hi</w:t></w:r></w:p>",
       {T("Hi", kBold)},
       "<w:p><w:r w:rsidR=\"00AB\"><w:rPr><w:b/><w:bCs/></w:rPr><w:t>Hi</w:t></w:r></w:p>", false},
      {"one word bold rewrites the region",
       "<w:p><w:r w:rsidR=\"1\">" + rpr + "<w:t>one two three</w:t></w:r></w:p>",
       {T("one "), T("two", kBold), T(" three")},
       "<w:p><w:r w:rsidR=\"1\">" + rpr + "<w:t xml:space=\"preserve\">one </w:t></w:r>" +
           "<w:r w:rsidR=\"1\"><w:rPr><w:rFonts w:ascii=\"Arial\"/><w:b/><w:bCs/></w:rPr>"
           "<w:t>two</w:t></w:r><w:r w:rsidR=\"1\">" + rpr +
           "<w:t xml:space=\"preserve\"> three</w:t></w:r></w:p>",
       true},
      {"all text deleted keeps an empty text element", "<w:p><w:r><w:t>gone</w:t></w:r></w:p>",
       {}, "<w:p><w:r><w:t></w:t></w:r></w:p>", false},
      {"text after a bookmark end",
       "<w:p><w:r><w:t>a</w:t></w:r><w:bookmarkStart w:id=\"0\" w:name=\"x\"/><w:r><w:t>b</w:t>"
       "</w:r><w:bookmarkEnd w:id=\"0\"/><w:r><w:t>c</w:t></w:r></w:p>",
       {T("a"), Raw(), T("b"), Raw(), T("cd")},
       "<w:p><w:r><w:t>a</w:t></w:r><w:bookmarkStart w:id=\"0\" w:name=\"x\"/><w:r><w:t>b</w:t>"
       "</w:r><w:bookmarkEnd w:id=\"0\"/><w:r><w:t>cd</w:t></w:r></w:p>",
       false},
      {"two text elements in one region",
       "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>ab</w:t></w:r><w:r><w:t>cd</w:t></w:r></w:p>",
       {T("ab", kItalic), T("cx")},
       "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>ab</w:t></w:r><w:r><w:t>cx</w:t></w:r></w:p>", true},
      // Decision: typing into a paragraph written as one empty tag opens it.
      {"text typed into an empty paragraph", "<w:p w14:paraId=\"1A2B\"/>",
       {T("new")},
       "<w:p w14:paraId=\"1A2B\"><w:r><w:t>new</w:t></w:r></w:p>", true},
      // Decision: a run patched from both sides of its placeholder gets one
      // properties element.
      {"one run bold on both sides of a placeholder",
       "<w:p><w:r><w:t>foo</w:t><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing><w:t>bar</w:t>"
       "</w:r></w:p>",
       {T("foo", kBold), Img(), T("bar", kBold)},
       "<w:p><w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t>foo</w:t><w:drawing><a:blip "
       "r:embed=\"rId5\"/></w:drawing><w:t>bar</w:t></w:r></w:p>",
       false},
      // Decision: a picture alone in its run keeps its run's tags when the
      // text next to it is reformatted.
      {"text beside a picture run reformatted",
       "<w:p><w:r><w:t>foo</w:t></w:r>" + kImgRun + "<w:r><w:t>bar</w:t></w:r></w:p>",
       {T("foo"), Img(), T("ba", kBold), T("r")},
       "<w:p><w:r><w:t>foo</w:t></w:r>" + kImgRun +
           "<w:r><w:rPr><w:b/><w:bCs/></w:rPr><w:t>ba</w:t></w:r><w:r><w:t>r</w:t></w:r></w:p>",
       true},
      {"text typed before a picture run",
       "<w:p>" + kImgRun + "</w:p>", {T("x", kItalic), Img()},
       "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>x</w:t></w:r>" + kImgRun + "</w:p>", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spliced s = DoSplice(c.body, {Para(1, c.runs, c.name.starts_with("text typed into") ? "1A2B" : "")});
    ASSERT_FALSE(s.error) << s.error->message;
    ASSERT_EQ(s.plain_error, "");
    EXPECT_EQ(s.body, c.want);
    EXPECT_EQ(s.report.changed, std::vector<int64_t>{1});
    EXPECT_EQ(s.report.gear2, c.gear2 ? std::vector<int64_t>{1} : std::vector<int64_t>{});
    EXPECT_FALSE(s.report.no_change);
  }
}

TEST(SpliceTest, RegionRewriteBuildsEachRunOnTheSourceRunAtItsPlace) {
  // "Hello " bold and "world" plain; "big " italic typed between them.
  Spliced s = DoSplice(
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hello </w:t></w:r>"
      "<w:r><w:t>world</w:t></w:r></w:p>",
      {Para(1, {T("Hello ", kBold), T("big ", kItalic), T("world")})});
  ASSERT_FALSE(s.error);
  EXPECT_EQ(s.body,
            "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hello </w:t></w:r>"
            "<w:r><w:rPr><w:i/></w:rPr><w:t xml:space=\"preserve\">big </w:t></w:r>"
            "<w:r><w:t>world</w:t></w:r></w:p>");
}

TEST(SpliceTest, RegionRewriteWritesBreaksTabsAndTheDocumentsPrefix) {
  const std::string open =
      "<document xmlns=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><body>";
  Spliced s = DoSplice("<p><r><rPr><b/></rPr><t>ab</t></r><r><t>cd</t></r></p>",
                  {Para(1, {T("ab", kBold), T("c\td\n &")})}, open, "</body></document>");
  ASSERT_FALSE(s.error) << s.error->message;
  EXPECT_EQ(s.body,
            "<p><r><rPr><b/></rPr><t>ab</t></r><r><t>c</t><tab/><t>d</t><br/>"
            "<t xml:space=\"preserve\"> &amp;</t></r></p>");
}

TEST(SpliceTest, RefusalsNameTheBlock) {
  const std::string hyperlink =
      "<w:p><w:hyperlink r:id=\"rId1\"><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>";
  const std::string img = "<w:p><w:r><w:t>a</w:t></w:r>" + kImgRun + "</w:p>";
  const std::string shared =
      "<w:p><w:r><w:t>a</w:t><w:t>b</w:t><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r>"
      "</w:p>";
  struct Case {
    std::string name;
    std::string body;
    SpliceBlock block;
    std::string message;
  };
  const Case cases[] = {
      {"format change inside a hyperlink", hyperlink, Para(1, {T("link", kBold)}),
       "Блок 1: правка затрагивает конструкцию, которую нельзя изменить "
       "(поле/ссылка/служебный элемент)."},
      // Regression: part of a link made bold was dropped and the save
      // reported success.
      {"format change on part of a link", hyperlink, Para(1, {T("li"), T("nk", kBold)}),
       "Блок 1: правка затрагивает конструкцию, которую нельзя изменить "
       "(поле/ссылка/служебный элемент)."},
      {"placeholder removed", img, Para(1, {T("a")}),
       "Нередактируемый фрагмент исходного абзаца отсутствует в правке (плейсхолдер удалён)."},
      {"placeholder added", img, Para(1, {T("a"), Img(), Raw()}),
       "В правке есть лишний нередактируемый фрагмент (плейсхолдер)."},
      {"wrong paragraph id", "<w:p w14:paraId=\"00FF\"><w:r><w:t>a</w:t></w:r></w:p>",
       Para(1, {T("a")}, "00FE"), "Блок 1: идентификатор абзаца не совпадает (ожидался 00FF)."},
      {"gear two in a run that holds a placeholder", shared, Para(1, {T("ax"), Img()}),
       "Блок 1: правка затрагивает run, внутри которого есть нередактируемый фрагмент."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spliced s = DoSplice(c.body, {c.block});
    ASSERT_TRUE(s.error.has_value()) << s.main;
    EXPECT_EQ(s.error->code, 409);
    EXPECT_EQ(s.error->message, c.message);
    EXPECT_EQ(s.error->blocks, std::vector<int64_t>{1});
  }
}

TEST(SpliceTest, ReportKeepsTheBlocksChangedBeforeAConflict) {
  const std::string p = "<w:p><w:r><w:t>a</w:t></w:r></w:p>";
  const std::string link =
      "<w:p><w:hyperlink r:id=\"rId1\"><w:r><w:t>link</w:t></w:r></w:hyperlink></w:p>";
  Spliced s = DoSplice(p + p + link, {Para(1, {T("b")}), Para(2, {T("c")}), Para(3, {T("lin")})});
  ASSERT_TRUE(s.error.has_value());
  EXPECT_EQ(s.error->blocks, std::vector<int64_t>{3});
  EXPECT_EQ(s.report.changed, (std::vector<int64_t>{1, 2}));
}

TEST(SpliceTest, ApplyByteEditsRefusesOverlapsAndEditsOutsideThePart) {
  auto ok = ApplyByteEdits("abcdef", {{1, 2, "X", 0}, {4, 4, "Y", 0}, {2, 4, "", 0}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "aXYef");
  auto overlap = ApplyByteEdits("abcdef", {{1, 3, "X", 0}, {2, 4, "Y", 0}});
  ASSERT_FALSE(overlap.has_value());
  EXPECT_EQ(overlap.error().What(), "Перекрывающиеся правки главной части.");
  auto outside = ApplyByteEdits("abc", {{2, 9, "X", 0}});
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().What(), "Правка вне границ главной части (2,9).");
}

}  // namespace
}  // namespace quorel::docedit
