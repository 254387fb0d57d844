/*
 * Runs whole saves on small documents: a package is built in memory or by a python-docx script,
 * opened with PrepareLiveEdit, its HTML edited by literal replacement, and the result passed to
 * LiveSave. Save loads a fresh package for each call and sorts the outcome into a file, a splice
 * error or a plain error, so most tests check those fields first and then the report. Successful
 * saves are compared with the source and, in some tests, read by python-docx, xmllint or
 * LibreOffice. Expected block ids depend on the order of the paragraphs in the document that is
 * built.
 */
#include "internal/docedit/live_save.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/docedit/live_open.h"
#include "internal/docedit/source_index.h"
#include "internal/docedit/testing/round_trip.h"
#include "internal/document/testing/doc_tools.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::docedit {
namespace {

using document::testing::MiniDocx;

const std::string kPng = "\x89PNG\r\n\x1a\n0000";
const std::string kStyles =
    "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
    "<w:style w:type=\"paragraph\" w:styleId=\"Heading1\"><w:name w:val=\"heading 1\"/></w:style>"
    "</w:styles>";

// Paragraph properties go before the runs, where the format requires them.
std::string P(const std::string& runs, const std::string& ppr = "") {
  return "<w:p>" + ppr + runs + "</w:p>";
}
// The text is put in as it stands, so a caller must escape it for XML. The space attribute keeps
// blanks at the ends, as in "Before ".
std::string R(const std::string& text, const std::string& rpr = "") {
  return "<w:r>" + rpr + "<w:t xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

// A package with a heading, a picture, a picture whose relationship leads
// nowhere, a hyperlink and a table, and the HTML its open renders.
struct Doc {
  std::string data;
  std::string html;
};
// Uses EXPECT because a function that returns a value can't use ASSERT; when the open fails, html
// stays empty. Only rId5 and rId7 are defined, so a body that names another id has a lost
// relationship.
Doc MakeDoc(const std::string& body) {
  Doc d;
  d.data = MiniDocx(body, {{"rId5", "media/image1.png"}, {"rId7", "http://example.com/"}},
                    {{"word/media/image1.png", kPng}, {"word/styles.xml", kStyles}});
  auto live = PrepareLiveEdit(d.data);
  EXPECT_TRUE(live.has_value()) << (live ? "" : live.error().What());
  if (live) d.html = live->html;
  return d;
}

// The ids expected by the tests follow this order: the heading is 1, the picture 2, the lost
// picture 3, the link 4 and "Hello world" 7, with the table taking up the two ids between. Adding
// or moving a block here changes those numbers.
const std::string kBody =
    P(R("Title"), "<w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr>") +
    P(R("Before ") + "<w:r><w:drawing><a:blip r:embed=\"rId5\"/></w:drawing></w:r>" + R(" after")) +
    P(R("Lost ") + "<w:r><w:drawing><a:blip r:embed=\"rId9\"/></w:drawing></w:r>" + R("image")) +
    P("<w:hyperlink r:id=\"rId7\">" + R("link") + "</w:hyperlink>" + R(" tail")) +
    "<w:tbl><w:tr><w:tc>" + P(R("cell")) + "</w:tc></w:tr></w:tbl>" +
    P(R("Hello world", "<w:rPr><w:rFonts w:ascii=\"Arial\"/></w:rPr>"));

// After a success docx is filled and both error fields are empty. After a refusal docx is empty
// and one of the two holds the reason, while report keeps what LiveSave had collected by then.
struct Saved {
  std::string docx;
  SpliceReport report;
  std::optional<SpliceError> error;
  std::string plain_error;
};
// Each call loads its own package, so one save can't affect the next through a replaced main part.
Saved Save(const std::string& data, const std::string& html) {
  Saved s;
  auto pkg = LoadDocxFidelity(data);
  EXPECT_TRUE(pkg.has_value());
  if (!pkg) return s;
  auto out = LiveSave(&*pkg, html, {}, s.report);
  if (!out) {
    if (const SpliceError* se = FindSpliceError(out.error())) {
      // Copied, since the error that carries it ends with this function.
      s.error = *se;
    } else {
      s.plain_error = out.error().What();
    }
    return s;
  }
  s.docx = std::move(*out);
  return s;
}

// Changes the first occurrence only. A text that isn't found fails the test and leaves the string
// as it was, so an edit that never took place can't pass for a save that worked.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from << " not in " << s;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

TEST(LiveSaveTest, UnchangedHtmlWritesEveryPartUnchanged) {
  Doc d = MakeDoc(kBody);
  Saved s = Save(d.data, d.html);
  ASSERT_FALSE(s.error) << s.error->message;
  ASSERT_EQ(s.plain_error, "");
  EXPECT_TRUE(s.report.no_change);
  EXPECT_TRUE(s.report.changed.empty());
  // With an empty list of changed blocks, no paragraph is allowed to differ.
  testing::ExpectOnlyChangedParagraphsDiffer(d.data, s.docx, {});
  auto a = LoadDocxFidelity(d.data);
  auto b = LoadDocxFidelity(s.docx);
  // Compared inside EXPECT_TRUE, so a mismatch doesn't print both parts in full.
  EXPECT_TRUE(*a->Part("word/document.xml") == *b->Part("word/document.xml"));
}

// The heading's level comes from the styles and the lost picture's kind
// from the relationships: a save that read neither would refuse this edit.
TEST(LiveSaveTest, EditsBesideHeadingsAndPicturesSaveAndTouchOnlyTheirParagraphs) {
  Doc d = MakeDoc(kBody);
  // The brackets tie the match to the whole text of an element, so the same word elsewhere can't
  // be hit.
  std::string html = Replace(d.html, ">Title<", ">Title!<");
  html = Replace(html, "Hello world", "Hello <strong>big</strong> world");
  html = Replace(html, "image<", "images<");
  Saved s = Save(d.data, html);
  ASSERT_FALSE(s.error) << s.error->message;
  ASSERT_EQ(s.plain_error, "");
  EXPECT_EQ(s.report.changed, (std::vector<int64_t>{1, 3, 7}));
  // Blocks 1 and 3 had only their text changed; block 7 also gained a mark in the middle of its
  // run, and it alone is listed here.
  EXPECT_EQ(s.report.gear2, (std::vector<int64_t>{7}));
  testing::ExpectOnlyChangedParagraphsDiffer(d.data, s.docx, s.report.changed);

}

// Makes four paragraphs, which are blocks 1 to 4 in the tests: a heading, one run with its own
// font and size, a plain run followed by an italic one, and a plain line. The output path is the
// first argument.
const char kMakeDoc[] = R"(import sys, docx
from docx.shared import Pt
d = docx.Document()
d.add_heading('Report', level=1)
p = d.add_paragraph()
r = p.add_run('Hello world')
r.font.name = 'Arial'
r.font.size = Pt(13)
p = d.add_paragraph('Keep ')
p.add_run('this').italic = True
d.add_paragraph('Last one')
d.save(sys.argv[1])
)";

// Prints one line for each paragraph: style, text, bold runs, italic runs and the font names of
// its runs. A run without a font of its own adds an empty name, so two such runs show as a lone
// comma.
const char kReadDoc[] = R"(import sys, docx
d = docx.Document(sys.argv[1])
for p in d.paragraphs:
    print(p.style.name + '|' + p.text + '|' + ','.join(r.text for r in p.runs if r.bold) + '|' +
          ','.join(r.text for r in p.runs if r.italic) + '|' +
          ','.join(r.font.name or '' for r in p.runs))
)";

