#include <filesystem>
#include <span>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/testing/peak_memory.h"
#include "internal/base/text.h"
#include "internal/document/testing/raw_zip.h"
#include "internal/imgdecode/testing/hostile_images.h"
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

// A one-pixel PNG and a one-pixel JPEG.
const std::string kPng = base::DecodeBase64(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+"
                             "M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==")
                             .value_or("");
const std::string kJpeg =
    base::DecodeBase64(
        "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRT"
        "c4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2Nj"
        "Y2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wAARCAABAAEDASIAAhEBAxEB/8QAFQABAQAAAAAAAAAAAAAAAAAAAAX/xA"
        "AUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFQEBAQAAAAAAAAAAAAAAAAAABQb/xAAUEQEAAAAAAAAAAAAAAAAAAAAA/9oA"
        "DAMBAAIRAxEAPwCKALXj/9k=")
        .value_or("");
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
  // Every byte value twice: libmagic takes it for a Targa picture.
  std::string every_byte;
  for (int i = 0; i < 512; ++i) every_byte += static_cast<char>(i % 256);
  struct Case {
    std::string name;
    std::string bytes;
    std::vector<std::string> says;
    std::vector<std::string> never = {};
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
      // Looks of a picture that do not decode as one.
      {"every-byte.bin", every_byte, {"binary data", "xxd"}, {"image", "Targa", "attach"}},
      {"cut.png",
       kPng.substr(0, 40) + std::string(200, '\x11'),
       {"binary data"},
       {"image", "attach"}},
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
      for (const std::string& part : c.never) EXPECT_THAT(*out, Not(HasSubstr(part)));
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

// Text the model can read: valid UTF-8, no control bytes but line breaks and tabs.
void ExpectCleanText(const std::string& out) {
  EXPECT_TRUE(base::ValidUtf8(out)) << out.substr(out.size() - std::min<size_t>(out.size(), 300));
  for (unsigned char c : out) {
    ASSERT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n' || c == '\t') << "byte " << int{c};
  }
}

// A read and what its answer must hold and must not hold.
struct ReadCase {
  nlohmann::json args;
  std::vector<std::string> says;
  std::vector<std::string> never = {};
};

void ExpectReads(const TestWorkspace& ws, std::span<const ReadCase> cases) {
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto out = ReadTool(ws.ctx(), Args(c.args));
    ASSERT_TRUE(out) << out.error().What();
    ExpectCleanText(*out);
    for (const std::string& part : c.says) EXPECT_THAT(*out, HasSubstr(part));
    for (const std::string& part : c.never) EXPECT_THAT(*out, Not(HasSubstr(part)));
  }
}

