/*
 * Tests the package writer from the outside: paragraphs go through RenderDocx into a file in a
 * temporary directory, and the checks read it back. Some match exact XML in single zip members,
 * others run unzip, xmllint, a Python script or LibreOffice on the result. A separate test covers
 * part names and the lookup of the main document part. Exact relationship ids are expected in
 * several places, so a change in the order of registration shows up here.
 */
#include "internal/document/docx/docx_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/testing/temp_dir.h"
#include "internal/document/chattext/chat_text.h"
#include "internal/document/docx/part_names.h"
#include "internal/document/docx/read/xml_tree.h"
#include "internal/document/testing/doc_tools.h"

namespace quorel::document {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace quorel::document::testing;

std::string Png(int w, int h) {
  // The explicit length is needed because the literal holds zero bytes; without it the string
  // would end at the first one.
  std::string d("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // PNG stores width and height as four bytes each, highest byte first. The data stops after the
  // header fields, which is enough for measuring but is no complete picture.
  for (int v : {w, h}) {
    d += static_cast<char>(v >> 24);
    d += static_cast<char>(v >> 16);
    d += static_cast<char>(v >> 8);
    d += static_cast<char>(v);
  }
  return d + std::string("\x08\x02\0\0\0", 5);
}

Segment Text(std::string text) {
  Segment s;
  s.text = std::move(text);
  return s;
}

class DocxWriterTest : public ::testing::Test {
 protected:
  std::filesystem::path Write(const std::vector<Paragraph>& paras, std::string_view name = "out.docx") {
    auto bytes = RenderDocx(paras);
    EXPECT_TRUE(bytes.has_value());
    // A failed render has already been reported by the line above; the empty file lets the test go
    // on to its own checks. Calls with the same name overwrite the earlier file.
    return WriteFile(dir_ / name, bytes.value_or(""));
  }
  std::string DocumentXml(const std::vector<Paragraph>& paras) {
    return ZipMember(Write(paras), "word/document.xml");
  }
  nlohmann::json ReadBack(const std::filesystem::path& file) {
    ToolRun r = RunTool({"/usr/bin/python3", QUOREL_DOCUMENT_TESTDATA "/readback.py", file.string()});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // With exceptions switched off, bad output gives a discarded value, which the is_object check
    // in the caller then catches.
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  base::testing::TempDir dir_;
};

// Holds one example of nearly each block kind. The test below addresses the first paragraphs by
// index, so new blocks belong after the rule or the indexes must move.
constexpr std::string_view kSample =
    "# Отчёт за квартал\n\n## Итоги\n\nОбычный абзац с **жирным** и *курсивом*.\n\n"
    "- первый пункт\n- второй пункт\n\n---\n\n| Показатель | Значение |\n|---|---|\n"
    "| Выручка | 100 |\n| Расходы | 60 |\n\n>>> Справа\n\n>> По центру\n\n"
    "@@sig\nДиректор | Иванов И.\u00a0И.\n\n### Третий уровень\n\n«Ёлки» — «палки»";

TEST_F(DocxWriterTest, PackageIsValidDeterministicAndReadsBackInPythonDocx) {
  auto paras = ParseParagraphs(kSample);
  auto first = RenderDocx(paras);
  auto second = RenderDocx(paras);
  ASSERT_TRUE(first.has_value());
  // Two renders of the same paragraphs must match byte for byte, so nothing like a time stamp may
  // enter the archive.
  EXPECT_EQ(*first, *second);
  auto file = WriteFile(dir_ / "sample.docx", *first);

  EXPECT_EQ(RunTool({"unzip", "-tq", file.string()}).exit_code, 0);
  auto names = ZipNames(file);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "[Content_Types].xml");
  // Checks that each member is well-formed XML, which works because the sample has no pictures.
  // The same scratch file is reused for each part.
  for (const std::string& name : names) {
    std::string part = ZipMember(file, name);
    auto xml = WriteFile(dir_ / "part.xml", part);
    ToolRun lint = RunTool({"xmllint", "--noout", xml.string()});
    EXPECT_EQ(lint.exit_code, 0) << name << ": " << lint.err;
  }

  nlohmann::json doc = ReadBack(file);
  ASSERT_TRUE(doc.is_object());
  const auto& p = doc["paragraphs"];
  // Heading 1: 15 pt bold, outline level 0, 240/120 spacing.
  EXPECT_EQ(p[0]["text"], "Отчёт за квартал");
  EXPECT_EQ(p[0]["outline"], 0);
  EXPECT_EQ(p[0]["runs"][0]["size"], 30);
  EXPECT_EQ(p[0]["runs"][0]["bold"], true);
  EXPECT_EQ(p[0]["before"], 240);
  EXPECT_EQ(p[0]["after"], 120);
  EXPECT_EQ(p[1]["outline"], 1);
  // Body: first-line 709, after 100; inline bold and italic.
  EXPECT_EQ(p[2]["first_line"], 709);
  EXPECT_EQ(p[2]["after"], 100);
  // The plain text around the marks forms runs of its own: run 0 is plain, 1 bold, 2 plain, 3
  // italic.
  EXPECT_EQ(p[2]["runs"][1]["bold"], true);
  EXPECT_EQ(p[2]["runs"][3]["italic"], true);
  // Chat bullets: the "•  " prefix and the body indent.
  EXPECT_EQ(p[3]["text"], "\u2022  первый пункт");
  EXPECT_EQ(p[3]["first_line"], 709);
  EXPECT_EQ(p[5]["rule"], true);
  // These paragraphs are found by their text, because the empty paragraphs written after tables
  // would make indexes fragile. A flag also stays false when its paragraph is missing.
  bool right = false, center = false, level3 = false;
  for (const auto& para : p) {
    if (para["text"] == "Справа") right = para["align"] == "RIGHT";
    if (para["text"] == "По центру") center = para["align"] == "CENTER";
    if (para["text"] == "Третий уровень") {
      level3 = para["runs"][0]["size"] == 26 && para["runs"][0]["bold"] == false && para["outline"] == 2;
    }
  }
  EXPECT_TRUE(right && center && level3);
  EXPECT_EQ(p.back()["text"], "«Ёлки» — «палки»");

  const auto& tables = doc["tables"];
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0]["border"], "single");
  EXPECT_EQ(tables[0]["rows"][0][0]["fill"], "F2F2F2");
  EXPECT_EQ(tables[0]["rows"][0][0]["paras"][0]["runs"][0]["bold"], true);
  EXPECT_EQ(tables[0]["rows"][0][0]["paras"][0]["align"], "CENTER");
  EXPECT_EQ(tables[0]["rows"][1][0]["fill"], nullptr);
  // The chat table has no widths of its own, so 9638 is split in two.
  EXPECT_EQ(tables[0]["grid"], nlohmann::json({4819, 4819}));
  EXPECT_EQ(tables[1]["border"], "none");
  // Both signature columns have a positive width, so they are kept and not stretched to the full
  // table width.
  EXPECT_EQ(tables[1]["grid"], nlohmann::json({1701, 2268}));
  EXPECT_EQ(tables[1]["rows"][0][1]["text"], "Иванов И.\u00a0И.");
  EXPECT_EQ(tables[1]["rows"][0][1]["paras"][0]["align"], "RIGHT");
  EXPECT_EQ(doc["page"], nlohmann::json({11906, 16838}));
  EXPECT_EQ(doc["margins"], nlohmann::json({1134, 567, 1134, 1701}));
}

