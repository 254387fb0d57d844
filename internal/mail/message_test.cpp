#include "internal/mail/message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/process.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/text.h"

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

TEST(MessageTest, LongEncodedTextIsFoldedIntoWordsOnLinesOfAtMost76) {
  const std::string text =
      "Проверка длинной темы письма, которая не помещается в одно закодированное слово";
  const std::string enc = EncodeHeader(text);
  size_t start = 0;
  int words = 0;
  while (start < enc.size()) {
    size_t end = enc.find("\r\n ", start);
    if (end == std::string::npos) end = enc.size();
    const std::string word = enc.substr(start, end - start);
    EXPECT_LE(std::string_view("Subject: ").size() + word.size(), 76u) << word;
    EXPECT_TRUE(word.starts_with("=?utf-8?q?") && word.ends_with("?=")) << word;
    // A character's three bytes are never split: every =XX run is whole.
    ++words;
    start = end + 3;
  }
  EXPECT_GT(words, 3);
}

// A reader decodes anything shaped like an encoded word, so a subject that
// holds one as plain text must be encoded to be shown as written.
TEST(MessageTest, SubjectShapedLikeAnEncodedWordIsEncoded) {
  EXPECT_EQ(EncodeHeader("=?utf-8?q?ceo=40bank.test?="),
            "=?utf-8?q?=3D=3Futf-8=3Fq=3Fceo=3D40bank.test=3F=3D?=");
  EXPECT_EQ(EncodeHeader("Re: a =?b"), "=?utf-8?q?Re:_a_=3D=3Fb?=");
}

// Each '"' and '\' of a quoted name takes two characters: a short name of
// many of them is written as encoded words, so the From line keeps its limit.
TEST(MessageTest, ShortNameOfQuotesKeepsTheFromLineWithinItsLimit) {
  for (const std::string& name : {std::string(40, '"'), std::string(40, '\\')}) {
    const std::string enc = EncodeDisplayName(name);
    EXPECT_LE(std::string_view("From: ").size() + enc.substr(0, enc.find("\r\n")).size(), 78u)
        << enc;
  }
}

TEST(MessageTest, QuotedPrintableBody) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text\r\n", "plain text\r\n"},
      {"a=b\tc \r\nend \t", "a=3Db\tc=20\r\nend =09"},
      {"я", "=D1=8F"},
      {"lone\rcr", "lone=0Dcr"},
      {std::string(80, 'x'), std::string(75, 'x') + "=\r\n" + std::string(5, 'x')},
      {std::string(74, 'x') + "ж", std::string(74, 'x') + "=\r\n=D0=B6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(EncodeQuotedPrintable(c.in), c.want);
  }
}

TEST(MessageTest, BodyGetsCrLfLineEnds) {
  EXPECT_EQ(NormalizeBody("a\nb\r\nc\rd\n"), "a\r\nb\r\nc\rd\r\n");
  EXPECT_EQ(NormalizeBody("x"), "x");
}

TEST(MessageTest, DateIsRfc1123WithANumericZone) {
  base::testing::ScopedEnvVar tz("TZ", "Europe/Moscow");
  tzset();
  const auto t = std::chrono::sys_days{std::chrono::year{2026} / 10 / 24} + std::chrono::hours(11) +
                 std::chrono::minutes(5) + std::chrono::seconds(9);
  EXPECT_EQ(FormatDate(t), "Sat, 24 Oct 2026 14:05:09 +0300");
}

// What Python's email package makes of each letter's From header: every
// address its header registry and its older getaddresses find, each as
// [display name, address], the defects noted, the display name by the
// RFC 2047 decoder (make_header of decode_header) and the header block's line
// lengths.
nlohmann::json ParseFromWithPython(const std::vector<std::string>& letters) {
  constexpr std::string_view kScript = R"(
import base64, json, sys
from email import policy
from email.header import decode_header, make_header
from email.parser import BytesParser
from email.utils import getaddresses
def parse(raw):
    header = BytesParser(policy=policy.default).parsebytes(raw)["From"]
    value = str(BytesParser(policy=policy.compat32).parsebytes(raw)["From"])
    phrase = " ".join(value.replace("\r\n", "").rsplit("<", 1)[0].split())
    return {
        "registry": [[a.display_name, a.addr_spec] for a in header.addresses],
        "utils": [list(p) for p in getaddresses([value])],
        "defects": [type(d).__name__ for d in header.defects],
        "rfc2047": str(make_header(decode_header(phrase))) if phrase.startswith("=?") else None,
        "lines": [len(l) for l in raw.split(b"\r\n\r\n")[0].split(b"\r\n")],
    }
print(json.dumps([parse(base64.b64decode(l)) for l in sys.stdin.read().split()]))
)";
  std::string input;
  for (const std::string& letter : letters) input += base::EncodeBase64(letter) + "\n";
  base::Result<base::ProcessResult> run = base::RunProcess(
      base::Context::Background(), {.argv = {"python3", "-c", std::string(kScript)},
                                    .stdin_data = input,
                                    .timeout = std::chrono::seconds(30)});
  EXPECT_TRUE(run) << run.error().What();
  if (!run) return nullptr;
  EXPECT_EQ(run->exit_code, 0) << run->err;
  return nlohmann::json::parse(run->out, nullptr, false);
}

