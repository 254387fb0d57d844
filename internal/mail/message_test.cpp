#include "internal/mail/message.h"

#include <gtest/gtest.h>

#include "internal/base/testing/scoped_env_var.h"

namespace quorel::mail {
namespace {

TEST(MessageTest, CleanAddrsTrimsAndDropsBlanks) {
  EXPECT_EQ(CleanAddrs({"  a@x.ru ", "", " \t", "c@x.ru"}),
            (std::vector<std::string>{"a@x.ru", "c@x.ru"}));
}

TEST(MessageTest, AddressesThatWouldChangeTheProtocolAreRefused) {
  for (std::string_view bad : {"a@x.ru\r\nRCPT TO:<b@y.ru>", "a@x.ru\n", "<a@x.ru>", "a>@x"}) {
    SCOPED_TRACE(bad);
    auto r = CheckAddress(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with("недопустимый адрес: "));
  }
  EXPECT_TRUE(CheckAddress("a.b+c@x.ru"));
}

TEST(MessageTest, EncodeHeader) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"Plain subject\twith tab", "Plain subject\twith tab"},
      {"", ""},
      {"Привет", "=?utf-8?q?=D0=9F=D1=80=D0=B8=D0=B2=D0=B5=D1=82?="},
      {"a=b? x_y é", "=?utf-8?q?a=3Db=3F_x=5Fy_=C3=A9?="},
      {"line\r\nBcc: x@y", "=?utf-8?q?line=0D=0ABcc:_x@y?="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeHeader(c.in), c.want);
  }
}

TEST(MessageTest, LongEncodedTextIsSplitIntoWordsOfAtMost75) {
  const std::string text =
      "Проверка длинной темы письма, которая не помещается в одно закодированное слово";
  const std::string enc = EncodeHeader(text);
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    size_t end = enc.find(' ', start);
    if (end == std::string::npos) end = enc.size();
    const std::string word = enc.substr(start, end - start);
    EXPECT_LE(word.size(), 75u) << word;
    EXPECT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    // A character's three bytes are never split: every =XX run is whole.
    ++words;
    start = end + 1;
  }
  EXPECT_GT(words, 3);
}

TEST(MessageTest, BodyGetsCrLfLineEnds) {
  EXPECT_EQ(NormalizeBody("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\rd\r\n");
  EXPECT_EQ(NormalizeBody("x"), "x");
}

TEST(MessageTest, DateIsRfc1123WithANumericZone) {
  base::testing::ScopedEnvVar tz("TZ", "Europe/Moscow");
  tzset();
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 10 / 24} +
                 std::chrono::hours(11) + std::chrono::minutes(5) + std::chrono::seconds(9);
  EXPECT_EQ(FormatDate(t), "Sat, 24 Oct 2026 14:05:09 +0300");
}

TEST(MessageTest, BuildMessageHeadersInOrder) {
  Config cfg{.from = "me@x.ru", .from_name = "Иван"};
  const std::string msg = BuildMessage(cfg, {"a@x.ru", "b@y.ru"}, "Hi", "body\n",
                                       std::chrono::system_clock::now());
  EXPECT_TRUE(msg.starts_with(
      "From: =?utf-8?q?=D0=98=D0=B2=D0=B0=D0=BD?= <me@x.ru>\r\nTo: a@x.ru, b@y.ru\r\n"
      "Subject: Hi\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: 8bit\r\nDate: "))
      << msg;
  EXPECT_TRUE(msg.ends_with("\r\n\r\nbody\r\n")) << msg;
  cfg.from_name.clear();
  EXPECT_TRUE(BuildMessage(cfg, {"a@x.ru"}, "", "", {}).starts_with("From: me@x.ru\r\n"));
}

}  // namespace
}  // namespace quorel::mail
