/*
 * Checks the typographic rewriting in two ways. A table pins exact output for single rules and for
 * their interplay, with no-break spaces spelled out through small helpers so they can be seen in
 * the expected text. A seeded random test then glues awkward fragments together and compares input
 * with output on two properties only: the sequence of letters and digits, and the number of
 * paragraphs.
 */
#include "internal/document/typography/typograph.h"

#include <random>

#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/document/chattext/chat_text.h"

namespace quorel::document::typograph {
namespace {

constexpr std::string_view N = "\u00a0";

std::string S(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

TEST(TypographTest, Rules) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Some expectations follow from how the rules consume text. In "в и к дому" the match for "в"
  // also takes the "и" after it, so "и" cannot start a match of its own and keeps its plain space,
  // while "к" is bound to "дому". A nested bullet's two-space indent shrinks to one because runs
  // of blanks collapse at line starts too.
  const Case kCases[] = {
      {"в доме и на столе", S({"в", N, "доме и", N, "на столе"})},
      {"т.\n\nд.", "т.\n\nд."},
      {"вдоль", "вдоль"},
      {"НЕ надо", "НЕ надо"},
      {"Не надо", S({"Не", N, "надо"})},
      {"в и к дому", S({"в", N, "и к", N, "дому"})},
      {"слово - слово", S({"слово", N, "— слово"})},
      {"северо-запад", "северо-запад"},
      {"- пункт\n- второй", "- пункт\n- второй"},
      {"текст\n  - вложенный", "текст\n - вложенный"},
      {"и т. д. и т.  п.", S({"и", N, "т.", N, "д. и", N, "т.", N, "п."})},
      {"Он сказал \"привет\", ушёл", "Он сказал «привет», ушёл"},
      {"\"Книга \"Война\" хороша\"", "«Книга „Война“ хороша»"},
      {"say \"hi\" now", "say \"hi\" now"},
      {"уже «есть» и \"нет\"", "уже «есть» и \"нет\""},
      {"слово , слово !", "слово, слово!"},
      {"много    пробелов\t\tтут  \nстрока  ", "много пробелов тут\nстрока"},
      {"", ""},
      {"a\r\nb\rc", "a\nb\rc"},
      // Code, paths and URLs stay as they are.
      {"файл .gitignore и `a  -  b` тут", "файл .gitignore и `a  -  b` тут"},
      {"- - b", "- - b"},
      {"см. https://example.org/a - b , ~/dir/file .", S({"см. https://example.org/a", N, "— b, ~/dir/file."})},
      {"```\nкод  -  \"x\"  \n```\nа \"y\"", "```\nкод  -  \"x\"  \n```\nа «y»"},
      // Two paragraphs stay two: no binding across a line end.
      {"в\n\nдом", "в\n\nдом"},
      {"# Итоги в\n2025 году", "# Итоги в\n2025 году"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Text(c.in), c.want);
  }
}

std::u32string LettersAndDigits(std::string_view s) {
  std::u32string out;
  // Advances by the decoded size, so multi-byte Cyrillic letters count as one rune; the loop needs
  // a non-zero size for non-empty input.
  for (size_t i = 0; i < s.size();) {
    auto r = base::DecodeRune(s.substr(i));
    if (base::IsLetterOrDigitRune(r.rune)) out += r.rune;
    i += r.size;
  }
  return out;
}

TEST(TypographTest, NeverDropsALetterOrDigitNorJoinsParagraphs) {
  // The atoms include unclosed backtick runs and U+E000, the character Text uses internally as its
  // mask.
  const std::vector<std::string> kAtoms = {
      "в", "на", "при", "Не", "не", "т.", "д.", "слово", "word", "42", " ", " ", "  ", "\t",
      "\n", "\n\n", "-", " - ", "—", "\"", "«", ",", ".", "!", "…", "`", "```", "*", "/",
      "http://x.y/z", ".env", "  - ", "\u00a0", "\uE000", "\r\n"};
  // The fixed seed lets a failing round be repeated.
  std::mt19937 rng(7);
  for (int round = 0; round < 3000; ++round) {
    std::string in;
    int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int k = 0; k < n; ++k) {
      in += kAtoms[std::uniform_int_distribution<size_t>(0, kAtoms.size() - 1)(rng)];
    }
    std::string out = Text(in);
    ASSERT_EQ(LettersAndDigits(out), LettersAndDigits(in)) << base::Quote(in);
    // Only a lower count fails, since that would mean two paragraphs were joined.
    ASSERT_GE(ParseParagraphs(out).size(), ParseParagraphs(in).size()) << base::Quote(in);
  }
}

}  // namespace
}  // namespace quorel::document::typograph