// Text with a few bytes that are not UTF-8, a stray control character or a
// look of a signature in words is still text; the bytes that are not text
// are shown escaped.
TEST(ReadBinaryFileTest, TextWithOddBytesStillReadsAsText) {
  TestWorkspace ws;
  struct Case {
    std::string text;
    std::string shown;
  };
  const Case kCases[] = {
      {"привет\n\xff\xfe bytes\n", "привет\n\\xff\\xfe bytes"},
      {"cp1251: \xcf\xf0\xe8\xe2\xe5\xf2\n", "cp1251: \\xcf\\xf0\\xe8\\xe2\\xe5\\xf2"},
      {"a bell \x07 and a form feed \x0c in a log\nline two\n",
       "a bell \\x07 and a form feed \\x0c in a log\nline two"},
      {"GIF89a is the format of that picture\n", "GIF89a is the format of that picture"},
      {"PK is a name\n", "PK is a name"},
      {"\x1b[31mred\x1b[0m terminal output\n", "\\x1b[31mred\\x1b[0m terminal output"},
      {"{\"a\": 1}\tтаб\n", "{\"a\": 1}\tтаб"},
      {"a C1 control \xc2\x85 in UTF-8\n", "a C1 control \\xc2\\x85 in UTF-8"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    ws.Write("t.txt", c.text);
    auto out = ReadTool(ws.ctx(), Args({{"path", ws.Path("t.txt")}}));
    ASSERT_TRUE(out) << out.error().What();
    ExpectCleanText(*out);
    const std::string fenced = "```\n" + c.shown + "\n```";
    if (c.shown.find("\\x") == std::string::npos) {
      EXPECT_EQ(*out, fenced);
    } else {
      EXPECT_THAT(*out, ::testing::StartsWith(fenced + "\n["));
      EXPECT_THAT(*out, HasSubstr("\\xNN"));
    }
  }
}

// The whole file is checked as it is read, not only its head: a text head
// with a binary tail (a self-extracting installer) stops where the binary
// data starts, and text that is not UTF-8 (a 8-bit encoding) shows its bytes
// escaped.
TEST(ReadBinaryFileTest, BytesThatAreNotTextNeverReachTheModel) {
  TestWorkspace ws;
  std::string script = "#!/bin/sh\n";
  for (int i = 2; i <= 300; ++i) script += fmt::format("echo 'step {} of the installer'\n", i);
  ASSERT_GT(script.size(), 8192u);
  std::string payload("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
  for (int i = 0; i < 2048; ++i) payload += static_cast<char>((i * 7919) % 256);
  ws.Write("setup.sh", script + payload);
  std::string latin;
  for (int i = 0; i < 5120; ++i) latin += static_cast<char>(0x80 + i % 128);
  ws.Write("latin.txt", latin);

  const std::string offset = std::to_string(script.size());
  const ReadCase kCases[] = {
      {{{"path", "setup.sh"}},
       {"echo 'step 300 of the installer'", "line 301", "byte " + offset, "NUL", "xxd"}},
      {{{"path", "setup.sh"}, {"offset", 295}, {"limit", 20}},
       {"echo 'step 300 of the installer'\n```\n[Lines 295-300 of ", "line 301"}},
      {{{"path", "setup.sh"}, {"offset", 4000}}, {"offset 4000 beyond end", "line 301"}},
      {{{"path", "latin.txt"}}, {"```\n\\x80\\x81\\x82", "\\xfe\\xff\\x80", "\\xNN"}},
  };
  ExpectReads(ws, kCases);
}

// A log of 1,030 lines with a run of NUL bytes on line 1001: the binary
// line is never shown, but every line is counted and the text after it can
// be read by its line number, with a note that names the binary line.
TEST(ReadBinaryFileTest, TextAfterABinaryLineIsCountedAndReachable) {
  TestWorkspace ws;
  std::string log;
  for (int i = 1; i <= 1030; ++i) {
    log += i == 1001 ? std::string(64, '\0') + "\n" : fmt::format("log line {}\n", i);
  }
  ws.Write("app.log", log);
  const std::string at = std::to_string(log.find('\0'));

  const ReadCase kCases[] = {
      {{{"path", "app.log"}, {"offset", 1010}, {"limit", 5}},
       {"```\nlog line 1010\n", "log line 1014\n```\n[Lines 1010-1014 of 1030]", "line 1001",
        "byte " + at, "NUL"},
       {"log line 1015", "beyond end"}},
      {{{"path", "app.log"}, {"offset", 1025}}, {"log line 1030\n```\n[Lines 1025-1030 of 1030]"}},
      {{{"path", "app.log"}, {"offset", 1031}}, {"[File has 1030 lines — offset 1031 beyond end]"}},
      {{{"path", "app.log"}, {"offset", 995}, {"limit", 20}},
       {"log line 1000\n```\n[Lines 995-1000 of 1030]", "line 1001", "offset 1002"},
       {"log line 1002"}},
      {{{"path", "app.log"}, {"offset", 1001}}, {"line 1001", "offset 1002"}, {"log line"}},
      {{{"path", "app.log"}}, {"Файл: 1030 строк.", "log line 1030\n```", "line 1001"}},
  };
  ExpectReads(ws, kCases);
}

// A binary part longer than the longest line read takes is passed over like
// any binary line, and the text after it is still counted.
TEST(ReadBinaryFileTest, ALongBinaryRunIsPassedOver) {
  TestWorkspace ws;
  std::string log;
  for (int i = 1; i <= 1000; ++i) log += fmt::format("log line {}\n", i);
  ws.Write("long.log", log + std::string(kReadMaxLineBytes + 10, '\0') + "\nlast\n");
  auto out = ReadTool(ws.ctx(), Args({{"path", "long.log"}, {"offset", 1002}}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_THAT(*out, HasSubstr("```\nlast\n```\n[Lines 1002-1002 of 1002]"));
  EXPECT_THAT(*out, HasSubstr("line 1001"));
}

// A PNG of 51 bytes that announces 8000 x 8000 pixels and holds a few bytes
// of their data: its rows stop at once, so it costs what a small file costs
// and is no image.
TEST(ReadBinaryFileTest, ATinyPictureAnnouncingAHugeOneCostsLittle) {
  TestWorkspace ws;
  const std::string png =
      base::DecodeBase64("iVBORw0KGgoAAAANSUhEUgAAH0AAAB9ACAYAAAAG8a30AAAD6ElEQVR4nO3BAQ0AAADC")
          .value_or("");
  ASSERT_EQ(png.size(), 51u);
  ws.Write("tiny.png", png);
  base::Result<size_t> peak = base::testing::PeakMemoryGrowth([&] {
    auto out = ReadTool(ws.ctx(), Args({{"path", "tiny.png"}}));
    if (!out || out->find("binary data") == std::string::npos) std::abort();
  });
  ASSERT_TRUE(peak.has_value()) << peak.error().What();
  EXPECT_LT(*peak, size_t{16} << 20);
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

// Files of a few kilobytes whose data covers 8000 x 8000 pixels: read names
// an image only when its picture decodes whole, finding that out within a
// fixed memory budget; a damaged copy, or a picture its library would need
// too much memory for, is binary data.
class ReadHostileImageTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ReadHostileImageTest, NamesAnImageOnlyWhenItDecodesWithinTheBudget) {
  const imgdecode::testing::ImageCase& c = imgdecode::testing::HostileImage(GetParam());
  TestWorkspace ws;
  ws.Write(c.filename, c.file);
  ws.Write("damaged-" + c.filename, c.damaged);
  struct Read {
    std::string name;
    bool image;
  };
  for (const Read& read : {Read{c.filename, c.decodes}, Read{"damaged-" + c.filename, false}}) {
    SCOPED_TRACE(read.name);
    base::Result<size_t> peak = base::testing::PeakMemoryGrowth([&] {
      auto out = ReadTool(ws.ctx(), Args({{"path", read.name}}));
      if (!out || (out->find("an image") != std::string::npos) != read.image) std::abort();
    });
    ASSERT_TRUE(peak.has_value()) << peak.error().What();
    EXPECT_LT(*peak, imgdecode::testing::kPeakBudget);
    auto out = ReadTool(ws.ctx(), Args({{"path", read.name}}));
    ASSERT_TRUE(out) << out.error().What();
    if (read.image) {
      EXPECT_THAT(*out, HasSubstr("an image"));
    } else {
      EXPECT_THAT(*out, HasSubstr("binary data"));
      EXPECT_THAT(*out, Not(HasSubstr("an image")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ReadHostileImageTest,
                         ::testing::ValuesIn(imgdecode::testing::HostileImageNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace quorel::tools
