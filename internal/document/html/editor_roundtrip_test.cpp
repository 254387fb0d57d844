// The editor's HTML against the real rich-text editor (TipTap read through
// happy-dom, from build/editor-roundtrip): what RenderHTML writes survives the
// editor and reads back, and what the editor writes exports to a DOCX that
// python-docx reads.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/document/export.h"
#include "internal/document/html/parse_html.h"
#include "internal/document/html/render_html.h"
#include "internal/document/testing/describe_paras.h"
#include "internal/document/testing/doc_tools.h"

namespace quorel::document {
namespace {

using namespace quorel::document::testing;

Segment Text(std::string t) {
  Segment s;
  s.text = std::move(t);
  return s;
}

// A src_id of 0 stands for none: DescribeParas prints no # mark for such a block.
Paragraph Para(std::vector<Segment> segs, int64_t src_id = 0) {
  Paragraph p;
  p.segs = std::move(segs);
  p.src_id = src_id;
  return p;
}

DocCell Cell(std::string t, int64_t id) {
  DocCell c;
  c.paras.push_back(Para({Text(std::move(t))}));
  c.src_id = id;
  return c;
}

// The length is given because the literal holds zero bytes, at which a plain C string would end.
// The same 29 shows up as 29B in the expected description.
std::string Png() {
  // A 1x1 PNG header is enough: the bytes travel as they are.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 29);
}

// One model with a block of each kind the tests follow: heading, styled text, list items, rule,
// table and closing paragraph. Both round-trip tests depend on its order and wording, so a change
// here has to be carried into the expected string and the paragraph indexes below.
std::vector<Paragraph> Sample() {
  std::vector<Paragraph> paras;
  Paragraph h = Para({Text("Отчёт")}, 3);
  // The two fields count from different bases: heading 2 goes with outline level 1, and the DOCX
  // read back later reports outline 1.
  h.heading = 2;
  h.outline_lvl = 1;
  paras.push_back(h);

  Segment bold = Text("жирный");
  bold.bold = true;
  Segment it = Text("курсив");
  it.italic = true;
  Segment u = Text("u");
  u.underline = true;
  Segment s = Text("s");
  s.strike = true;
  Segment sup = Text("2");
  sup.vert_align = "superscript";
  Segment sub = Text("x");
  sub.vert_align = "subscript";
  Segment link = Text("ссылка");
  link.href = "https://example.org/a?b=1&c=2";
  Segment styled = Text("стиль");
  styled.color = "aabbcc";
  styled.size_half = 21;
  styled.font = "PT Astra Serif";
  Segment raw;
  raw.raw_id = "raw1";
  Segment pic;
  // The size is in EMU, 9525 to a pixel: 10 by 5 pixels give the 95250 and 47625 of the expected
  // description.
  pic.image = std::make_shared<SegImage>(SegImage{Png(), "png", 10 * kEmuPerPixel, 5 * kEmuPerPixel});
  paras.push_back(Para({Text("a "), bold, Text(" "), it, Text(" "), u, Text(" "), s, Text(" "), sup, sub,
                        Text(" "), link, Text(" "), styled, raw, Text("\nвторая строка "), pic},
                       4));

  // A and B share list 1, with B one level deeper, and C opens list 2. They come back as n1.0,
  // n1.1 and n2.0, so both the nesting and the break between the lists are tested.
  Paragraph a = Para({Text("A")});
  a.num_id = 1;
  Paragraph b = Para({Text("B")});
  b.num_id = 1;
  b.ilvl = 1;
  Paragraph c = Para({Text("C")});
  c.num_id = 2;
  paras.insert(paras.end(), {a, b, c});

  Paragraph rule;
  rule.rule = true;
  paras.push_back(rule);

  auto t = std::make_shared<DocTable>();
  t->src_id = 9;
  t->header_rows = 1;
  t->bordered = true;
  // Two columns. The header cell spans both, and x is merged down over the empty cell below it.
  // That continuing cell stays in its row, which keeps z in the second column.
  t->rows = {{Cell("h", 0)}, {Cell("x", 0), Cell("y", 1)}, {Cell("", 0), Cell("z", 1)}};
  t->rows[0][0].grid_span = 2;
  t->rows[1][0].v_merge_start = true;
  t->rows[2][0].v_merge_cont = true;
  Paragraph tp;
  tp.table = t;
  paras.push_back(tp);
  paras.push_back(Para({Text("конец")}, 11));
  return paras;
}

// What the editor never keeps: whether a block came from a p (the editor
// wraps list items and cells in p).
void ForgetFirstLine(std::vector<Paragraph>& paras) {
  for (Paragraph& p : paras) {
    p.first_line_set = false;
    p.first_line = 0;
    // Cells hold paragraphs of their own, so the reset recurses; the table is changed in place
    // through its pointer.
    if (p.table) {
      for (auto& row : p.table->rows) {
        for (DocCell& c : row) ForgetFirstLine(c.paras);
      }
    }
  }
}

class EditorRoundTripTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path dir = QUOREL_EDITOR_ROUNDTRIP_DIR;
    ASSERT_TRUE(std::filesystem::exists(dir / "node_modules/@tiptap/html"))
        << "the editor is missing: run scripts/install-deps.sh";
    // The script resolves the editor from its own folder.
    script_ = dir / ("roundtrip-" + std::to_string(getpid()) + ".mjs");
    std::filesystem::copy_file(QUOREL_DOCUMENT_TESTDATA "/editor_roundtrip.mjs", script_,
                               std::filesystem::copy_options::overwrite_existing);
  }
  // Runs even if SetUp stopped before the copy; removing a path that does not exist is not an
  // error.
  void TearDown() override { std::filesystem::remove(script_); }