// Open, edit the HTML, save: the file reads back in python-docx with the
// edited text and marks, passes xmllint, and differs from the source only
// inside the edited paragraphs.
TEST(LiveSaveTest, PythonDocxDocumentEditedAndReadBack) {
  base::testing::TempDir tmp;
  std::string error;
  const std::string data = testing::PythonDocx(tmp.path(), kMakeDoc, error);
  ASSERT_FALSE(data.empty()) << error;
  auto live = PrepareLiveEdit(data);
  ASSERT_TRUE(live.has_value()) << live.error().What();
  std::string html = Replace(live->html, ">Report<", ">Report 2026<");
  html = Replace(html, "Hello world", "Hello <strong>big</strong> world");
  html = Replace(html, "Last one", "<em>Last</em> one &amp; more");
  Saved s = Save(data, html);
  ASSERT_FALSE(s.error) << s.error->message;
  ASSERT_EQ(s.plain_error, "");
  EXPECT_EQ(s.report.changed, (std::vector<int64_t>{1, 2, 4}));
  // The heading had only its text changed and is absent here; the other two gained a mark. Block 3
  // was not edited and is in neither list.
  EXPECT_EQ(s.report.gear2, (std::vector<int64_t>{2, 4}));
  testing::ExpectOnlyChangedParagraphsDiffer(data, s.docx, s.report.changed);

  auto file = document::testing::WriteFile(tmp.path() / "saved.docx", s.docx);
  // xmllint needs the main part as a file of its own, so it is taken out of the saved archive
  // first.
  auto xml = document::testing::WriteFile(tmp.path() / "document.xml",
                                          document::testing::ZipMember(file, "word/document.xml"));
  auto lint = document::testing::RunTool({"xmllint", "--noout", xml.string()});
  EXPECT_EQ(lint.exit_code, 0) << lint.err;
  auto script = document::testing::WriteFile(tmp.path() / "read.py", kReadDoc);
  auto py = document::testing::RunTool({"/usr/bin/python3", script.string(), file.string()});
  ASSERT_EQ(py.exit_code, 0) << py.err;
  // The three Arial names show that "Hello ", "big" and " world" each kept the font of the run
  // they were split from. The last line ends in one comma because "Last" and the text after it are
  // now two runs without a font.
  EXPECT_EQ(py.out,
            "Heading 1|Report 2026|||\n"
            "Normal|Hello big world|big||Arial,Arial,Arial\n"
            "Normal|Keep this||this|,\n"
            "Normal|Last one & more||Last|,\n");
}

