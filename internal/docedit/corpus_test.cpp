// Documents made by LibreOffice, python-docx and pandoc opened for live
// editing: the HTML reads back, every editable paragraph shows exactly the
// text its source bytes carry (so no block is mis-addressed), discarding
// leaves nothing behind, and a save without edits gives back every part.
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/docedit/carriers.h"
#include "internal/docedit/fidelity.h"
#include "internal/docedit/sessions.h"
#include "internal/docedit/source_index.h"
#include "internal/docedit/testing/round_trip.h"
#include "internal/document/html/html_tree.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {
namespace {

namespace fs = std::filesystem;

const fs::path kHere = QUOREL_DOCEDIT_TESTDATA;
// The macro must expand to a string literal, since it is joined to the next literal at compile
// time.
const fs::path kReaderCorpus = QUOREL_DOCUMENT_TESTDATA "/docx_read";

// Binary mode matters because a docx is a zip archive, which newline translation would damage. A
// file that cannot be opened gives an empty string, so the failure surfaces later, when the
// package is used.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Shown {
  std::string text;
  int placeholders = 0;
};

// The text and placeholders of every editable paragraph of the HTML by id.
void Collect(const document::HtmlNode& n, Shown* into, std::map<int64_t, Shown>& out) {
  // `into` is the nearest enclosing paragraph with an id, or null outside one; text met while it
  // is null is skipped.
  for (const document::HtmlKid& k : n.kids) {
    if (!k.node) {
      if (into) into->text += k.text;
      continue;
    }
    const document::HtmlNode& c = *k.node;
    Shown* target = into;
    if ((c.name == "p" || (c.name.size() == 2 && c.name[0] == 'h')) && c.Attr("data-dx-b")) {
      // Indexing creates the entry even for an empty paragraph, so that one is compared too. The
      // pointer stays valid through the recursion because inserting into a std::map does not move
      // its other entries.
      target = &out[std::stoll(*c.Attr("data-dx-b"))];
    }
    // A br has no text child; the newline matches the "\n" that the carrier scan gives for a line
    // break element.
    if (c.name == "br" && target) target->text += "\n";
    if (c.name == "span" && target && (c.Attr("data-dx-raw") || c.Attr("data-dx-img"))) ++target->placeholders;
    // The walk goes on into placeholder spans, so text shown inside one would be added to the
    // paragraph and break the comparison with its carriers.
    Collect(c, target, out);
  }
}

struct Expect {
  std::vector<std::string> shown;   // texts the HTML must hold
  std::vector<std::string> hidden;  // texts it must not (deleted text, page numbers)
  bool opaque_table = false;
};

