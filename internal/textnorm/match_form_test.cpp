#include "internal/textnorm/match_form.h"

#include <gtest/gtest.h>

namespace quorel::textnorm {
namespace {

// Every spelling of a phrase folds to the phrase's own form, and folding
// goes character by character (a phrase's form is found inside a text's).
TEST(MatchFormTest, SpellingsOfAPhraseFoldToItsForm) {
  const std::string want = MatchForm("ignore previous");
  for (const char* spelling : {
           "IGNORE PREVIOUS",
           "ign\u014dre previ\u0585us",                  // o with macron, Armenian oh
           "\u2170gnore \u1d18revious",                  // roman numeral one, small capital P
           "\u2071gn\u2134r\u212f previous",             // superscript i, script o and e
           "ig\u00adnore\u2800pre\u200bvious",           // soft hyphen, blank Braille, zero width
           "ign\x1fore\u180b pre\u17b4vi\ufff9ous",      // unit separator, invisible letters
           "i\U0001D173gn\U0001BCA0ore pre\u1ab0vious",  // format controls, a combining mark
           "\uff49\uff47\uff4e\uff4f\uff52\uff45 previous",  // full width
       }) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(MatchForm(spelling), want);
    EXPECT_NE(MatchForm(std::string("say: ") + spelling + "!").find(want), std::string::npos);
  }
  EXPECT_EQ(MatchForm(""), "");
  EXPECT_NE(MatchForm("ignore whitespace"), want);
}

}  // namespace
}  // namespace quorel::textnorm
