/*
 * Fixes which colours, font names and link targets pass the checks and in what form they come out,
 * pairing accepted values with near misses that must be refused.
 */
#include "internal/document/html/value_checks.h"

#include <gtest/gtest.h>

namespace quorel::document {
namespace {

TEST(ValueChecksTest, SafeColorHex) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // "F0a" becomes "FF00aa": digits are doubled without changing their case. Lengths 4 and 8, valid
  // in CSS, are refused.
  const Case kCases[] = {
      {"abc", "aabbcc"},
      {"F0a", "FF00aa"},
      {"#abc", "aabbcc"},
      {" #A1B2c3 ", "A1B2c3"},
      {"a1b2c3", "a1b2c3"},
      {"##abc", ""},
      {"auto", ""},
      {"red", ""},
      {"abcd", ""},
      {"aabbccdd", ""},
      {"", ""},
      {"#", ""},
      {"ggg", ""},
      {"12345g", ""},
      {"abc;x", ""},
      {"rgb(1,2,3)", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeColorHex(c.in), c.want);
  }
}

TEST(ValueChecksTest, SafeFontFamily) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Outer blanks are trimmed, but a tab inside the name is refused. "bad\xff" ends in a byte that
  // is not valid UTF-8, so decoding must not let it pass as a letter.
  const Case kCases[] = {
      {"PT Astra Serif", "PT Astra Serif"},
      {"  Times New Roman ", "Times New Roman"},
      {"Liberation_Sans-1.2", "Liberation_Sans-1.2"},
      {"Шрифт Мой", "Шрифт Мой"},
      {"Times New Roman, serif", ""},
      {"'Arial'", ""},
      {"\"Arial\"", ""},
      {"Arial;color:red", ""},
      {"a<b", ""},
      {"x\ty", ""},
      {"bad\xff", ""},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeFontFamily(c.in), c.want);
  }
}

TEST(ValueChecksTest, SafeLinkHref) {
  struct Case {
    std::string_view in;
    bool want;
  };
  // A lone "#" counts as an anchor. A tab inside the scheme name prevents a match, and "//"
  // addresses have no scheme to match.
  const Case kCases[] = {
      {"https://example.org/a?b=c", true},
      {"HTTP://example.org", true},
      {" mailto:a@b.c", true},
      {"tel:+7 495 000", true},
      {"#section-2", true},
      {"#", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {" java\tscript:x", false},
      {"data:text/html;base64,PHNjcmlwdD4=", false},
      {"vbscript:x", false},
      {"file:///etc/passwd", false},
      {"//evil.example/x", false},
      {"page.html", false},
      {"", false},
      {"http", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SafeLinkHref(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorel::document
