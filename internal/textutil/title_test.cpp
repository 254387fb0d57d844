/*
 * Runs both title functions over tables of inputs and exact results. Several are in Cyrillic,
 * where a letter takes two bytes in UTF-8 and a count in bytes would give another answer.
 */
#include "internal/textutil/title.h"

#include <string>

#include <gtest/gtest.h>

namespace quorel::textutil {
namespace {

TEST(SanitizeTitleTest, CleansUnsafeCharactersSpacesAndTrailingStops) {
  struct Case {
    std::string in;
    size_t max;
    std::string want;
  };
  // The lengths given to std::string keep the bytes after a NUL, and the split literal stops \x01
  // from taking the hex digit b into its escape. The Cyrillic case keeps 10 code points, which are
  // 18 bytes.
  const Case cases[] = {
      {"Fix: parser / tests?", 48, "Fix parser tests"},
      {"  a\tb  ", 48, "a b"},
      {"Wait...", 48, "Wait"},
      {"a*?\"<>|b", 48, "a b"},
      {std::string("a\x01"
                   "b\x7f"
                   "c",
                   5),
       48, "abc"},
      {std::string("a\0b", 3), 48, "a b"},
      {std::string(60, 'x'), 48, std::string(48, 'x')},
      {"Привет, мир — как дела", 10, "Привет, ми"},
      {"word " + std::string(47, 'y'), 6, "word y"},
      {"ends with space at cut", 10, "ends with"},
      {"   ", 48, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeTitle(c.in, c.max), c.want);
  }
}

// Only the extension of a kind the program reads or writes (a document, a
// text, a picture) goes; any other dotted tail is part of the name.
TEST(WithoutFileExtensionTest, DropsOnlyAKnownExtension) {
  struct Case {
    std::string in, want;
  };
  // Only the last dot counts: "Отчёт 2024.Q3.docx" loses .docx and keeps .Q3, while
  // "archive.tar.gz" stays whole because gz is not a known extension. The "тхт" case is in
  // Cyrillic letters, so it does not match txt.
  const Case cases[] = {
      {"отчёт.txt", "отчёт"},
      {"Отчёт за год.docx", "Отчёт за год"},
      {"scan.JPEG", "scan"},
      {"  notes.md  ", "notes"},
      {"скан.pdf", "скан"},
      {"фото.heic", "фото"},
      {"main.py", "main"},
      {"Отчёт 2024.Q3", "Отчёт 2024.Q3"},
      {"Отчёт 2024.Q3.docx", "Отчёт 2024.Q3"},
      {"Протокол v2.1a", "Протокол v2.1a"},
      {"протокол.final", "протокол.final"},
      {"archive.tar.gz", "archive.tar.gz"},
      {"mp3.mp3", "mp3.mp3"},
      {"v1.2", "v1.2"},
      {"Итоги 2.0", "Итоги 2.0"},
      {".bashrc", ".bashrc"},
      {".docx", ".docx"},
      {"name.", "name."},
      {"page.version6", "page.version6"},
      {"отчёт.тхт", "отчёт.тхт"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WithoutFileExtension(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quorel::textutil
