// The streaming reader of the edited HTML against the page's tree read and
// checked step by step: the same blocks, or the same refusal, for the
// rendered fixtures and for edits of them that break their markup.
#include "internal/docedit/splice_html_reader.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/docedit/client_html.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/live_open.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"
#include "internal/docedit/splice_validate.h"
#include "internal/document/docx/read/doc_styles.h"

namespace quorel::docedit {
namespace {

std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The page read as a whole tree, then collected and checked in order.
base::Result<std::vector<SpliceBlock>> ByTree(const std::string& html, const SourceIndex& idx) {
  auto root = ParseSpliceTree(html);
  if (!root)
    return MakeSpliceError({400, "HTML документа не разобран: " + root.error().What(), {}});
  std::vector<SpliceBlock> blocks;
  size_t unaddressed = 0;
  CollectSpliceBlocks(**root, blocks, &unaddressed);
  if (unaddressed > 0) return BlocksAddedOrRemoved();
  QUOREL_RETURN_IF_ERROR(ValidateBlockSequence(idx, blocks));
  QUOREL_RETURN_IF_ERROR(ValidateBlockKinds(idx, blocks));
  QUOREL_RETURN_IF_ERROR(ValidateInlineAllowed(**root));
  QUOREL_RETURN_IF_ERROR(ValidateTableShapes(**root, idx));
  if (HasStrayText(**root)) return StrayTextRefused();
  QUOREL_RETURN_IF_ERROR(ValidatePids(idx, blocks));
  return blocks;
}

std::string Show(const base::Result<std::vector<SpliceBlock>>& r) {
  std::ostringstream s;
  if (!r) {
    const SpliceError* e = FindSpliceError(r.error());
    s << "error " << (e ? e->code : 0) << " " << r.error().What();
    if (e) {
      for (int64_t b : e->blocks) s << " #" << b;
    }
    return s.str();
  }
  for (const SpliceBlock& b : *r) {
    s << b.id << (b.kind == BlockKind::kTable ? " tbl" : " p") << b.heading << " pid=" << b.pid
      << (b.atom ? " atom" : "") << ":";
    for (const SpliceRun& run : b.runs) {
      s << " [" << run.text << "|" << run.bold << run.italic << run.underline << run.strike
        << run.vert_align << "|" << run.raw_id << "|" << run.img_id << "]";
    }
    s << "\n";
  }
  return s.str();
}

struct Page {
  std::string html;
  SourceIndex idx;
};

Page Open(const std::string& package) {
  Page page;
  auto doc = PrepareLiveEdit(package);
  EXPECT_TRUE(doc) << (doc ? "" : doc.error().What());
  if (!doc) return page;
  page.html = doc->html;
  auto pkg = LoadDocxFidelity(package);
  auto idx = BuildSourceIndex(*pkg->Part(pkg->MainDocumentName()));
  EXPECT_TRUE(idx);
  if (!idx) return page;
  // What the save's checks read: the heading levels of the styles.
  if (const std::string* styles = pkg->Part("word/styles.xml"))
    idx->styles = document::ParseDocStyles(*styles);
  page.idx = std::move(*idx);
  return page;
}

void ExpectSame(const std::string& html, const SourceIndex& idx) {
  EXPECT_EQ(Show(ParseSpliceHTML(html, &idx)), Show(ByTree(html, idx)));
}

TEST(SpliceHtmlReaderTest, RenderedFixturesAndBrokenEdits) {
  const std::filesystem::path dir = QUOREL_DOCUMENT_TESTDATA "/docx_read";
  // Mostly balanced pieces, so that most edits still read as XML and
  // reach the blocks and the checks; a few that break it.
  static const char* kTokens[] = {
      "<table></table>",
      "<table data-dx-b=\"2\"><tr><td><p data-dx-b=\"3\">x</p></td></tr></table>",
      "<tr><td>c</td></tr>",
      "<td colspan=\"2\"></td>",
      "<td><table><tr><td/></tr></table></td>",
      "<p>no id</p>",
      "<p data-dx-b=\"2\">new</p>",
      "<h2 data-dx-b=\" 3 \">h</h2>",
      "<div></div>",
      "<div>stray</div>",
      " bare ",
      "<div class=\"x\"></div>",
      "<div data-dx-block=\"1\"><b>x</b></div>",
      "<a href=\"x\">l</a>",
      "<b>w</b>",
      "<em><u>w</u></em>",
      "<sup><sub>w</sub></sup>",
      "<s>w</s>",
      "<br>",
      "<br/>",
      "<br &nbsp;>",
      "<span style=\"color:red\">w</span>",
      "<span style=\"\">w</span>",
      "<span>w</span>",
      "<span data-dx-raw=\"r9\">t</span>",
      "<span data-dx-img=\"img1\"/>",
      "&nbsp;",
      "&amp;",
      "<!--c-->",
      "<![CDATA[x<y]]>",
      "<?pi x?>",
      "text",
      "\t",
      "\n",
      "</p>",
      "&bogus;"};
  std::mt19937_64 rng(20261216);
  for (const char* name : {"python_docx.docx", "pandoc.docx", "libreoffice.docx"}) {
    SCOPED_TRACE(name);
    Page page = Open(Slurp(dir / name));
    ASSERT_FALSE(page.html.empty());
    ExpectSame(page.html, page.idx);
    std::vector<size_t> tag_ends;
    for (size_t i = 0; i < page.html.size(); ++i) {
      if (page.html[i] == '>') tag_ends.push_back(i + 1);
    }
    for (int i = 0; i < 150; ++i) {
      std::string html = page.html;
      for (int k = 0, m = 1 + static_cast<int>(rng() % 3); k < m; ++k) {
        size_t at = rng() % 10 == 0 ? rng() % (html.size() + 1)
                                    : std::min(html.size(), tag_ends[rng() % tag_ends.size()]);
        if (rng() % 8 == 0) {
          html.erase(at, rng() % 40);
        } else {
          html.insert(at, kTokens[rng() % std::size(kTokens)]);
        }
      }
      SCOPED_TRACE(html);
      ExpectSame(html, page.idx);
      if (HasFailure()) return;
    }
  }
}

TEST(SpliceHtmlReaderTest, StructuresTheTreeReadsItsOwnWay) {
  Page page = Open(
      Slurp(std::filesystem::path(QUOREL_DOCUMENT_TESTDATA "/docx_read") / "python_docx.docx"));
  std::string nested;
  for (int i = 0; i < 520; ++i) nested += "<span>";
  nested += "x";
  for (int i = 0; i < 520; ++i) nested += "</span>";
  const std::string kCases[] = {
      // A table inside a paragraph gives runs to the paragraph and is
      // still compared; one inside a read-only block is compared too.
      "<p data-dx-b=\"1\">a<table><tr><td><p data-dx-b=\"5\">in</p></td></tr></table>b</p>",
      "<div data-dx-block=\"1\"><table data-dx-b=\"2\"><tr><td>x</td></tr></table></div>",
      // Text around a comment, a processing instruction or a CDATA
      // section is one text, and so one run.
      "<p data-dx-b=\"1\">a<!--c-->b<?pi x?>c<![CDATA[<d>]]></p>",
      // A paragraph without an id is an added block, also in a cell; a
      // table without one still gives the blocks of its cells.
      "<p>added</p><table><tr><td><p data-dx-b=\"1\">kept</p></td></tr></table>",
      "<table><tr><td><p data-dx-b=\"1\">kept</p><p>added</p></td></tr></table>",
      // A reference to a space inside a void tag is trimmed with the tag's
      // blanks, as the tree reader expands it first.
      "<p data-dx-b=\"1\">a<br &nbsp;>b<br\t&nbsp; &ensp;>c</p>",
      "<p data-dx-b=\"1\">a<br &nbsp;/></p>",
      // Rows under a wrapper, cells next to other children.
      "<table data-dx-b=\"1\"><div><tr><td>a</td><x/><th><p "
      "data-dx-b=\"2\">b</p></th></tr></div></table>",
      "<div><p data-dx-b=\"1\"><span "
      "data-dx-raw=\"r1\">typed</span><sub><sup>x</sup></sub></p></div>",
      "<!DOCTYPE html><p data-dx-b=\"1\">a</p>",
      "<p data-dx-b=\"1\">" + nested + "</p>",
      "<p data-dx-b=\"1\">a",
      "",
  };
  // A page long enough to be read in many slices, with references, void
  // elements and tags holding ">" in quotes and comments across the cuts.
  std::string long_text;
  for (int i = 0; i < 4000; ++i) {
    long_text += "<b>w" + std::to_string(i) +
                 "</b>&nbsp;<br >t&laquo;<span title=\"a>b\">x</span>"
                 "<!-- c > d -->&amp;";
  }
  std::string long_page = page.html;
  long_page.insert(long_page.find('>', long_page.find("data-dx-b=\"1\"")) + 1, long_text);
  EXPECT_TRUE(ParseSpliceHTML(long_page, &page.idx).has_value());
  // A line break with a reference to a space among its blanks, in the page.
  std::string spaced_break = page.html;
  spaced_break.insert(spaced_break.find('>', spaced_break.find("data-dx-b=\"1\"")) + 1,
                      "a<br &nbsp;>b");
  base::Result<std::vector<SpliceBlock>> read = ParseSpliceHTML(spaced_break, &page.idx);
  ASSERT_TRUE(read.has_value()) << read.error().What();
  EXPECT_EQ(Show(read), Show(ByTree(spaced_break, page.idx)));
  ExpectSame(long_page, page.idx);
  ExpectSame(long_page + "<p data-dx-b=\"1\">a</p><span title=\"open", page.idx);
  ExpectSame(long_page + "<br", page.idx);
  for (const std::string& html : kCases) {
    SCOPED_TRACE(html.substr(0, 200));
    ExpectSame(html, page.idx);
    // And with the page's own blocks after it, so that the checks on the
    // whole list are reached.
    ExpectSame(html + page.html, page.idx);
  }
}

// A paragraph typed into a table cell has no id: both readers leave it to
// the table check, which refuses the save and names the table.
TEST(SpliceHtmlReaderTest, ParagraphAddedInATableCellIsRefusedByTheTableCheck) {
  Page page =
      Open(Slurp(std::filesystem::path(QUOREL_DOCUMENT_TESTDATA "/docx_read") / "pandoc.docx"));
  const size_t cell = page.html.find("<p data-dx-b=\"12\">");
  ASSERT_NE(cell, std::string::npos);
  ASSERT_NE(page.html.rfind("<table data-dx-b=\"8\"", cell), std::string::npos);
  std::string html = page.html;
  html.insert(html.find("</p>", cell) + 4, "<p>added</p>");
  base::Result<std::vector<SpliceBlock>> read = ParseSpliceHTML(html, &page.idx);
  ASSERT_FALSE(read.has_value());
  const SpliceError* e = FindSpliceError(read.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code, 409);
  EXPECT_EQ(e->blocks, std::vector<int64_t>{8});
  EXPECT_TRUE(read.error().What().starts_with("Изменена структура таблицы 8 (блоки в ячейке)"))
      << read.error().What();
  ExpectSame(html, page.idx);
}

}  // namespace
}  // namespace quorel::docedit