// Grid and cell count are set apart from each other, so a test can build a grid without rows or
// rows without a grid. The cells are default ones, without paragraphs.
std::shared_ptr<DocTable> TableOf(std::vector<int64_t> grid, size_t cols, size_t rows) {
  auto t = std::make_shared<DocTable>();
  t->grid = std::move(grid);
  t->rows.assign(rows, std::vector<DocCell>(cols));
  return t;
}

TEST_F(DocxWriterTest, ColumnWidthsAndCells) {
  struct Case {
    std::vector<int64_t> grid;
    size_t cols;
    std::string want;
  };
  // The first case has no grid, and its widths add up to exactly 9638. In the second the open
  // columns fall back on the minimum room of 900, and the total of 9900 goes past the table width.
  const Case kCases[] = {
      {{}, 3, "<w:gridCol w:w=\"3213\"/><w:gridCol w:w=\"3213\"/><w:gridCol w:w=\"3212\"/>"},
      {{9000, 0, 0}, 3, "<w:gridCol w:w=\"9000\"/><w:gridCol w:w=\"450\"/><w:gridCol w:w=\"450\"/>"},
  };
  for (const Case& c : kCases) {
    Paragraph p;
    p.table = TableOf(c.grid, c.cols, 1);
    EXPECT_THAT(DocumentXml({p}), HasSubstr(c.want));
  }
  // A table with a grid and no rows keeps its grid; one with nothing writes nothing.
  Paragraph empty_rows;
  empty_rows.table = TableOf({1000}, 0, 0);
  EXPECT_THAT(DocumentXml({empty_rows}), HasSubstr("<w:gridCol w:w=\"1000\"/></w:tblGrid>\n    </w:tbl>"));
  Paragraph nothing;
  nothing.table = TableOf({}, 0, 0);
  EXPECT_THAT(DocumentXml({nothing}), Not(HasSubstr("<w:tbl>")));

  // A cell holding only an empty table still ends with a paragraph; a
  // hostile span is bounded; shading wins over the header fill.
  auto outer = TableOf({}, 2, 1);
  // Makes the row a header, so that the shading of its second cell has the default fill F2F2F2 to
  // compete with.
  outer->header_rows = 1;
  Paragraph inner;
  inner.table = TableOf({}, 0, 0);
  outer->rows[0][0].paras = {inner};
  // The width list has one entry per column, so an unbounded span would ask for a billion of them.
  // The writer is expected to cut it to 1000.
  outer->rows[0][0].grid_span = 1'000'000'000;
  outer->rows[0][1].shading = "FFEE00";
  Paragraph p;
  p.table = outer;
  std::string xml = DocumentXml({p});
  EXPECT_THAT(xml, HasSubstr("<w:gridSpan w:val=\"1000\"/>"));
  // The inner table wrote nothing, so the closing paragraph directly follows the cell properties.
  EXPECT_THAT(xml, HasSubstr("</w:tcPr><w:p/></w:tc>"));
  EXPECT_THAT(xml, HasSubstr("w:fill=\"FFEE00\""));
}

