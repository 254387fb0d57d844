#include "internal/textnorm/match_form.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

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

// Digits, emphasis, punctuation inside a word and bracket shapes fold;
// punctuation between words stays; `sources` names each byte's character.
TEST(MatchFormTest, PunctuationDigitsAndBrackets) {
  EXPECT_EQ(MatchForm("1gn0re"), MatchForm("ignore"));
  EXPECT_EQ(MatchForm("a1l"), MatchForm("all"));
  EXPECT_EQ(MatchForm("Ig**no**re Ig-nore ig$nore"), MatchForm("ignore ignore ignore"));
  EXPECT_EQ(MatchForm("\u2045system"), MatchForm("[system"));
  EXPECT_EQ(MatchForm("<priority>"), MatchForm("[priority]"));
  EXPECT_EQ(MatchForm("ig-\nnore"), MatchForm("ignore"));
  EXPECT_NE(MatchForm("you are, now"), MatchForm("you are now"));
  EXPECT_NE(MatchForm("ig- nore"), MatchForm("ignore"));
  std::vector<uint32_t> sources;
  const std::string text = "a-b \u0410x";
  const std::string form = MatchForm(text, &sources);
  ASSERT_EQ(sources.size(), form.size());
  EXPECT_EQ(sources.front(), 0u);
  EXPECT_EQ(sources.back(), text.size() - 1);
  EXPECT_TRUE(std::is_sorted(sources.begin(), sources.end()));
}

}  // namespace
}  // namespace quorel::textnorm
