#include "internal/redact/redact.h"

#include <stdlib.h>

#include <array>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::redact {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

struct Case {
  std::string_view name;
  std::string_view in;
  std::string_view want;
};

void ExpectRedacts(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redact(c.in), c.want) << "input: " << c.in;
  }
}

TEST(MaskTest, KeepsTheLastFourCharacters) {
  const Case kCases[] = {
      {"empty", "", "***"},
      {"four characters", "abcd", "***"},
      {"five characters", "abcde", "***bcde"},
      {"long", "0123456789abcdef", "***cdef"},
      {"counts code points, not bytes", "ключ-секрет", "***крет"},
      {"four two-byte characters", "ключ", "***"},
      {"a broken byte counts as one character",
       "abc\xff"
       "de",
       "***c\xff"
       "de"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Mask(c.in), c.want);
  }
}

TEST(SecretVariableTest, NamesThatMarkASecret) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  const Case kCases[] = {
      {"GITHUB_TOKEN", true},   {"NPM_TOKEN", true},        {"AWS_SECRET_ACCESS_KEY", true},
      {"AWS_PROFILE", true},    {"GH_ENTERPRISE", true},    {"OPENAI_API_KEY", true},
      {"my_api_key", true},     {"DB_PASSWORD", true},      {"PGPASSWD", true},
      {"SIGNING_KEY", true},    {"GITLAB_PAT", true},       {"SLACK_APIKEY", true},
      {"GPG_PASSPHRASE", true}, {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"PATH", false},          {"HOME", false},            {"SSH_AUTH_SOCK", false},
      {"KEYBOARD", false},      {"LESSKEY", false},         {"TERM", false},
      {"GIT_ASKPASS", false},   {"MONKEY", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(IsSecretVariableName(c.name), c.secret) << c.name;
}

// `echo ${GITHUB_TOKEN}` prints no NAME=value that the text rules would know:
// the values of secret-named variables are masked wherever they appear.
TEST(RedactTest, SecretValuesOfTheEnvironmentAreMaskedAnywhere) {
  const std::string token = "plainvalue-0000-quorel-canary";
  const std::string aws = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  ::setenv("GITHUB_TOKEN", token.c_str(), 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", aws.c_str(), 1);
  // Family variables that hold folders, addresses and short words stay readable.
  ::setenv("GITHUB_WORKSPACE", "/home/runner/work/project", 1);
  ::setenv("GITHUB_SERVER_URL", "https://github.example", 1);
  ::setenv("MY_SHORT_TOKEN", "abc", 1);
  RefreshEnvironmentSecrets();
  const std::string text = "out: " + token + " " + aws + "\nin /home/runner/work/project at " +
                           "https://github.example abc";
  const std::string got = Redact(text);
  EXPECT_THAT(got, Not(HasSubstr(token)));
  EXPECT_THAT(got, Not(HasSubstr(aws)));
  EXPECT_THAT(got, HasSubstr("/home/runner/work/project"));
  EXPECT_THAT(got, HasSubstr("https://github.example"));
  EXPECT_THAT(got, HasSubstr(" abc"));
  // Split across parts, it is still found.
  std::vector<std::string> parts = RedactParts({"x " + token.substr(0, 9), token.substr(9) + " y"});
  EXPECT_THAT(parts[0] + parts[1], Not(HasSubstr(token)));
  for (const char* name : {"GITHUB_TOKEN", "AWS_SECRET_ACCESS_KEY", "GITHUB_WORKSPACE",
                           "GITHUB_SERVER_URL", "MY_SHORT_TOKEN"}) {
    ::unsetenv(name);
  }
  RefreshEnvironmentSecrets();
  EXPECT_EQ(Redact("out: " + token), "out: " + token);
}

TEST(RedactTest, TextWithoutSecretsComesBackUnchanged) {
  ExpectRedacts({
      {"empty", "", ""},
      {"prose", "The request failed with status 429; retry after 1m30s.",
       "The request failed with status 429; retry after 1m30s."},
      {"Cyrillic", "ошибка запроса: токен не найден", "ошибка запроса: токен не найден"},
      {"key words without values", "token count 42, key order, password reset link",
       "token count 42, key order, password reset link"},
      {"short commit hash", "commit 3f2a9c1 on main", "commit 3f2a9c1 on main"},
      {"broken UTF-8", "\xff\xfe token \xc3", "\xff\xfe token \xc3"},
  });
}

TEST(RedactTest, BearerCredentialIsMaskedAfterTheWord) {
  ExpectRedacts({
      {"header line", "Authorization: Bearer abcdefghij0123456789ABCDEFGHIJ",
       "Authorization: Bearer ***GHIJ"},
      {"any case, several spaces", "BEARER \t x.y~z+w/v=", "BEARER \t ***w/v="},
      {"six characters are enough", "bearer abc123", "bearer ***c123"},
      {"five are not", "bearer abc12", "bearer abc12"},
      {"needs a word boundary", "xbearer abcdefghijk", "xbearer abcdefghijk"},
  });
}

TEST(RedactTest, KnownVendorPrefixesAreMaskedWhole) {
  constexpr std::string_view kTail = "0123456789AbCd";
  const std::string_view kPrefixes[] = {
      "AIza",   "ya29.",    "ghp_",     "gho_",     "ghs_",     "ghr_",     "github_pat_",
      "glpat-", "xoxb-",    "xoxa-",    "xoxp-",    "xoxr-",    "xoxs-",    "AKIA",
      "ASIA",   "sk_live_", "pk_live_", "rk_live_", "sk_test_", "pk_test_", "rk_test_",
  };
  for (std::string_view prefix : kPrefixes) {
    SCOPED_TRACE(prefix);
    const std::string token = std::string(prefix) + std::string(kTail);
    EXPECT_EQ(Redact("use " + token + " now"), "use ***AbCd now");
    // Nine characters after the prefix are not a token.
    const std::string short_token = std::string(prefix) + "012345678";
    EXPECT_EQ(Redact("use " + short_token + " now"), "use " + short_token + " now");
  }
  ExpectRedacts({
      {"dots and hyphens belong to the token", "ya29.a0AfH6SM-b.c_d", "***.c_d"},
      {"prefixes are case-sensitive", "use GHP_0123456789 now", "use GHP_0123456789 now"},
      {"needs a word boundary", "xghp_0123456789 now", "xghp_0123456789 now"},
  });
}

TEST(RedactTest, JsonWebTokenIsMaskedWhole) {
  ExpectRedacts({
      {"three segments",
       "jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.dozjgNryP4J3jVmNHl0w5N_XgL0n end",
       "jwt ***gL0n end"},
      {"a short segment is not a token", "eyJhbGciOi.eyJzdWIi.dozjgNryP4",
       "eyJhbGciOi.eyJzdWIi.dozjgNryP4"},
  });
}

TEST(RedactTest, SchemeKeyKeepsItsPrefix) {
  ExpectRedacts({
      {"secret key", "key sk-proj-abc123def456 used", "key sk-***f456 used"},
      {"publishable and restricted", "pk-abcdef rk-abcdefg", "pk-***cdef rk-***defg"},
      {"five characters are not a key", "sk-abcde", "sk-abcde"},
      {"upper case is not a scheme", "SK-abcdefgh", "SK-abcdefgh"},
      {"inside a word", "ask-abcdefgh task-abcdefgh", "ask-abcdefgh task-abcdefgh"},
  });
}

TEST(RedactTest, AssignmentMasksOnlyTheValue) {
  ExpectRedacts({
      {"environment name ending in TOKEN", "export GITHUB_TOKEN=abcdefghijkl",
       "export GITHUB_TOKEN=***ijkl"},
      {"environment name at the start", "MY_SERVICE_TOKEN=abcdefghijkl\n",
       "MY_SERVICE_TOKEN=***ijkl\n"},
      {"JSON member keeps the quotes", R"({"password": "hunter2hunter2"})",
       R"({"password": "***ter2"})"},
      {"seven characters are not a value", "password=abcdefg", "password=abcdefg"},
      {"eight are", "password=abcdefgh", "password=***efgh"},
      {"key at the start of the text", "token=abcdefgh", "token=***efgh"},
      {"spaces and single quotes", "api-key = 'abcd1234efgh'", "api-key = '***efgh'"},
      {"header", "X-Api-Key: abcd1234efgh", "X-Api-Key: ***efgh"},
      {"words joined by underscore", "client_secret:abcdefgh12", "client_secret:***gh12"},
      {"passwd", "passwd:abcdefgh12", "passwd:***gh12"},
      {"after a non-ASCII character", "ключ,secret=abcdefgh12", "ключ,secret=***gh12"},
      {"after a broken byte",
       "\xff"
       "password=abcdefgh12",
       "\xff"
       "password=***gh12"},
      {"key word ends a lower-case identifier", "cache_key=abcdefgh12 sort-key=abcdefgh12",
       "cache_key=abcdefgh12 sort-key=abcdefgh12"},
      {"value stops at the first other character", "token=abcdefgh,next", "token=***efgh,next"},
  });
}

TEST(RedactTest, LongHexAndRandomRunsAreMasked) {
  const std::string hex32(32, 'a');
  const std::string hex31(31, 'F');
  const std::string token40 = "aB3" + std::string(37, 'x');
  const std::string lower40 = "ghijklmnopqrstuvwxyzghijklmnopqrstuvwxyz";
  EXPECT_EQ(Redact("sha " + hex32 + " end"), "sha ***aaaa end");
  EXPECT_EQ(Redact("sha " + hex31 + " end"), "sha " + hex31 + " end");
  EXPECT_EQ(Redact("id " + token40 + " end"), "id ***xxxx end");
  EXPECT_EQ(Redact("id " + token40.substr(1) + " end"), "id " + token40.substr(1) + " end");
  EXPECT_EQ(Redact("id " + lower40 + " end"), "id " + lower40 + " end");
  // A word character right after the run means it is part of something longer.
  EXPECT_EQ(Redact(hex32 + "g"), hex32 + "g");
}

TEST(RedactTest, SchemeKeyWrappedOntoTheNextLineIsMasked) {
  const std::string body20 = "abcdefghij0123456789";
  EXPECT_EQ(Redact("key: sk-\n" + body20 + " end"), "key: sk-\n***6789 end");
  EXPECT_EQ(Redact("sk- \t\r\n\t  " + body20), "sk- \t\r\n\t  ***6789");
  EXPECT_EQ(Redact("sk-\n" + body20.substr(1)), "sk-\n" + body20.substr(1));
  EXPECT_EQ(Redact("sk-\n\n" + body20), "sk-\n\n" + body20);
}

TEST(RedactTest, OverlappingFindingsBecomeOneMask) {
  // The assignment's value also holds a long random token.
  const std::string token = "v1." + std::string("aB3") + std::string(37, 'q');
  EXPECT_EQ(Redact("api_key=" + token + " end"), "api_key=***qqqq end");
  // Bearer credential that is also a known-prefix token.
  EXPECT_EQ(Redact("Bearer ghp_0123456789abcdef"), "Bearer ***cdef");
}

TEST(RedactPartsTest, EmptyOrCleanSequencesComeBackUnchanged) {
  EXPECT_THAT(RedactParts({}), IsEmpty());
  EXPECT_THAT(RedactParts({"", "plain output", ""}), ElementsAre("", "plain output", ""));
}

TEST(RedactPartsTest, SecretSplitAcrossTwoPartsIsMaskedInBoth) {
  const std::string secret = "aB3defghijKLMNOPqrst0123456789UVWXYZabcd";  // 40 characters
  ASSERT_EQ(secret.size(), 40u);
  const std::vector<std::string> parts = {"out " + secret.substr(0, 20),
                                          secret.substr(20) + " err"};
  const std::vector<std::string> got = RedactParts(parts);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "out ***qrst");
  EXPECT_EQ(got[1], "***abcd err");
  EXPECT_THAT(got[0] + got[1], Not(HasSubstr(secret.substr(0, 8))));
}

TEST(RedactPartsTest, EachPartIsMaskedOnItsOwnShare) {
  struct PartsCase {
    std::string_view name;
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  const PartsCase kCases[] = {
      {"key word split across the border", {"pass", "word=abcdefgh12"}, {"pass", "word=***gh12"}},
      {"value split, short share shows no characters",
       {"token=abc", "defgh12 rest"},
       {"token=***", "***gh12 rest"}},
      {"untouched parts stay as they are",
       {"first ", "Bearer abcdef123456", "", " last"},
       {"first ", "Bearer ***3456", "", " last"}},
      {"secret across three parts",
       {"Bearer abcdef", "ghij", "klmnop end"},
       {"Bearer ***cdef", "***", "***mnop end"}},
      {"one part is Redact", {"GITHUB_TOKEN=abcdefghijkl"}, {"GITHUB_TOKEN=***ijkl"}},
  };
  for (const PartsCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RedactParts(c.in), c.want);
  }
}

TEST(TruncateTest, CutsAtACharacterStartAndMarksTheCut) {
  struct TruncateCase {
    std::string_view name;
    std::string_view in;
    int max;
    std::string_view want;
  };
  const TruncateCase kCases[] = {
      {"no limit", "abcdef", 0, "abcdef"},
      {"negative limit", "abcdef", -3, "abcdef"},
      {"fits exactly", "abcdef", 6, "abcdef"},
      {"ASCII cut", "abcdef", 3, "abc...[truncated]"},
      {"cut inside a two-byte character moves left", "abcdé tail", 5, "abcd...[truncated]"},
      {"cut after a two-byte character stays", "abcdé tail", 6, "abcdé...[truncated]"},
      {"cut inside a four-byte character", "a\xF0\x9F\x98\x80z", 3, "a...[truncated]"},
      {"only continuation bytes before the cut", "\x80\x80\x80\x80", 2, "...[truncated]"},
  };
  for (const TruncateCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Truncate(c.in, c.max), c.want);
  }
}