// The saved file opens in LibreOffice, which shows the edited text.
TEST(LiveSaveTest, SavedFileOpensInLibreOffice) {
  base::testing::TempDir tmp;
  std::string error;
  const std::string data = testing::PythonDocx(tmp.path(), kMakeDoc, error);
  ASSERT_FALSE(data.empty()) << error;
  auto live = PrepareLiveEdit(data);
  ASSERT_TRUE(live.has_value()) << live.error().What();
  std::string html = Replace(live->html, "Hello world", "Hello <em>brave</em> world");
  Saved s = Save(data, html);
  ASSERT_FALSE(s.error) << s.error->message;
  auto file = document::testing::WriteFile(tmp.path() / "saved.docx", s.docx);
  // A profile inside the temporary directory keeps the run apart from the user's own settings and
  // from a LibreOffice that is already open.
  auto run = document::testing::RunTool(
      {"soffice", "-env:UserInstallation=file://" + (tmp.path() / "profile").string(), "--headless",
       "--convert-to", "txt:Text (encoded):UTF8", "--outdir", (tmp.path() / "out").string(),
       file.string()});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  // The converter names its output after the input. The read is asserted as well as the exit code,
  // so a conversion that left no file fails here.
  auto text = base::ReadFile(tmp.path() / "out" / "saved.txt", 1 << 20);
  ASSERT_TRUE(text.has_value()) << run.out << run.err;
  EXPECT_NE(text->find("Hello brave world"), std::string::npos) << *text;
  EXPECT_NE(text->find("Keep this"), std::string::npos) << *text;
}

