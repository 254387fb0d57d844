/*
 * Renders chat text to PDF files and inspects them with outside tools: qpdf for validity, pdfinfo
 * and pdffonts for page size and fonts, pdftotext for text and word positions. The fixture writes
 * each PDF into its temporary directory, and Words turns the tool's bounding boxes into records
 * the layout test can measure. Those tools must be installed for the tests to pass.
 */
#include "internal/document/pdf/pdf_writer.h"

#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/document/chattext/chat_text.h"
#include "internal/document/export.h"
#include "internal/document/testing/doc_tools.h"

namespace quorel::document {
namespace {

using ::testing::HasSubstr;
using namespace quorel::document::testing;

// Points per millimetre, about 2.835; a 20 mm margin is 56.7 points.
constexpr double kMm = 72.0 / 25.4;

// A word's box as pdftotext -bbox reports it, in points from the page top.
struct Word {
  int page = 0;
  double x = 0, y = 0, bottom = 0;
  std::string text;
};

std::vector<Word> Words(const std::filesystem::path& pdf) {
  std::string html = RunTool({"pdftotext", "-bbox", pdf.string(), "-"}).out;
  std::vector<Word> words;
  int page = 0;
  std::regex word_re(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="[\d.]+" yMax="([\d.]+)">([^<]*)</word>)re");
  size_t at = 0;
  while (true) {
    // Page and word tags are taken in the order they occur, so a word gets the number of pages
    // opened before it, counting from 1. The scan ends with the last word, so blank pages after it
    // are not counted.
    size_t next_page = html.find("<page ", at);
    size_t next_word = html.find("<word ", at);
    if (next_word == std::string::npos) break;
    if (next_page != std::string::npos && next_page < next_word) {
      ++page;
      // Steps past the start of this tag, or the next search would find the same page again.
      at = next_page + 1;
      continue;
    }
    size_t end = html.find("</word>", next_word);
    std::smatch m;
    // The 7 is the length of "</word>", which the pattern needs because regex_match must cover the
    // whole chunk.
    std::string chunk = html.substr(next_word, end + 7 - next_word);
    if (std::regex_match(chunk, m, word_re)) {
      words.push_back({page, std::stod(m[1]), std::stod(m[2]), std::stod(m[3]), m[4]});
    }
    at = end;
  }
  return words;
}

// Returns the first word with exactly this text, or null. The pointer leads into `words`, so that
// vector must outlive it.
const Word* Find(const std::vector<Word>& words, std::string_view text) {
  for (const Word& w : words) {
    if (w.text == text) return &w;
  }
  return nullptr;
}

class PdfWriterTest : public ::testing::Test {
 protected:
  std::filesystem::path Render(std::string_view chat, std::string_view name = "out.pdf") {
    auto pdf = Generate("pdf", chat, "title");
    // A fatal ASSERT needs a function returning void, so a failed render is recorded here and an
    // empty file is written in its place.
    EXPECT_TRUE(pdf.has_value()) << (pdf ? "" : pdf.error().What());
    return WriteFile(dir_ / name, pdf.value_or(""));
  }
  base::testing::TempDir dir_;
};

TEST_F(PdfWriterTest, ValidA4WithEmbeddedDejaVuAndCyrillicText) {
  auto file = Render(
      "# Заголовок\n\nАбзац с **жирным** словом и текстом по-русски.\n\n- пункт\n\n---\n\n"
      "| Имя | Число |\n|---|---|\n| Ёж | 42 |");
  ToolRun check = RunTool({"qpdf", "--check", file.string()});
  EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
  ToolRun info = RunTool({"pdfinfo", file.string()});
  EXPECT_THAT(info.out, ::testing::ContainsRegex("Page size: +595\\.2[78][0-9]* x 841\\.89 pts \\(A4\\)"));
  // The document information must not reveal the directory the file was written to.
  EXPECT_THAT(info.out, ::testing::Not(HasSubstr(dir_.path().string())));
  ToolRun fonts = RunTool({"pdffonts", file.string()});
  EXPECT_THAT(fonts.out, HasSubstr("DejaVuSans-Bold"));
  EXPECT_THAT(fonts.out, ::testing::ContainsRegex("DejaVuSans +(CID )?TrueType"));
  EXPECT_THAT(fonts.out, HasSubstr("yes yes yes"));  // embedded, subset, Unicode
  std::string text = RunTool({"pdftotext", file.string(), "-"}).out;
  for (std::string_view want : {"Заголовок", "жирным", "по-русски", "•", "Ёж", "42", "Число"}) {
    EXPECT_THAT(text, HasSubstr(want));
  }
  EXPECT_LT(std::filesystem::file_size(file), 100'000u);
}

TEST_F(PdfWriterTest, PageRhythm) {
  auto words = Words(Render("# Первый\n\nАбзац\n\n---\n\nПосле"));
  const Word* h1 = Find(words, "Первый");
  const Word* body = Find(words, "Абзац");
  const Word* after = Find(words, "После");
  ASSERT_TRUE(h1 && body && after);
  EXPECT_NEAR(h1->x, 20 * kMm, 1.0);
  EXPECT_NEAR(body->x, 20 * kMm, 1.0);
  // The paragraph starts 7 + 3 mm below the top of the heading's line; the
  // rule (3 mm below the paragraph's end) is followed 6 mm lower by the next.
  double h1_top = 20 * kMm;
  // 20 + 10 = 30 mm from the page top, about 85 points. The one-point slack in the checks absorbs
  // rounding and font metrics.
  double body_top = h1_top + 10 * kMm;
  EXPECT_GT(body->y, body_top - 1);
  EXPECT_LT(body->bottom, body_top + 6 * kMm + 1);
  // Adds 6 + 2 + 3 + 6 = 17 mm to the paragraph's top, so "После" is expected at 47 mm, about 133
  // points.
  double after_top = body_top + 6 * kMm + 2 * kMm + 3 * kMm + 6 * kMm;
  EXPECT_GT(after->y, after_top - 1);
  EXPECT_LT(after->bottom, after_top + 6 * kMm + 1);

  // A paragraph that would start below 247 mm begins a new page.
  std::string many;
  // At 6 mm a line, sixty paragraphs need 360 mm, more than the 297 mm of an A4 page, so the text
  // has to flow on.
  for (int i = 0; i < 60; ++i) many += "строка " + std::to_string(i) + "\n\n";
  auto flow = Words(Render(many, "flow.pdf"));
  ASSERT_FALSE(flow.empty());
  int pages = flow.back().page;
  EXPECT_GE(pages, 2);
  // 277 mm is the page height less a 20 mm bottom margin.
  for (const Word& w : flow) EXPECT_LT(w.bottom, 277 * kMm + 1);
  for (const Word& w : flow) {
    // The top margin is checked on the pages after the first.
    if (w.text == "0" || w.page == 1) continue;
    EXPECT_GT(w.y, 20 * kMm - 1);
  }
}

TEST_F(PdfWriterTest, HostileTextStillGivesAValidPdf) {
  std::string hostile(200'000, '*');
  // The explicit length of 8 keeps the zero byte and what follows it; without it the string would
  // end at that zero. The last byte, 0xff, is never valid in UTF-8.
  hostile += std::string("\x1b[31m\0\x01\xff", 8);
  // The separator follows the first row only, so the remaining 2999 lines continue one long table.
  for (int i = 0; i < 3000; ++i) hostile += "\n| a | b |" + std::string(i == 0 ? "\n|--|--|" : "");
  auto file = Render(hostile);
  EXPECT_EQ(RunTool({"qpdf", "--check", file.string()}).exit_code, 0);
  // No paragraphs: one blank page.
  auto empty = Render("", "empty.pdf");
  EXPECT_THAT(RunTool({"pdfinfo", empty.string()}).out, ::testing::ContainsRegex("Pages: +1\n"));
}

TEST(GenerateTest, UnknownFormatIsRefusedByName) {
  // Format names are case-sensitive: "docx" is accepted below, even with empty text, and the
  // message repeats the name as given.
  auto r = Generate("DOCX", "x", "t");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "unsupported export format \"DOCX\"");
  EXPECT_TRUE(Generate("docx", "", "t").has_value());
}

}  // namespace
}  // namespace quorel::document
