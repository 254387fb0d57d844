/*
 * Builds small packages in memory, opens them with PrepareLiveEdit and compares the resulting HTML
 * with exact strings, so a change in attribute order or spacing also fails. Two tests instead feed
 * parts of about 3 MiB made of tiny elements and expect a refusal with status 400. The last one
 * calls the placeholder counter directly on handwritten HTML.
 */
#include "internal/docedit/live_html.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/docedit/live_open.h"
#include "internal/docedit/records.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

using document::testing::MiniDocx;

// The PNG signature and four zero digits, with no image data behind them. The expected HTML holds
// just a numbered placeholder for a picture, so its content doesn't matter here.
const std::string kPng = "\x89PNG\r\n\x1a\n0000";

// Heading1 is bold by its style, which lets a case tell that bold from bold set on the run itself.
const std::string kStyles =
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/>"
    "<w:rPr><w:b/></w:rPr></w:style></w:styles>";

// Opens a package with the given body, plus the picture and styles above. A refusal comes back as
// text, so a failed comparison shows its message.
std::string Html(const std::string& body) {
  auto doc = PrepareLiveEdit(MiniDocx(body, {{"rId5", "media/image1.png"}},
                                      {{"word/media/image1.png", kPng}, {"word/styles.xml", kStyles}}));
  if (!doc) return "ERROR: " + doc.error().What();
  return doc->html;
}