TEST(TextTest, RedactsThenTruncates) {
  EXPECT_EQ(Text("Bearer abcdef123456 and more", 14), "Bearer ***3456...[truncated]");
  EXPECT_EQ(Text("Bearer abcdef123456 and more", 0), "Bearer ***3456 and more");
  EXPECT_EQ(Text("abcdé", 5), "abcd...[truncated]");
}

TEST(TextTest, ALongTextIsCutBeforeItIsRedactedWithTheSameResult) {
  constexpr int kMax = 1 << 20;
  const std::string filler(kMax - 10, 'x');
  const std::string tail(3 * kTextLookahead, ' ');
  struct Case {
    std::string name, in;
  };
  const Case cases[] = {
      {"secret across the cut", filler + " token=Abcdef0123456789 " + tail},
      {"secret before the cut",
       std::string(kMax / 2, 'y') + " ghp_Abcdefghij0123456789 " + filler + tail},
      {"secret only after the window", filler + tail + " ghp_Abcdefghij0123456789 "},
      {"no secret", filler + tail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Text(c.in, kMax), Truncate(Redact(c.in), kMax));
  }
  // A secret longer than the window is masked from its start to the cut.
  const std::string endless = filler + " token=" + std::string(2 * kTextLookahead, 'a') + "Z9";
  const std::string cut = Text(endless, kMax);
  EXPECT_EQ(cut, filler + " token=***...[truncated]");
  EXPECT_THAT(cut, Not(HasSubstr("aaaa")));
}

