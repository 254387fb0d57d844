#include "internal/document/docx/read/docx_refusal.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/testing/raw_zip.h"

namespace quorel::document {
namespace {

using testing::BuildRawZip;
using ::testing::HasSubstr;
using testing::MiniDocx;
using ::testing::StartsWith;

std::string DocumentXml(const std::string& body) {
  return std::string("<w:document ") + testing::kWordNs + "><w:body>" + body +
         "</w:body></w:document>";
}

// A package whose main part is there, its compressed bytes spoilt.
std::string DamagedMainPart() {
  std::string para;
  for (int i = 0; i < 200; ++i)
    para += "<w:p><w:r><w:t>Строка " + std::to_string(i) + "</w:t></w:r></w:p>";
  const std::string name = "word/document.xml";
  std::string zip = BuildRawZip({{name, DocumentXml(para), {}, 8}});
  const size_t data_at = 30 + name.size();
  for (size_t i = data_at + 8; i < data_at + 40; ++i) zip[i] = static_cast<char>(zip[i] ^ 0x5A);
  return zip;
}

// A file that cannot be read is refused with a sentence saying what is wrong
// with it, the system's own words after it in brackets.
TEST(DocxRefusalTest, UnreadableFilesAreRefusedInTheUsersWords) {
  const std::string good = MiniDocx("<w:p><w:r><w:t>Текст</w:t></w:r></w:p>");
  struct Case {
    std::string name;
    std::string package;
    std::string want;  // the start of the refusal
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"empty file", "", "Файл не является документом DOCX: это не ZIP-архив",
       "(Not a zip archive)"},
      {"a text named .docx", "Протокол заседания\nПункт 1.\n",
       "Файл не является документом DOCX: это не ZIP-архив", "(Not a zip archive)"},
      {"a cut archive", good.substr(0, good.size() / 2),
       "Файл не является документом DOCX: это не ZIP-архив", "("},
      {"main part with broken XML",
       BuildRawZip({{"word/document.xml",
                     std::string("<w:document ") + testing::kWordNs + ">\n<w:body><w:p",
                     {},
                     8}}),
       "Часть «word/document.xml» документа DOCX повреждена и не читается",
       "(XML syntax error on line 2: unclosed token)"},
      {"main part present but damaged", DamagedMainPart(),
       "Часть «word/document.xml» документа DOCX повреждена и не читается", "("},
      {"no main part", BuildRawZip({{"word/other.xml", "<a/>", {}, 8}}),
       "В файле нет основной части документа DOCX «word/document.xml»", ""},
      // A password-protected document is an OLE compound file, whatever follows.
      {"password-protected", std::string(kOleSignature) + std::string(4096, '\0'),
       "Документ DOCX зашифрован паролем", ""},
      {"password-protected, EncryptedPackage named",
       std::string(kOleSignature) + std::string(64, '\0') +
           std::string("E\0n\0c\0r\0y\0p\0t\0e\0d\0P\0a\0c\0k\0a\0g\0e\0", 32),
       "Документ DOCX зашифрован паролем", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<DocxDoc> doc = ParseDocx(c.package, false);
    ASSERT_FALSE(doc);
    const std::string said = DocxRefusal(doc.error());
    EXPECT_THAT(said, StartsWith(c.want));
    EXPECT_THAT(said, HasSubstr(c.detail));
  }
  // An error no reader marked still starts with a Russian sentence.
  EXPECT_EQ(DocxRefusal(base::Error("docx: too many parts (1025 > 1024)")),
            "Документ DOCX не прочитан (docx: too many parts (1025 > 1024))");
}

}  // namespace
}  // namespace quorel::document