  // Writes the HTML to a file, runs the script on it with node and returns what it prints. ASSERT
  // macros need a function returning void, so a failed run is only recorded here, and callers have
  // to cope with empty output.
  std::string ThroughEditor(const std::string& html) {
    const auto in = WriteFile(dir_ / "in.html", html);
    ToolRun r = RunTool({"node", script_.string(), in.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  base::testing::TempDir dir_;
  std::filesystem::path script_;
};

// Reads the same HTML twice, once directly and once after the editor, and compares the two
// readings. The literal below then ties the direct reading to the model. A failure of the first
// comparison points at the editor trip, a failure of the second at RenderHTML or ParseHTML.
TEST_F(EditorRoundTripTest, RenderedHtmlSurvivesTheEditor) {
  const std::vector<Paragraph> model = Sample();
  const std::string html = RenderHTML(model);
  const std::string edited = ThroughEditor(html);
  ASSERT_FALSE(edited.empty());
  SCOPED_TRACE(edited);

  std::vector<Paragraph> direct = ParseHTML(html);
  std::vector<Paragraph> back = ParseHTML(edited);
  // Both sides have to be reset, or the paragraphs the editor adds would count as differences.
  ForgetFirstLine(direct);
  ForgetFirstLine(back);
  EXPECT_EQ(DescribeParas(back), DescribeParas(direct));
  // And the direct reading is the model's blocks.
  EXPECT_EQ(DescribeParas(direct),
            "h2#3{'Отчёт'} p#4{'a '|b'жирный'|' '|i'курсив'|' '|u'u'|' '|s's'|' '|^'2'|_'x'|' '|"
            "@https://example.org/a?b=1&c=2;'ссылка'|' '|#aabbccf=PT Astra Serif;z21'стиль'|raw=raw1|"
            "'\\nвторая строка '|img(png,95250,47625,29B)} n1.0{'A'} n1.1{'B'} n2.0{'C'} hr "
            "T#9 h1[x2(p{'h'})|v(p{'x'}),#1(p{'y'})|^(p{}),#1(p{'z'})] p#11{'конец'}");
}

// Follows the whole export path: model, HTML, editor, DOCX, and then a Python script that prints
// the document as JSON.
TEST_F(EditorRoundTripTest, EditorHtmlExportsToADocxPythonDocxReads) {
  const std::string edited = ThroughEditor(RenderHTML(Sample()));
  auto docx = GenerateHTML("docx", edited, "Отчёт");
  ASSERT_TRUE(docx.has_value()) << docx.error().What();
  const auto file = WriteFile(dir_ / "edited.docx", *docx);
  ToolRun r = RunTool({"/usr/bin/python3", QUOREL_DOCUMENT_TESTDATA "/readback.py", file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto j = nlohmann::json::parse(r.out);
  std::vector<std::string> texts;
  for (const auto& p : j["paragraphs"]) texts.push_back(p["text"]);
  // Guards the fixed indexes below: heading, styled paragraph, A, B and C are texts 0 to 4.
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(texts[0], "Отчёт");
  EXPECT_EQ(j["paragraphs"][0]["outline"], 1);
  EXPECT_NE(texts[1].find("жирный"), std::string::npos);
  EXPECT_NE(texts[1].find("вторая строка"), std::string::npos);
  EXPECT_EQ(texts[2], "A");
  EXPECT_EQ(j["paragraphs"][2]["num"][1], 0);
  EXPECT_EQ(texts[3], "B");
  EXPECT_EQ(j["paragraphs"][3]["num"][1], 1);
  EXPECT_EQ(texts[4], "C");
  ASSERT_EQ(j["tables"].size(), 1u);
  const auto& rows = j["tables"][0]["rows"];
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0]["text"], "h");
  EXPECT_EQ(rows[1][0]["text"], "x");
  EXPECT_EQ(rows[1][1]["text"], "y");
  EXPECT_EQ(rows[2][1]["text"], "z");
  // Searched for in the whole output, so the test does not depend on how many paragraphs the rule
  // and the table take up.
  EXPECT_NE(r.out.find("конец"), std::string::npos);
}

TEST(GenerateHTMLTest, OnlyDocx) {
  auto r = GenerateHTML("pdf", "<p>x</p>", "");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "html export supported only for docx, got \"pdf\"");
  // Empty HTML is no error: it still exports as a document.
  auto ok = GenerateHTML("docx", "", "");
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace quorel::document