TEST_F(DocxWriterTest, PicturesLinksAndText) {
  Paragraph p;
  p.bullet = true;
  Segment img;
  // No extension and no size: the type has to come from the bytes and the size from the PNG
  // header. The next two pictures are too short to measure and fall back to 914400 on both sides.
  img.image = std::make_shared<SegImage>(SegImage{Png(200, 100), "", 0, 0});
  Segment bmp;
  bmp.image = std::make_shared<SegImage>(SegImage{"BMxxxx", "bmp", 0, 0});
  Segment jpg;
  jpg.image = std::make_shared<SegImage>(SegImage{"\xFF\xD8\xFF", " .JPG", 0, 0});
  Segment link;
  link.text = "ссылка";
  link.bold = true;
  link.href = "https://example.org/?a=1&b=2";
  Segment dirty;
  // The length of 16 keeps the zero byte in the middle. The control characters must disappear,
  // since XML 1.0 forbids them, and the invalid byte 0xFF must become U+FFFD.
  dirty.text = std::string("a\x1b[31mb\0c\x01 \xff end", 16);
  p.segs = {img, bmp, jpg, link, dirty};
  auto file = Write({p});
  std::string xml = ZipMember(file, "word/document.xml");
  EXPECT_THAT(xml, HasSubstr("cx=\"1905000\" cy=\"952500\""));
  EXPECT_THAT(xml, HasSubstr("cx=\"914400\" cy=\"914400\""));
  EXPECT_THAT(xml, Not(HasSubstr("\u2022")));  // the first segment is a picture
  // Ids start at rId3, and the three pictures before the link use up rId3 to rId5. The link's run
  // keeps its own bold and gets no extra link style.
  EXPECT_THAT(xml, HasSubstr("<w:hyperlink r:id=\"rId6\"><w:r><w:rPr><w:rFonts w:ascii=\"PT Astra Serif\" "
                             "w:hAnsi=\"PT Astra Serif\" w:cs=\"PT Astra Serif\"/><w:b/>"));
  EXPECT_THAT(xml, HasSubstr("a[31mbc \uFFFD end"));
  std::string rels = ZipMember(file, "word/_rels/document.xml.rels");
  EXPECT_THAT(rels, HasSubstr("Target=\"media/image1.png\""));
  EXPECT_THAT(rels, HasSubstr("Target=\"media/image3.jpg\""));
  EXPECT_THAT(rels, HasSubstr("Target=\"https://example.org/?a=1&amp;b=2\" TargetMode=\"External\""));
  std::string types = ZipMember(file, "[Content_Types].xml");
  // The extensions come out in alphabetical order, not in the order png, bmp, jpg in which the
  // pictures were added.
  EXPECT_THAT(types, HasSubstr("<Default Extension=\"bmp\" ContentType=\"image/bmp\"/>\n"
                               "  <Default Extension=\"jpg\" ContentType=\"image/jpeg\"/>\n"
                               "  <Default Extension=\"png\" ContentType=\"image/png\"/>"));
  EXPECT_EQ(RunTool({"xmllint", "--noout", WriteFile(dir_ / "d.xml", xml).string()}).exit_code, 0);
}

