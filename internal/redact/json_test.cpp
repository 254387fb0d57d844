/*
 * Checks the masking of secrets in JSON by comparing whole output values with hand-written ones,
 * so a key that is lost, added or retyped fails as surely as a wrong mask. The key test fixes
 * which names count as credentials; the later ones run Any, and at the end Map, on values that mix
 * such keys with ordinary text. No state is shared, so the tests can run in any order.
 */
#include "internal/redact/json.h"

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorel::redact {
namespace {

using Json = nlohmann::json;

TEST(IsSensitiveKeyTest, MatchesWholeCredentialNamesIgnoringCase) {
  const std::string_view kSensitive[] = {
      "api_key",     "API-KEY",       "ApiKey",       "apikey",     "access_token", "Access-Token",
      "accesstoken", "refresh_token", "auth_token",   "AuthToken",  "auth",         "Authorization",
      "X-API-KEY",   "client_secret", "clientsecret", "secret",     "Password",     "passwd",
      "token",       "KEY",           "bearer",       "credential", "credentials",
  };
  for (std::string_view key : kSensitive) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(IsSensitiveKey(key));
  }
  // Near misses: two separators, a space, a plural, a prefix, or a stray space or newline around
  // the name each defeat the match. "x_api_key" is ordinary although "X-API-KEY" above is not.
  const std::string_view kOrdinary[] = {
      "",          "api__key",  "api key",  "my_token",     "tokens",   "keys",
      "password2", " token",    "token\n",  "author",       "sort_key", "x_api_key",
      "note",      "secretary", "passcode", "credentialss",
  };
  for (std::string_view key : kOrdinary) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(IsSensitiveKey(key));
  }
}

TEST(AnyTest, SensitiveKeysAreMaskedWholeAndOthersSearched) {
  const Json in = {
      {"Api_Key", "abcdefghijklmnop1234"},
      {"note", "call with Bearer abcdef123456 please"},
      {"token", 12345},
      {"secret", true},
      {"password", nullptr},
  };
  // "token" and "secret" keep their number and boolean, since only strings are masked. The limit 0
  // used below cuts nothing.
  const Json want = {
      {"Api_Key", "***1234"}, {"note", "call with Bearer ***3456 please"},
      {"token", 12345},       {"secret", true},
      {"password", nullptr},
  };
  EXPECT_EQ(Any(in, 0), want);
}

TEST(AnyTest, StringsUnderSensitiveKeys) {
  struct Case {
    std::string_view name;
    Json in;
    Json want;
  };
  // One non-string element changes how an array is treated: with the 5 present, "short-pw"
  // survives under "token", and "password=abcdefgh12" is masked only because its own text reveals
  // a secret.
  const Case kCases[] = {
      {"four characters show nothing", {{"password", "pw12"}}, {{"password", "***"}}},
      {"longer ones their last four", {{"password", "hunter2"}}, {{"password", "***ter2"}}},
      {"empty string stays empty", {{"password", ""}}, {{"password", ""}}},
      {"array of strings: each masked, empty becomes ***",
       {{"token", {"abcdefgh", "", "xyz"}}},
       {{"token", {"***efgh", "***", "***"}}}},
      {"empty array", {{"token", Json::array()}}, {{"token", Json::array()}}},
      {"mixed array is searched element by element",
       {{"token", {"short-pw", 5, "password=abcdefgh12"}}},
       {{"token", {"short-pw", 5, "password=***gh12"}}}},
      {"nested object is searched key by key",
       {{"credentials", {{"user", "bob"}, {"password", "hunter2hunter2"}}}},
       {{"credentials", {{"user", "bob"}, {"password", "***ter2"}}}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Any(c.in, 0), c.want);
  }
}

TEST(AnyTest, EveryStringIsRedactedAndCut) {
  const Json in = {
      {"messages", {"Bearer abcdef123456", "ok"}},
      {"items", {{{"id", 1}, {"log", "export GITHUB_TOKEN=abcdefghijkl"}}}},
      {"long", std::string(40, 'x')},
  };
  // Masking comes before cutting: the "log" text has 32 bytes, over the limit of 30, but its
  // masked form has 27 and so stays uncut. The marker is added on top of the limit, making "long"
  // 44 bytes.
  const Json want = {
      {"messages", {"Bearer ***3456", "ok"}},
      {"items", {{{"id", 1}, {"log", "export GITHUB_TOKEN=***ijkl"}}}},
      {"long", std::string(30, 'x') + "...[truncated]"},
  };
  EXPECT_EQ(Any(in, 30), want);
  // Under a sensitive key the mask is never longer than the limit anyway.
  EXPECT_EQ(Any(Json{{"key", std::string(40, 'x')}}, 5), (Json{{"key", "***xxxx"}}));
}

TEST(AnyTest, ScalarsAndNullComeBackAsTheyAre) {
  const Json kValues[] = {nullptr, 42, -1.5, true, Json::array(), Json::object()};
  for (const Json& v : kValues) {
    SCOPED_TRACE(v.dump());
    EXPECT_EQ(Any(v, 8), v);
  }
  // A bare string has no key, so only the search of its text can find the secret.
  EXPECT_EQ(Any("password=abcdefgh12", 0), "password=***gh12");
  EXPECT_EQ(Any(Json::array({1, "Bearer abcdef123456"}), 0), Json::array({1, "Bearer ***3456"}));
}

TEST(AnyTest, LeavesTheInputUntouched) {
  const Json in = {{"password", "hunter2hunter2"}, {"list", {"Bearer abcdef123456"}}};
  // A deep copy, so a change made to `in` through nested values would show up in the comparison.
  const Json copy = in;
  (void)Any(in, 0);
  EXPECT_EQ(in, copy);
}

TEST(MapTest, MasksAnObject) {
  const Json::object_t in = {{"apikey", "abcdefghij"}, {"count", 3}};
  const Json::object_t want = {{"apikey", "***ghij"}, {"count", 3}};
  EXPECT_EQ(Map(in, 0), want);
  EXPECT_TRUE(Map(Json::object_t{}, 0).empty());
}

}  // namespace
}  // namespace quorel::redact