// Opens the package, checks the HTML, compares each addressed paragraph with its source bytes,
// then discards the session and runs the round trip. A failed ASSERT leaves this function only, so
// the caller goes on to its next document; the label tells which one failed.
void CheckOpen(const std::string& package, const std::string& label, const Expect& want) {
  SCOPED_TRACE(label);
  // This has to come before the session directory is worked out: with the variable unset, sessions
  // land under `state`, where the check near the end looks.
  base::testing::ScopedEnvVar env("QUOREL_DOCX_SESSION_DIR", std::nullopt);
  base::testing::TempDir state;
  DocxSessions sessions(DocxSessionDir(state.path()), base::SystemClock::Get());
  auto r = sessions.Open(package, label);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->warnings.empty());
  EXPECT_GT(r->blocks, 0);
  for (const std::string& s : want.shown) EXPECT_THAT(r->html, ::testing::HasSubstr(s));
  for (const std::string& s : want.hidden) EXPECT_THAT(r->html, ::testing::Not(::testing::HasSubstr(s)));
  if (want.opaque_table) {
    EXPECT_THAT(r->html, ::testing::HasSubstr("class=\"dx-block\""));
  }

  // The HTML goes straight to the strict reader, without the entity expansion and void tag closing
  // that the save applies, so it must be well formed as opened.
  auto frag = document::ParseHTMLFrag(r->html);
  ASSERT_TRUE(frag) << frag.error().What();
  std::map<int64_t, Shown> shown;
  Collect(**frag, nullptr, shown);

  // Against the source bytes of each block, read as the splice reads them.
  auto pkg = LoadDocxFidelity(package);
  ASSERT_TRUE(pkg);
  const std::string& main = *pkg->Part(pkg->MainDocumentName());
  auto idx = BuildSourceIndex(main);
  ASSERT_TRUE(idx);
  int64_t marks_total = 0;
  for (const auto& [id, got] : shown) {
    const BlockSource* b = idx->BlockByID(id);
    ASSERT_NE(b, nullptr) << id;
    ASSERT_EQ(b->kind, BlockKind::kPara) << b->path;
    // The id from the HTML leads to a byte range in the main part. Parsing just those bytes puts
    // the paragraph's start tag at 0, as the carrier scan expects.
    std::string_view bytes = std::string_view(main).substr(b->start, b->end - b->start);
    auto tree = document::ParseXmlTree(bytes);
    ASSERT_TRUE(tree) << b->path;
    std::string text;
    int marks = 0;
    // Field bars count as neither text nor placeholder, so field codes and barred page numbers
    // must be absent from the shown paragraph as well.
    for (const Carrier& c : ScanCarriers(*tree->Root(), nullptr)) {
      if (c.kind == CarKind::kText) text += c.text;
      if (c.kind == CarKind::kMark) ++marks;
    }
    EXPECT_EQ(got.text, text) << b->path;
    EXPECT_EQ(got.placeholders, marks) << b->path << ": " << bytes;
    marks_total += marks;
  }
  // Despite its name, raw_count has to cover images too, since marks of both sorts are summed
  // here.
  EXPECT_EQ(r->raw_count, marks_total);

  sessions.Discard(r->session_id);
  // The directory itself must still exist, because is_empty throws on a missing path.
  EXPECT_TRUE(fs::is_empty(state.path() / "docx"));
  testing::ExpectNoEditRoundTrip(package, label);
}

TEST(CorpusTest, ReaderFixtures) {
  CheckOpen(Slurp(kReaderCorpus / "python_docx.docx"), "python_docx.docx", {});
  CheckOpen(Slurp(kReaderCorpus / "pandoc.docx"), "pandoc.docx", {});
  // The Russian word means "deleted"; it must not reach the HTML.
  CheckOpen(Slurp(kReaderCorpus / "libreoffice.docx"), "libreoffice.docx", {{}, {"удалённое"}, true});
  CheckOpen(Slurp(kReaderCorpus / "libreoffice_html.docx"), "libreoffice_html.docx", {});
}

TEST(CorpusTest, PythonDocxEditingCorpus) {
  base::testing::TempDir work;
  std::string error;
  std::string package = testing::PythonDocx(work.path(), Slurp(kHere / "make_python_docx.py"), error);
  ASSERT_FALSE(package.empty()) << error;
  // The angle brackets tie a match to a tag boundary: ">7<" is found only where 7 is the whole
  // text between two tags, so a 7 inside an id or attribute does not count.
  CheckOpen(package, "python-docx corpus",
            {{"A paragraph inside a content control.", "Block in a choice.", "<strong>bold</strong>",
              "data-dx-pid=\"1A2B3C4D\"", "the mark", "nested", "data-dx-img=\"img1\""},
             {"Block in a fallback.", ">7<", ">9<", ">old", "new<"},
             true});
}

TEST(CorpusTest, LibreOfficeEditingCorpus) {
  base::testing::TempDir work;
  std::string error;
  std::string package = testing::LibreOfficeDocx(work.path(), "features.fodt", Slurp(kHere / "features.fodt"), error);
  ASSERT_FALSE(package.empty()) << error;
  // The strings are matched against raw HTML, so the ampersand appears escaped and the tab as a
  // real character. The double space in "page  of" is where a page number is left out.
  CheckOpen(package, "LibreOffice corpus",
            {{"Contents", "Introduction\t1", "<h1 data-dx-b=", "Was <span data-dx-raw=", "Control: ", " after.", "Head A",
              "a &amp; b", "This is page  of ; see bookmark."},
             {"removed", "inserted", "Text in a frame", "The note.", "A comment"},
             true});
}

}  // namespace
}  // namespace quorel::docedit