// The cell properties go before the content, the place WordprocessingML gives them.
std::string Cell(const std::string& inner, const std::string& tcpr = "") {
  return "<w:tc>" + tcpr + inner + "</w:tc>";
}
// The text goes into the XML as it stands, so a caller escapes it first, as with "&lt;b&gt;"
// below.
std::string P(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
// rId5 must match the relationship that Html adds, or the drawing would point at nothing.
const std::string kImg = "<w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r>";

TEST(LiveHtmlTest, Constructs) {
  // The shared tails of the two placeholder spans; each expected string writes the id attribute
  // itself and then appends one of these.
  const std::string raw = "data-dx-label=\"нередактируемый элемент\" class=\"dx-raw\"></span>";
  const std::string img = "data-dx-label=\"изображение\" class=\"dx-raw dx-img\"></span>";
  struct Case {
    std::string name, body, want;
  };
  // Each case is a new document, so ids start again at 1. Block ids and image numbers count
  // separately: in the image case the paragraph is 1, the table 2 and the cell's paragraph 3,
  // while the pictures run from img1 to img3. A bookmark gives two raw placeholders, one for its
  // start and one for its end. In the page field case the result "3" vanishes but the spaces on
  // both sides stay, hence the two spaces in "Page  end".
  const std::vector<Case> cases = {
      {"empty paragraph with a paraId",
       "<w:p xmlns:w14=\"urn:w14\" w14:paraId=\"1A2B\"/>", "<p data-dx-b=\"1\" data-dx-pid=\"1A2B\"></p>"},
      {"heading bold only by its style",
       "<w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>Title</w:t></w:r>"
       "<w:r><w:rPr><w:b/></w:rPr><w:t> own</w:t></w:r></w:p>",
       "<h1 data-dx-b=\"1\">Title<strong> own</strong></h1>"},
      {"five marks nested",
       "<w:p><w:r><w:rPr><w:b/><w:i/><w:u w:val=\"single\"/><w:strike/><w:vertAlign w:val=\"superscript\"/>"
       "</w:rPr><w:t>x</w:t></w:r></w:p>",
       "<p data-dx-b=\"1\"><strong><em><u><s><sup>x</sup></s></u></em></strong></p>"},
      {"ampersand, quotes and a line break",
       "<w:p><w:r><w:t>a &amp; b</w:t><w:br/><w:t>'c' \"d\" &lt;e&gt;</w:t><w:tab/></w:r></w:p>",
       "<p data-dx-b=\"1\">a &amp; b<br/>&#39;c&#39; &#34;d&#34; &lt;e&gt;\t</p>"},
      {"images numbered over the document",
       "<w:p>" + kImg + kImg + "</w:p><w:tbl><w:tr>" + Cell("<w:p>" + kImg + "</w:p>") + "</w:tr></w:tbl>",
       "<p data-dx-b=\"1\"><span data-dx-img=\"img1\" " + img + "<span data-dx-img=\"img2\" " + img +
           "</p><table data-dx-b=\"2\" class=\"dx-tbl\"><tbody><tr><td data-dx-tc=\"0\"><p data-dx-b=\"3\">"
           "<span data-dx-img=\"img3\" " + img + "</p></td></tr></tbody></table>"},
      {"bookmark around a word",
       "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"b\"/><w:r><w:t>word</w:t></w:r><w:bookmarkEnd w:id=\"0\"/></w:p>",
       "<p data-dx-b=\"1\"><span data-dx-raw=\"raw1\" " + raw + "word<span data-dx-raw=\"raw2\" " + raw + "</p>"},
      {"page field shows nothing",
       "<w:p><w:r><w:t xml:space=\"preserve\">Page </w:t></w:r><w:r><w:fldChar w:fldCharType=\"begin\"/></w:r>"
       "<w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:fldChar w:fldCharType=\"separate\"/></w:r>"
       "<w:r><w:t>3</w:t></w:r><w:r><w:fldChar w:fldCharType=\"end\"/></w:r><w:r><w:t> end</w:t></w:r></w:p>",
       "<p data-dx-b=\"1\">Page  end</p>"},
      {"header row and column span",
       "<w:tbl><w:tr><w:trPr><w:tblHeader/></w:trPr>" + Cell(P("h"), "<w:tcPr><w:gridSpan w:val=\"2\"/></w:tcPr>") +
           "</w:tr><w:tr>" + Cell(P("a")) + Cell(P("b")) + "</w:tr></w:tbl>",
       "<table data-dx-b=\"1\" class=\"dx-tbl\"><tbody><tr><th data-dx-tc=\"0\" colspan=\"2\"><p data-dx-b=\"2\">h</p>"
       "</th></tr><tr><td data-dx-tc=\"0\"><p data-dx-b=\"3\">a</p></td><td data-dx-tc=\"1\"><p data-dx-b=\"4\">b</p>"
       "</td></tr></tbody></table>"},
      {"nested table in an editable table",
       "<w:tbl><w:tr>" + Cell(P("a") + "<w:tbl><w:tr>" + Cell(P("n")) + "</w:tr></w:tbl>" + P("z")) +
           "</w:tr></w:tbl>",
       "<table data-dx-b=\"1\" class=\"dx-tbl\"><tbody><tr><td data-dx-tc=\"0\"><p data-dx-b=\"2\">a</p>"
       "<table data-dx-b=\"3\" class=\"dx-tbl\"><tbody><tr><td data-dx-tc=\"0\"><p data-dx-b=\"4\">n</p></td></tr>"
       "</tbody></table><p data-dx-b=\"5\">z</p></td></tr></tbody></table>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // EXPECT rather than ASSERT, so one wrong case doesn't hide the results of those after it.
    EXPECT_EQ(Html(c.body), c.want);
  }
}

TEST(LiveHtmlTest, MergedTableIsOneReadOnlyBlock) {
  // The first column holds a vertical merge, restarted in row one and continued in row two; this
  // is what turns the whole table into a single block.
  std::string body = P("before") + "<w:tbl><w:tr>" + Cell(P("m"), "<w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr>") +
                     Cell(P("&lt;b&gt;")) + "</w:tr><w:tr>" + Cell(P(""), "<w:tcPr><w:vMerge/></w:tcPr>") + Cell(P("y")) +
                     "</w:tr></w:tbl>" + P("after");
  std::string html = Html(body);
  // The table is block 2; its four paragraphs take 3 to 6, so "after" is 7.
  EXPECT_THAT(html, ::testing::StartsWith("<p data-dx-b=\"1\">before</p><div data-dx-block=\"2\" "
                                          "data-dx-label=\"таблица (объединённые ячейки)\" data-dx-preview=\""));
  EXPECT_THAT(html, ::testing::EndsWith("\" class=\"dx-block\"></div><p data-dx-b=\"7\">after</p>"));
  // The preview's own markup is escaped once, as it sits in an attribute.
  EXPECT_THAT(html, ::testing::HasSubstr("&lt;table"));
  EXPECT_THAT(html, ::testing::HasSubstr("&amp;lt;b&amp;gt;"));  // the cell text, escaped twice
  // No paragraph inside the merged table may carry an editable id, though its number is used up.
  EXPECT_THAT(html, ::testing::Not(::testing::HasSubstr("data-dx-b=\"3\"")));
}

// Megabytes of empty paragraphs from a file of a few kilobytes: the open is
// refused with the reader's budget message before it builds an index, a
// model or HTML many times the package.
TEST(LiveHtmlTest, OpenOfAPartOfTinyElementsIsRefusedByItsMemoryBudget) {
  // Each empty paragraph is 6 bytes, so 3 MiB, or 3145728 bytes, holds 524288 of them.
  std::string body;
  body.reserve(size_t{3} << 20);
  while (body.size() < (size_t{3} << 20)) body += "<w:p/>";
  auto doc = PrepareLiveEdit(MiniDocx(body));
  // Has to be an ASSERT: the lines below read the error, which exists only when the open failed.
  // If it succeeds, the block count is printed.
  ASSERT_FALSE(doc) << doc->blocks << " blocks";
  EXPECT_EQ(DocxStatusCode(doc.error()), 400);
  EXPECT_THAT(doc.error().What(), ::testing::HasSubstr("docx: документ слишком сложен для чтения"));
}

// The same for megabytes of tiny elements in the styles, numbering or a
// header's relationships, and for a styles part of many distinct styles.
TEST(LiveHtmlTest, OpenOfStylesNumberingOrRelationshipsOfTinyElementsIsRefusedByItsMemoryBudget) {
  const size_t kBytes = size_t{3} << 20;
  const std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  // Wraps a run of 4-byte elements in the given opening and closing tags, so the part stays well
  // formed and about 3 MiB long, with more than 780000 elements.
  auto tiny = [&](const std::string& open, const std::string& close) {
    std::string s = open;
    s.reserve(kBytes + close.size());
    while (s.size() < kBytes) s += "<a/>";
    return s + close;
  };
  std::string many_styles = "<w:styles " + ns + ">";
  many_styles.reserve(kBytes + 16);
  // The loop ends on size, not on i; the counter only keeps each styleId distinct. At about 29
  // bytes a style this makes over a hundred thousand of them.
  for (int i = 0; many_styles.size() < kBytes; ++i) {
    many_styles += "<w:style w:styleId=\"s" + std::to_string(i) + "\"/>";
  }
  many_styles += "</w:styles>";
  struct Case {
    std::string part;
    std::string data;
  };
  // Each case swaps in one oversized part while the body stays tiny, so the refusal can't come
  // from the main document. word/styles.xml appears twice: once with many unnamed children under
  // latentStyles, once with many real styles.
  const std::vector<Case> cases = {
      {"word/styles.xml",
       tiny("<w:styles " + ns + "><w:latentStyles>", "</w:latentStyles></w:styles>")},
      {"word/numbering.xml", tiny("<w:numbering " + ns + "><w:abstractNum w:abstractNumId=\"1\">",
                                  "</w:abstractNum></w:numbering>")},
      {"word/_rels/header1.xml.rels", tiny("<Relationships><x>", "</x></Relationships>")},
      {"word/styles.xml", many_styles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    // The section refers to a header by the id "h", which leads to header1.xml. This ties the
    // header, and with it the relationships part of the third case, to the document.
    auto doc = PrepareLiveEdit(
        MiniDocx("<w:p/><w:sectPr><w:headerReference w:type=\"default\" r:id=\"h\"/></w:sectPr>",
                 {{"h", "header1.xml"}},
                 {{c.part, c.data},
                  {"word/header1.xml", "<w:hdr " + ns + "><w:p/></w:hdr>"}}));
    ASSERT_FALSE(doc) << doc->blocks << " blocks";
    EXPECT_EQ(DocxStatusCode(doc.error()), 400);
    EXPECT_THAT(doc.error().What(), ::testing::HasSubstr("docx: документ слишком сложен для чтения"));
  }
}

TEST(LiveHtmlTest, CountsPlaceholders) {
  // One raw and one image placeholder make 2. In the preview, data-dx-raw= is followed by &#34;
  // and not by a plain quote, so raw9 doesn't match.
  EXPECT_EQ(CountDocxPlaceholders("<span data-dx-raw=\"raw1\"></span><span data-dx-img=\"img1\"></span>"
                                  "<div data-dx-preview=\"&lt;span data-dx-raw=&#34;raw9&#34;&gt;\"></div>"),
            2);
}

}  // namespace
}  // namespace quorel::docedit
