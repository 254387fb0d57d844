#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/document/testing/raw_zip.h"
#include "internal/tools/files/file_tools.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

using testing::Args;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestWorkspace;

std::string DocxWithText(std::string_view text) {
  return document::testing::MiniDocx(fmt::format(
      "<w:p><w:r><w:t>{}</w:t></w:r></w:p><w:p><w:r><w:t>Второй абзац</w:t></w:r></w:p>", text));
}

// A one-pixel PNG and the head of a JFIF JPEG: what a picture starts with.
const std::string kPng = base::DecodeBase64(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
                             "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
                             .value_or("");
const std::string kJpeg =
    std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20) +
    std::string(64, '\x11') + "\xFF\xD9";
const std::string kPdf =
    "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n1 0 obj\n<< /Type /Catalog >>\nendobj\ntrailer\n<< /Root 1 0 R "
    ">>\n%%EOF\n";

// Each kind of file a workspace holds besides text: read says what it is and
// what reads it, and never hands the model its bytes.
TEST(ReadBinaryFileTest, SaysWhatTheFileIsAndWhatReadsIt) {
  TestWorkspace ws;
  auto elf = base::ReadFile("/bin/true", 1 << 24);
  ASSERT_TRUE(elf);
  std::string noise;
  for (int i = 0; i < 4096; ++i) noise += static_cast<char>((i * 7919) % 256);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> says;
  };
  const Case kCases[] = {
      {"отчёт.docx", DocxWithText("Привет, документ"), {"Word document (DOCX)", "document reader"}},
      {"bundle.zip",
       document::testing::BuildRawZip({{.name = "a.txt", .data = "hello"}}),
       {"ZIP archive", "unzip -l"}},
      {"paper.pdf", kPdf, {"PDF document", "pdftotext"}},
      {"pixel.png", kPng, {"PNG image", "attach"}},
      {"photo.jpg", kJpeg, {"JPEG image", "attach"}},
      {"program", *elf, {"ELF", "readelf"}},
      {"blob.bin", noise, {"binary data", "xxd"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ws.Write(c.name, c.bytes);
    for (const nlohmann::json& args : {nlohmann::json{{"path", ws.Path(c.name)}},
                                       nlohmann::json{{"path", c.name}, {"offset", 2}}}) {
      auto out = ReadTool(ws.ctx(), Args(args));
      ASSERT_TRUE(out) << out.error().What();
      EXPECT_THAT(*out, HasSubstr(c.name));
      for (const std::string& part : c.says) EXPECT_THAT(*out, HasSubstr(part));
      // Text the model can read: valid UTF-8, no control bytes but line breaks and tabs.
      EXPECT_TRUE(base::ValidUtf8(*out)) << *out;
      EXPECT_EQ(out->find_first_of(std::string("\0\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0c\x0e\x0f"
                                               "\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b"
                                               "\x1c\x1d\x1e\x1f\x7f",
                                               30)),
                std::string::npos)
          << *out;
      EXPECT_THAT(*out, Not(HasSubstr("PK\x03\x04")));
    }
  }
  // The document's text, whole and by lines like any text.
  auto whole = ReadTool(ws.ctx(), Args({{"path", "отчёт.docx"}}));
  ASSERT_TRUE(whole) << whole.error().What();
  EXPECT_THAT(*whole, HasSubstr("]\n```\nПривет, документ\nВторой абзац\n```"));
  auto second = ReadTool(ws.ctx(), Args({{"path", "отчёт.docx"}, {"offset", 2}}));
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_THAT(*second, HasSubstr("```\nВторой абзац\n```\n[Lines 2-2 of 2]"));
  EXPECT_THAT(*second, Not(HasSubstr("Привет")));
}

// Text with a few bytes that are not UTF-8, a stray control character or a
// look of a signature in words is still text.
TEST(ReadBinaryFileTest, TextWithOddBytesStillReadsAsText) {
  TestWorkspace ws;
  const std::string kTexts[] = {
      "привет\n\xff\xfe bytes\n",
      "cp1251: \xcf\xf0\xe8\xe2\xe5\xf2\n",
      "a bell \x07 and a form feed \x0c in a log\nline two\n",
      "GIF89a is the format of that picture\n",
      "PK is a name\n",
      "\x1b[31mred\x1b[0m terminal output\n",
      "{\"a\": 1}\n",
  };
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(text);
    ws.Write("t.txt", text);
    auto out = ReadTool(ws.ctx(), Args({{"path", ws.Path("t.txt")}}));
    ASSERT_TRUE(out) << out.error().What();
    std::string body = text.substr(0, text.size() - 1);
    EXPECT_EQ(*out, "```\n" + body + "\n```");
  }
}

TEST(ReadBinaryFileTest, ABrokenDocumentIsNamedWithTheReadersReason) {
  TestWorkspace ws;
  ws.Write("broken.docx",
           document::testing::BuildRawZip({{.name = "[Content_Types].xml", .data = "<Types/>"},
                                           {.name = "word/document.xml", .data = "<w:document"}}));
  auto out = ReadTool(ws.ctx(), Args({{"path", "broken.docx"}}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_THAT(*out, HasSubstr("broken.docx"));
  EXPECT_THAT(*out, HasSubstr("could not read its text"));
  EXPECT_TRUE(base::ValidUtf8(*out));
}

}  // namespace
}  // namespace quorel::tools
