// Documents made by python-docx, pandoc and LibreOffice, read here and by
// python-docx and pandoc: the texts agree, and every verbatim piece is the
// source's own bytes.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/testing/doc_tools.h"

namespace quorel::document {
namespace {

using testing::RunTool;

const std::filesystem::path kDir = QUOREL_DOCUMENT_TESTDATA "/docx_read";

// Binary mode keeps the package bytes unchanged. A file that cannot be opened gives an empty
// string, which SetUp reports as a failure.
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Segment texts without tabs and line breaks (python-docx's w:t only).
std::string Text(const Paragraph& p) {
  std::string s;
  for (const Segment& seg : p.segs) {
    for (char c : seg.text) {
      if (c != '\t' && c != '\n') s += c;
    }
  }
  return s;
}

// Reads one producer's file, named by the parameter, before each test. The path is kept for the
// outside tools, the bytes for the comparison with the source parts, and the parsed document for
// both. A failed ASSERT in SetUp makes gtest skip the test body, so the tests use doc_ without
// checking it again.
class DocxFixtureTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    path_ = kDir / GetParam();
    package_ = Slurp(path_);
    ASSERT_FALSE(package_.empty()) << path_;
    auto doc = ParseDocx(package_, true);
    ASSERT_TRUE(doc) << doc.error().What();
    doc_ = std::move(*doc);
  }
  std::filesystem::path path_;
  std::string package_;
  DocxDoc doc_;
};

// The script reads the same file and prints JSON with two lists, "paras" and "tables". The loop
// below builds lists of the same shape from doc_, so a difference in order or count fails as well
// as one in text.
TEST_P(DocxFixtureTest, TextsAgreeWithPythonDocx) {
  auto run = RunTool({"/usr/bin/python3", (kDir / "texts.py").string(), path_.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto want = nlohmann::json::parse(run.out);
  std::vector<std::string> paras;
  std::vector<std::vector<std::vector<std::string>>> tables;
  for (const Paragraph& p : doc_.paras) {
    // Left out of the comparison: an extra entry here would put the two paragraph lists out of
    // step.
    if (p.synthetic_sect) continue;
    // A table stands in the same list as the paragraphs, so it is moved to its own list as table,
    // row, cell. The paragraphs of a cell are joined with nothing between them: "a" and "b" give
    // "ab".
    if (p.table) {
      auto& t = tables.emplace_back();
      for (const auto& row : p.table->rows) {
        auto& r = t.emplace_back();
        for (const DocCell& cell : row) {
          std::string s;
          for (const Paragraph& cp : cell.paras) s += Text(cp);
          r.push_back(s);
        }
      }
      continue;
    }
    paras.push_back(Text(p));
  }
  EXPECT_EQ(paras, want["paras"].get<std::vector<std::string>>());
  EXPECT_EQ(tables, (want["tables"].get<std::vector<std::vector<std::vector<std::string>>>>()));
}

TEST_P(DocxFixtureTest, EveryParagraphShowsInPandocsPlainText) {
  // Without --wrap=none pandoc would break long paragraphs over several lines, and the search for
  // the whole text would fail.
  auto run = RunTool({"pandoc", "-t", "plain", "--wrap=none", path_.string()});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  for (const Paragraph& p : doc_.paras) {
    std::string text = Text(p);
    // Tables are laid out differently in plain text, and an empty text would be found anywhere and
    // prove nothing.
    if (p.table || text.empty()) continue;
    EXPECT_NE(run.out.find(text), std::string::npos) << text;
  }
}

TEST_P(DocxFixtureTest, VerbatimPiecesAreTheSourcesBytes) {
  auto parts = ReadDocxParts(package_);
  ASSERT_TRUE(parts);
  // Only the parts named .xml are searched; a piece may come from any of them, not just the main
  // part.
  auto in_source = [&](std::string_view piece) {
    for (const auto& [name, bytes] : *parts) {
      if (name.ends_with(".xml") && bytes.find(piece) != std::string::npos) return true;
    }
    return false;
  };
  for (const auto& [id, piece] : doc_.raw) {
    SCOPED_TRACE(id + ": " + piece);
    if (in_source(piece)) continue;
    // A run child wrapped as a run of its own: the run's properties and the
    // child are each the source's bytes.
    ASSERT_TRUE(piece.starts_with("<w:r>") && piece.ends_with("</w:r>"));
    // Takes off the wrapper: 5 characters of opening tag and 6 of closing tag, 11 together. A
    // piece of 30 bytes leaves the 19 in the middle.
    std::string_view inner = std::string_view(piece).substr(5, piece.size() - 11);
    if (inner.starts_with("<w:rPr")) {
      size_t end = inner.find("</w:rPr>");
      // The cut falls just past the run properties: after their closing tag, which is 8 characters
      // long, or after the first self-closing end when there is no closing tag. For a bare
      // self-closed w:rPr that end is found at 6, so the cut is 8.
      size_t cut = end == std::string_view::npos ? inner.find("/>") + 2 : end + 8;
      EXPECT_TRUE(in_source(inner.substr(0, cut)));
      inner.remove_prefix(cut);
    }
    // With the properties removed, what is left is the wrapped child alone, which must again be
    // found whole in one part.
    EXPECT_TRUE(in_source(inner));
  }
}

INSTANTIATE_TEST_SUITE_P(Producers, DocxFixtureTest,
                         ::testing::Values("python_docx.docx", "pandoc.docx", "libreoffice.docx",
                                           "libreoffice_html.docx"),
                         [](const auto& info) {
                           std::string n = info.param;
                           // The test's suffix is the file name up to the first dot,
                           // "python_docx.docx" giving "python_docx", because gtest does not
                           // accept a dot in a test name.
                           return n.substr(0, n.find('.'));
                         });

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; a failed
// read is reported and gives an empty document.
DocxDoc ReadFixture(const char* name) {
  auto doc = ParseDocx(Slurp(kDir / name), true);
  EXPECT_TRUE(doc) << doc.error().What();
  return doc ? std::move(*doc) : DocxDoc{};
}

TEST(DocxFixtureDetailTest, LibreOfficeRussianStylesRevisionsFieldsAndSections) {
  DocxDoc doc = ReadFixture("libreoffice.docx");
  // Fatal, because the checks below index paragraphs up to 5.
  ASSERT_GE(doc.paras.size(), 8u);
  EXPECT_EQ(Text(doc.paras[0]), "Введение");
  EXPECT_EQ(doc.paras[0].heading, 1);  // style "Заголовок 1"
  EXPECT_EQ(doc.paras[0].num_id, 0);   // outline numbering of format "none"
  EXPECT_EQ(doc.paras[3].heading, 2);
  // A tracked insertion shows as shadow text; the deletion is unread.
  EXPECT_EQ(doc.paras[2].unread_text, std::vector<std::string>{"удалённое"});
  bool shadow = false;
  for (const Segment& s : doc.paras[2].segs) shadow |= s.shadow_text && s.text == "вставлено";
  EXPECT_TRUE(shadow);
  // Merged cells.
  const DocTable& t = *doc.paras[4].table;
  // The first cell covers grid columns 0 and 1, so cell 1 of the first row stands in column 2,
  // above cell 2 of the second row, which continues its vertical merge.
  EXPECT_EQ(t.rows[0][0].grid_span, 2);
  EXPECT_TRUE(t.rows[0][1].v_merge_start);
  EXPECT_TRUE(t.rows[1][2].v_merge_cont);
  // The first section: portrait with a PAGE / NUMPAGES footer; the last landscape.
  const SectProps& first = *doc.paras[5].sect_pr;
  EXPECT_EQ(first.orient, "");
  const auto& footer = first.footers.at("default");
  std::vector<std::string> fields;
  for (const Segment& s : footer[0].segs) {
    // Plain text between the fields has no field name and is passed over; each field is kept with
    // its stored result.
    if (!s.field.empty()) fields.push_back(s.field + "=" + s.text);
  }
  EXPECT_EQ(fields, (std::vector<std::string>{"PAGE=1", "NUMPAGES=2"}));
  const SectProps& last = *doc.paras.back().sect_pr;
  EXPECT_EQ(last.orient, "landscape");
  EXPECT_EQ(last.pg_sz_w, 11906);
  EXPECT_EQ(Text(last.headers.at("default")[0]), "Альбомная шапка");
  EXPECT_NE(doc.styles.ByNameType("paragraph", "Заголовок 1"), nullptr);
  EXPECT_GT(doc.numbering.NumLen(), 0u);
}

TEST(DocxFixtureDetailTest, PythonDocxRunsPictureAndSections) {
  DocxDoc doc = ReadFixture("python_docx.docx");
  EXPECT_EQ(doc.paras[0].heading, 1);
  const Paragraph& p = doc.paras[1];
  ASSERT_EQ(p.segs.size(), 5u);
  EXPECT_TRUE(p.segs[1].bold);
  EXPECT_TRUE(p.segs[3].italic);
  EXPECT_EQ(p.segs[3].color, "C00000");
  EXPECT_EQ(p.segs[3].size_half, 28);
  EXPECT_EQ(p.segs[3].font, "Liberation Serif");
  int pictures = 0;
  bool landscape = false;
  for (const Paragraph& q : doc.paras) {
    // The bool adds 0 or 1. The null check comes first because a text segment has no image.
    for (const Segment& s : q.segs) pictures += s.image && s.image->ext == "png";
    if (q.sect_pr && q.sect_pr->orient == "landscape") landscape = true;
  }
  EXPECT_EQ(pictures, 1);
  EXPECT_TRUE(landscape);
}

TEST(DocxFixtureDetailTest, PandocLinksAndLists) {
  DocxDoc doc = ReadFixture("pandoc.docx");
  bool link = false;
  int bullets = 0, numbered = 0;
  for (const Paragraph& p : doc.paras) {
    for (const Segment& s : p.segs) link |= s.href == "https://example.com/a" && s.text == "link";
    // Each comparison adds one when true, so these count the paragraphs under numberings 1 and 2.
    bullets += p.num_id == 1;
    numbered += p.num_id == 2;
  }
  EXPECT_TRUE(link);
  EXPECT_EQ(bullets, 2);
  EXPECT_EQ(numbered, 2);
}

}  // namespace
}  // namespace quorel::document