// The HTML as a browser serialises it again (void elements without a slash,
// references written its own way) saves as unchanged.
TEST(LiveSaveTest, BrowserSerialisedHtmlChangesNothing) {
  // The added paragraph holds references, both kinds of quotes and a line break, which a browser
  // may write differently from the renderer.
  Doc d = MakeDoc(kBody + P(R("a &amp; b \"q\" 'x' &lt;y&gt;") + "<w:r><w:br/></w:r>" + R("z")));
  base::testing::TempDir tmp;
  // The charset has to be declared, or the browser could read the UTF-8 bytes in another encoding
  // and the text would come back changed.
  auto page = document::testing::WriteFile(
      tmp.path() / "page.html",
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body>" + d.html +
          "</body></html>");
  auto run = document::testing::RunTool({"/usr/bin/chromium", "--headless", "--no-sandbox",
                                         "--disable-gpu", "--dump-dom", page.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  size_t start = run.out.find("<body>");
  size_t end = run.out.rfind("</body>");
  ASSERT_TRUE(start != std::string::npos && end != std::string::npos) << run.out;
  // Keeps only what lies inside the body; 6 is the length of "<body>".
  const std::string serialised = run.out.substr(start + 6, end - start - 6);
  EXPECT_NE(serialised, d.html);  // the browser did write it its own way
  Saved s = Save(d.data, serialised);
  ASSERT_FALSE(s.error) << s.error->message;
  EXPECT_TRUE(s.report.no_change);
}

TEST(LiveSaveTest, RefusalsAndTheirReports) {
  Doc d = MakeDoc(kBody);
  {
    // The HTML itself can't be read, so the code is 400 and no paragraph has been reported as
    // changed.
    Saved s = Save(d.data, "<p data-dx-b=\"1\">unclosed <b></p>");
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, 400);
    EXPECT_TRUE(s.report.changed.empty());
  }
  {
    // A format change inside the link passes the checks and is refused by
    // the splice, after two paragraphs that changed.
    std::string html = Replace(d.html, ">Title<", ">Title!<");
    html = Replace(html, "Before ", "Before: ");
    html = Replace(html, ">link tail<", "><strong>link</strong> tail<");
    Saved s = Save(d.data, html);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, 409);
    EXPECT_EQ(s.error->blocks, std::vector<int64_t>{4});
    // The report lists paragraphs 1 and 2 although nothing was written, so after an error it must
    // not be taken as a list of saved changes.
    EXPECT_EQ(s.report.changed, (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(s.docx.empty());
  }
  {
    std::string macro = MiniDocx(P(R("x")), {},
                                 {{"word/vbaProject.bin", "x"}});
    // The package is refused before the HTML is read: this HTML is malformed too, yet the answer
    // is the 409 for macros.
    Saved s = Save(macro, "not even html <");
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, 409);
    EXPECT_EQ(s.error->message, kRefusalMacros);
  }
  {
    SpliceReport report;
    auto none = LiveSave(nullptr, d.html, {}, report);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().What(), "docx live save: nil package");
  }
}

// Text that no paragraph holds would not be written: the save refuses it
// rather than answering ok for a file without it. Blank layout between
// blocks is not text.
TEST(LiveSaveTest, TextOutsideParagraphsIsRefusedNotDropped) {
  Doc d = MakeDoc(kBody);
  struct Case {
    std::string name, html;
  };
  // The stray text stands before the first block, after the last, in nested divs and inside a
  // table cell, so looking only at the ends of the page would miss a case.
  const Case cases[] = {
      {"div at the end", d.html + "<div>Совсем новый текст</div>"},
      {"nested div", d.html + "<div><div>вложенный</div></div>"},
      {"bare at the start", "Совсем новый текст" + d.html},
      {"bare at the end", d.html + "Совсем новый текст"},
      {"in a cell beside its paragraph", Replace(d.html, ">cell</p>", ">cell</p>вне абзаца")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Saved s = Save(d.data, c.html);
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, 409);
    // Only the start of the message is fixed here; what follows it may vary.
    EXPECT_TRUE(s.error->message.starts_with("Текст вне абзацев не сохраняется")) << s.error->message;
    EXPECT_TRUE(s.docx.empty());
  }
  // The same places filled with blanks only, a div included, must neither be refused nor count as
  // a change.
  Saved blank = Save(d.data, "\n  " + d.html + "<div> </div>\n");
  ASSERT_FALSE(blank.error) << blank.error->message;
  EXPECT_TRUE(blank.report.no_change);
}

TEST(LiveSaveTest, TouchModifiedChangesNoByte) {
  Doc d = MakeDoc(kBody);
  const std::string html = Replace(d.html, "Hello world", "Hello there");
  std::string outs[2];
  for (int i = 0; i < 2; ++i) {
    // Loaded again for each round, because the first save leaves its new main part in the package.
    auto pkg = LoadDocxFidelity(d.data);
    ASSERT_TRUE(pkg.has_value());
    SpliceReport report;
    auto out = LiveSave(&*pkg, html, {.touch_modified = i == 1}, report);
    ASSERT_TRUE(out.has_value()) << out.error().What();
    outs[i] = *out;
  }
  // Compares the whole archives, so the writer must also give the same bytes for the same input on
  // both rounds.
  EXPECT_TRUE(outs[0] == outs[1]);
}

}  // namespace
}  // namespace quorel::docedit