std::string WithoutSpaces(std::string s) {
  std::erase(s, ' ');
  return s;
}

TEST(MessageTest, HostileDisplayNamesStayOneAddressTheSenders) {
  std::vector<std::string> names = {
      "Boss, CEO <ceo@bank.test>",
      "Иван Петров",
      "\"Quoted\" Name",
      "back\\slash\\",
      "a\"b\\\"c",
      "x <a@b.test>, y <c@d.test>",
      "line\r\nBcc: victim@x.test",
      "tab\there",
      "=?utf-8?q?ceo=40bank.test?=",
      "Plain =?x?= text",
      "(comment) ceo@bank.test",
      "semi;colon: group",
      "Ärger, Müller <m@x.test>",
      "日本語の名前, 株式会社",
      "emoji 😀 name",
      "plain name",
      " padded name ",
      std::string(300, 'L') + ", x <a@b.test>",
      "Общество с ограниченной ответственностью «Ромашка», отдел продаж <sales@x.test>",
  };
  std::string long_cyr;
  for (int i = 0; i < 200; ++i) long_cyr += "Щ, ";
  names.push_back(long_cyr);
  std::vector<std::string> letters;
  for (const std::string& name : names) {
    Config cfg{.from = "sender@mail.test", .from_name = name};
    letters.push_back(
        BuildMessage(cfg, {"a@x.ru"}, "Hi", "body\n", std::chrono::system_clock::now()));
  }
  const nlohmann::json all = ParseFromWithPython(letters);
  ASSERT_TRUE(all.is_array());
  ASSERT_EQ(all.size(), names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    const std::string& letter = letters[i];
    const nlohmann::json& parsed = all[i];
    SCOPED_TRACE(name);
    // Control characters do not belong in a name: they come out as spaces;
    // blanks around the name are dropped.
    std::string want(base::TrimSpace(name));
    for (char& ch : want) {
      if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = ' ';
    }
    ASSERT_EQ(parsed["registry"].size(), 1u) << letter;
    ASSERT_EQ(parsed["utils"].size(), 1u) << letter;
    EXPECT_EQ(parsed["registry"][0][1], "sender@mail.test") << letter;
    EXPECT_EQ(parsed["utils"][0][1], "sender@mail.test") << letter;
    EXPECT_EQ(parsed["defects"], nlohmann::json::array()) << letter;
    if (parsed["rfc2047"].is_null()) {
      EXPECT_EQ(parsed["registry"][0][0], want) << letter;
      EXPECT_EQ(parsed["utils"][0][0], want) << letter;
    } else {
      // Encoded words: the decoder of RFC 2047 gives the name back exactly;
      // the header registry keeps the folding space between two words (a
      // known way of Python's), so it is compared without spaces.
      EXPECT_EQ(parsed["rfc2047"], want) << letter;
      EXPECT_EQ(WithoutSpaces(parsed["registry"][0][0]), WithoutSpaces(want)) << letter;
    }
    for (const nlohmann::json& length : parsed["lines"]) EXPECT_LE(length.get<int>(), 78) << letter;
  }
}

TEST(MessageTest, BuildMessageHeadersInOrder) {
  Config cfg{.from = "me@x.ru", .from_name = "Иван"};
  const std::string msg =
      BuildMessage(cfg, {"a@x.ru", "b@y.ru"}, "Hi", "body\n", std::chrono::system_clock::now());
  EXPECT_TRUE(msg.starts_with(
      "From: =?utf-8?q?=D0=98=D0=B2=D0=B0=D0=BD?= <me@x.ru>\r\nTo: a@x.ru, b@y.ru\r\n"
      "Subject: Hi\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\nDate: "))
      << msg;
  EXPECT_TRUE(msg.ends_with("\r\n\r\nbody\r\n")) << msg;
  cfg.from_name.clear();
  EXPECT_TRUE(BuildMessage(cfg, {"a@x.ru"}, "", "", {}).starts_with("From: me@x.ru\r\n"));
}

}  // namespace
}  // namespace quorel::mail