TEST(RedactConcurrencyTest, ParallelCallsAgree) {
  const std::string text = "Authorization: Bearer abcdefghij0123456789 and password=hunter2hunter2";
  const std::string want = Redact(text);
  std::vector<std::thread> threads;
  std::array<bool, 8> same{};
  for (size_t t = 0; t < same.size(); ++t) {
    threads.emplace_back([&, t] {
      bool ok = true;
      for (int i = 0; i < 200; ++i) ok = ok && Redact(text) == want;
      same[t] = ok;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (bool ok : same) EXPECT_TRUE(ok);
}

// Random texts with one planted secret of each kind: whatever surrounds it, the output
// never shows more of the secret than its last four characters.
class PlantedSecretTest : public ::testing::Test {
 protected:
  struct Planted {
    std::string text;    // what goes into the haystack
    std::string secret;  // the part that must not survive
  };

  std::string Pick(std::string_view alphabet, size_t min, size_t max) {
    std::uniform_int_distribution<size_t> len(min, max);
    std::uniform_int_distribution<size_t> at(0, alphabet.size() - 1);
    std::string s(len(rng_), ' ');
    for (char& c : s) c = alphabet[at(rng_)];
    return s;
  }
  template <class T, size_t N>
  const T& OneOf(const std::array<T, N>& items) {
    return items[std::uniform_int_distribution<size_t>(0, N - 1)(rng_)];
  }
  // Letters and digits at both ends, and at least one digit, upper and lower letter.
  std::string RandomToken(size_t min, size_t max) {
    std::string s = Pick(kTokenChars, min, max);
    s.front() = 'A';
    s[1] = 'z';
    s.back() = '7';
    return s;
  }

  enum class Kind {
    kBearer,
    kKnownPrefix,
    kJwt,
    kSchemeKey,
    kAssignment,
    kHex,
    kRandomRun,
    kFoldedSchemeKey,
  };
  static constexpr int kKinds = 8;

  Planted Plant(Kind kind) {
    switch (kind) {
      case Kind::kBearer: {
        std::string secret = Pick(kValueChars, 12, 40);
        const std::string_view word =
            OneOf(std::array<std::string_view, 3>{"Bearer ", "bearer\t", "BEARER  "});
        return {std::string(word) + secret, secret};
      }
      case Kind::kKnownPrefix: {
        std::string secret = std::string(OneOf(kPrefixes)) + Pick("abcXYZ0189_.-", 10, 40) + "Q";
        return {secret, secret};
      }
      case Kind::kJwt: {
        std::string secret = "eyJ" + Pick(kTokenChars, 8, 30) + "." + Pick(kTokenChars, 8, 30) +
                             "." + Pick(kTokenChars, 8, 30);
        return {secret, secret};
      }
      case Kind::kSchemeKey: {
        std::string secret = Pick(kTokenChars, 12, 40);
        return {std::string(OneOf(std::array<std::string_view, 3>{"sk-", "pk-", "rk-"})) + secret,
                secret};
      }
      case Kind::kAssignment: {
        std::string secret = Pick(kValueChars, 12, 40);
        std::string key(OneOf(kKeyWords));
        if (rng_() % 2 == 0) key = "MY_SERVICE_" + key;
        const std::string_view separator =
            OneOf(std::array<std::string_view, 4>{"=", ": ", "\": \"", " = '"});
        return {key + std::string(separator) + secret + "'", secret};
      }
      case Kind::kHex: {
        std::string secret = Pick("0123456789abcdefABCDEF", 32, 64);
        return {secret, secret};
      }
      case Kind::kRandomRun: {
        std::string secret = RandomToken(40, 80);
        return {secret, secret};
      }
      case Kind::kFoldedSchemeKey: {
        std::string secret = RandomToken(20, 40);
        return {
            "sk-" + Pick(" \t", 0, 3) + (rng_() % 2 ? "\r\n" : "\n") + Pick(" \t", 0, 3) + secret,
            secret};
      }
    }
    return {};
  }

  std::string Filler(int flavour) {
    switch (flavour) {
      case 0:
        return Pick(kPrintable, 0, 300);
      case 1: {
        static constexpr std::array<std::string_view, 6> kWords = {"ошибка ", "токен ",  "пароль\n",
                                                                   "ключ: ",  "запрос ", "ответ "};
        std::string s;
        for (size_t n = rng_() % 30; n > 0; --n) s += OneOf(kWords);
        return s;
      }
      default: {
        std::string s(rng_() % 300, '\0');
        for (char& c : s) c = static_cast<char>(rng_() & 0xFF);
        return s;
      }
    }
  }

  static constexpr std::string_view kTokenChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
  static constexpr std::string_view kValueChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~+/=-";
  static constexpr std::string_view kPrintable =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789 \n\t.,:;=-_'\"{}[]()/";
  static constexpr std::array<std::string_view, 21> kPrefixes = {
      "AIza",   "ya29.",    "ghp_",     "gho_",     "ghs_",     "ghr_",     "github_pat_",
      "glpat-", "xoxb-",    "xoxa-",    "xoxp-",    "xoxr-",    "xoxs-",    "AKIA",
      "ASIA",   "sk_live_", "pk_live_", "rk_live_", "sk_test_", "pk_test_", "rk_test_"};
  static constexpr std::array<std::string_view, 18> kKeyWords = {
      "api_key",   "API-KEY",       "apikey",        "access_token", "refresh-token",
      "authtoken", "client_secret", "Authorization", "x-api-key",    "secret",
      "PASSWORD",  "passwd",        "token",         "Key",          "AccessToken",
      "apiKey",    "auth_token",    "clientSecret"};

  std::mt19937 rng_{20240501};
};

TEST_F(PlantedSecretTest, OutputNeverShowsMoreThanTheLastFourCharacters) {
  for (int round = 0; round < 300; ++round) {
    for (int kind = 0; kind < kKinds; ++kind) {
      const int flavour = round % 3;
      const Planted planted = Plant(static_cast<Kind>(kind));
      const std::string text = Filler(flavour) + " " + planted.text + " " + Filler(flavour);
      const std::string hidden = planted.secret.substr(0, planted.secret.size() - 4);
      SCOPED_TRACE(::testing::Message()
                   << "round " << round << " kind " << kind << " planted: " << planted.text);

      const std::string out = Redact(text);
      ASSERT_THAT(out, Not(HasSubstr(hidden)));
      ASSERT_THAT(out, HasSubstr("***"));

      // The same text cut into random parts.
      std::vector<std::string> parts;
      for (size_t at = 0; at < text.size();) {
        const size_t len = std::min(text.size() - at, 1 + rng_() % 40);
        parts.push_back(text.substr(at, len));
        at += len;
      }
      const std::vector<std::string> masked = RedactParts(parts);
      ASSERT_EQ(masked.size(), parts.size());
      std::string joined;
      for (const std::string& part : masked) joined += part;
      ASSERT_THAT(joined, Not(HasSubstr(hidden)));

      // A cut never splits a character that the redacted text kept whole.
      const int max = static_cast<int>(rng_() % (out.size() + 2));
      const std::string cut = Text(text, max);
      if (max > 0 && out.size() > static_cast<size_t>(max)) {
        ASSERT_TRUE(cut.ends_with("...[truncated]"));
        const std::string kept = cut.substr(0, cut.size() - 14);
        ASSERT_TRUE(out.starts_with(kept));
        ASSERT_TRUE(kept.empty() || (static_cast<unsigned char>(out[kept.size()]) & 0xC0) != 0x80);
      } else {
        ASSERT_EQ(cut, out);
      }
    }
  }
}

TEST_F(PlantedSecretTest, RandomBytesNeverBreakAnything) {
  for (int round = 0; round < 300; ++round) {
    const std::string text = Filler(2) + Filler(2);
    const std::string out = Redact(text);
    // Bytes outside the masks are copied as they were.
    if (out.find("***") == std::string::npos) {
      ASSERT_EQ(out, text);
    }
    (void)Mask(text);
    (void)RedactParts({text.substr(0, text.size() / 2), text.substr(text.size() / 2)});
  }
}

}  // namespace
}  // namespace quorel::redact