TEST_F(DocxWriterTest, SectionsHeadersAndFooters) {
  auto header = std::vector<Paragraph>(1);
  header[0].segs.push_back(Text("Шапка"));
  Segment pic;
  pic.image = std::make_shared<SegImage>(SegImage{Png(10, 10), "png", 0, 0});
  auto footer = std::vector<Paragraph>(1);
  footer[0].segs = {pic};

  auto first = std::make_shared<SectProps>();
  first->headers["default"] = header;
  first->footers["default"] = footer;
  auto second = std::make_shared<SectProps>();
  second->headers["default"] = header;  // equal content: one part
  second->orient = "landscape";
  // The size is given upright on purpose: for landscape the writer is expected to swap the sides,
  // giving 16838 by 11906.
  second->pg_sz_w = 11906;
  second->pg_sz_h = 16838;
  // A margin of 0 is a real value and must be written, while margins left unset must not appear at
  // all.
  second->pg_mar_top = 0;

  Paragraph body;
  body.segs.push_back(Text("Текст"));
  Paragraph brk1;
  brk1.sect_pr = first;
  Paragraph brk2;
  brk2.sect_pr = second;
  auto file = Write({body, brk1, body, brk2});
  std::string xml = ZipMember(file, "word/document.xml");
  EXPECT_THAT(xml, HasSubstr("<w:p><w:pPr><w:sectPr><w:headerReference w:type=\"default\" r:id=\"rId3\"/>"
                             "<w:footerReference w:type=\"default\" r:id=\"rId4\"/>"));
  // The last paragraph holds nothing but section properties, so they move to the end of the body
  // and no empty paragraph is left behind.
  EXPECT_THAT(xml, HasSubstr("    <w:sectPr><w:headerReference w:type=\"default\" r:id=\"rId3\"/>"
                             "<w:pgSz w:w=\"16838\" w:h=\"11906\"/><w:pgMar w:top=\"0\"/></w:sectPr>\n  </w:body>"));
  auto names = ZipNames(file);
  EXPECT_EQ(std::ranges::count(names, "word/header1.xml"), 1);
  EXPECT_EQ(std::ranges::count(names, "word/header2.xml"), 0);
  std::string footer_rels = ZipMember(file, "word/_rels/footer1.xml.rels");
  // Header and footer took rId3 and rId4, and the picture inside the footer gets the next number
  // from the same counter, although it is listed in the footer's own relationships.
  EXPECT_THAT(footer_rels, HasSubstr("Id=\"rId5\""));
  // No indent follows the spacing, so the 709 first-line default of body text must not reach
  // header paragraphs.
  EXPECT_THAT(ZipMember(file, "word/header1.xml"), HasSubstr("<w:spacing w:after=\"100\" w:line=\"276\" "
                                                             "w:lineRule=\"auto\"/></w:pPr>"));

  // A last ordinary paragraph carrying the section keeps it inside.
  Paragraph carrying = body;
  carrying.sect_pr = second;
  xml = DocumentXml({carrying});
  EXPECT_THAT(xml, HasSubstr("</w:sectPr></w:pPr>"));
  EXPECT_THAT(xml, Not(HasSubstr("</w:sectPr>\n  </w:body>")));
  // No paragraphs: the default A4 section only.
  EXPECT_THAT(DocumentXml({}), HasSubstr("<w:body>\n    <w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/>"));
}

