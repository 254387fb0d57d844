/*
 * Feeds short texts through the masking and compares the whole result, so that what surrounds a
 * match is checked as well as the match.
 */
#include "internal/teamassist/redaction.h"

#include <gtest/gtest.h>

namespace quorel::teamassist {
namespace {

TEST(RedactSecretsTest, EachPatternMasksItsMatch) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Near misses sit beside the matches: "short" has 5 characters where a key needs 8, and "/usrx/"
  // is not "/usr/". The two spaces after "Password:" survive because they belong to the kept part,
  // and a path ends at the first white space.
  const Case cases[] = {
      {"ключ sk-abcdEFGH1234 тут", "ключ [redacted] тут"},
      {"sk-short", "sk-short"},
      {"password: hunter22 ok", "password: [redacted] ok"},
      {"api_key=abcd", "api_key=[redacted]"},
      {"api-key=ab.cd_ef", "api-key=[redacted]"},
      {"apikey:xyz9", "apikey:[redacted]"},
      {"token=abc", "token=abc"},  // fewer than four characters stay
      // The names in any letter case.
      {"API_KEY=SeCrEt99", "API_KEY=[redacted]"},
      {"Password:  qwerty", "Password:  [redacted]"},
      {"SECRET=s3cr3t", "SECRET=[redacted]"},
      {"лежит в C:\\Users\\anna\\doc.txt вот", "лежит в [redacted] вот"},
      {"сеть \\\\server\\share\\x отсюда", "сеть [redacted] отсюда"},
      {"файл /home/anna/notes.md и /ETC/passwd", "файл [redacted] и [redacted]"},
      {"/Tmp/x", "[redacted]"},
      {"/usrx/bin stays", "/usrx/bin stays"},
      {"see ~/secret/plan.txt", "see [redacted]"},
      {"jwt eyJhbGciOi.eyJzdWIiOiIx.c2lnbmF0dXJl end", "jwt [redacted] end"},
      {"обычный текст без секретов", "обычный текст без секретов"},
  };
  for (const Case& c : cases) {
    // Names the input in a failure, since the cases share one assertion.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactSecrets(c.in), c.want);
  }
}

}  // namespace
}  // namespace quorel::teamassist