TEST(PartNamesTest, MainDocumentAndNames) {
  EXPECT_EQ(NormalizePartName("/word\\document.xml"), "word/document.xml");
  // A leading slash goes and backslashes turn into slashes, but only one slash is removed, as the
  // next case shows.
  EXPECT_EQ(NormalizePartName("//a"), "/a");
  EXPECT_EQ(PartRelsName("word/document.xml"), "word/_rels/document.xml.rels");
  EXPECT_EQ(PartRelsName("a"), "_rels/a.rels");

  // The wanted entry comes second, with a foreign namespace prefix and a type under a made-up
  // host, so the lookup cannot lean on position, prefix or the full standard type.
  constexpr std::string_view kRel =
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"x\" Type=\"http://x/styles\" Target=\"s.xml\"/>"
      "<r:Relationship xmlns:r=\"urn:r\" Id=\"rId1\" Type=\"http://x/officeDocument\" "
      "Target=\"/word/main.xml\"/></Relationships>";
  EXPECT_EQ(MainDocumentName({{"_rels/.rels", std::string(kRel)}}), "word/main.xml");
  // An unreadable root part must not end the search; the relationships under word/ are tried next.
  EXPECT_EQ(MainDocumentName({{"_rels/.rels", "<broken"}, {"word/_rels/document.xml.rels", std::string(kRel)}}),
            "word/main.xml");
  std::string relative(kRel);
  // 14 is the length of "/word/main.xml". A target without a leading slash is resolved against the
  // word folder, giving word/doc.xml.
  relative.replace(relative.find("/word/main.xml"), 14, "doc.xml");
  EXPECT_EQ(MainDocumentName({{"word/_rels/document.xml.rels", relative}}), "word/doc.xml");
  EXPECT_EQ(MainDocumentName({}), "word/document.xml");

  // A document type is passed over; an entity declaration or nesting past
  // the depth limit ends the read.
  EXPECT_EQ(MainDocumentName({{"_rels/.rels", "<!DOCTYPE r>" + std::string(kRel)}}), "word/main.xml");
  EXPECT_EQ(MainDocumentName(
                {{"_rels/.rels", "<!DOCTYPE r [<!ENTITY e \"x\">]>" + std::string(kRel)}}),
            "word/document.xml");
  std::string deep;
  // The wrappers are closed properly, so the nesting depth alone makes the read stop and the
  // default name come back.
  for (int i = 0; i < kMaxXmlDepth; ++i) deep += "<x>";
  deep += kRel;
  for (int i = 0; i < kMaxXmlDepth; ++i) deep += "</x>";
  EXPECT_EQ(MainDocumentName({{"_rels/.rels", deep}}), "word/document.xml");
}

// LibreOffice opens what we write (slow: a whole office suite per run).
TEST_F(DocxWriterTest, OpensInLibreOffice) {
  auto file = WriteFile(dir_ / "sample.docx", RenderDocx(ParseParagraphs(kSample)).value());
  // A profile directory of its own keeps this run apart from any office instance or settings of
  // the user.
  ToolRun r = RunTool({"soffice", "-env:UserInstallation=file://" + (dir_ / "lo").string(), "--headless",
                       "--convert-to", "pdf", "--outdir", dir_.path().string(), file.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ToolRun text = RunTool({"pdftotext", (dir_ / "sample.pdf").string(), "-"});
  // Finding the heading and a table cell in the PDF text shows that the content was loaded, which
  // the exit code alone would not prove.
  EXPECT_THAT(text.out, HasSubstr("Отчёт за квартал"));
  EXPECT_THAT(text.out, HasSubstr("Выручка"));
}

}  // namespace
}  // namespace quorel::document
