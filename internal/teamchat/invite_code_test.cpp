/*
 * Tests invite codes from writing to reading, against a fixed clock. Good() supplies a valid
 * invitation that the cases alter, while OldCode() and the raw JSON strings build input that
 * EncodeInvite would not write. Most checks go through EncodeInvite, then DecodeInvite or
 * InviteFromInput, and many compare the exact error text, so rewording a message breaks them. The
 * fixture pins the time zone because the expiry error prints local time. The last two tests bound
 * the relay checks and feed randomly damaged text to the reader.
 */
#include "internal/teamchat/invite_code.h"

#include <stdlib.h>
#include <time.h>

#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::teamchat {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Passed to the readers in place of the system clock, so it must not be 0, which InviteReadOptions
// takes as a request for the real time. The raw JSON in PastedTextTable spells out kNow + 3600 as
// 1773003600, so the two have to change together.
constexpr int64_t kNow = 1'773'000'000;  // a fixed clock: 08.03.2026 20:00 UTC
const std::string kFP(64, 'a');
const std::string kSecret = "0123456789abcdef0123456789abcdef";

// Expiry texts in a known zone.
class InviteCodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv, because the pointer from getenv may not outlive a change
    // to the variable.
    if (const char* tz = getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC", 1);
    // Makes the C library reread TZ; without it local time conversions could keep using the
    // earlier zone.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // Empty when TZ was not set at all, which TearDown restores with unsetenv; setting it to ""
  // would be a different state.
  std::optional<std::string> saved_tz_;
};

// Valid with either its relay or its fingerprint route, so a case can remove one part and hit
// exactly one rule. It expires one hour after kNow.
Invite Good() {
  Invite inv;
  inv.v = 1;
  inv.room_id = "0011223344556677";
  inv.room_name = "Команда";
  inv.inviter_fp = kFP;
  inv.invite_secret = kSecret;
  inv.relay = "wss://relay.example/ws";
  inv.expires = kNow + 3600;
  return inv;
}

// Base64url without padding, built here so that tests can encode JSON the writer would refuse. The
// single byte 0xFF becomes "/w==" in plain base64 and "_w" here.
std::string URL64(std::string_view bytes) {
  std::string s = base::EncodeBase64(bytes);
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// Leaves out the name field, which the older format does not require; the resulting invitation has
// an empty room name.
std::string OldCode(std::string relay, std::string room = "room1", std::string secret = "sekret") {
  base::JsonWriter w;
  w.BeginObject().Field("relay", relay).Field("room", room).Field("invite", secret).EndObject();
  return URL64(w.str());
}

// With a null check_relay, older codes get the syntax check alone and no host is looked up.
InviteReadOptions At(int64_t now) { return InviteReadOptions{now, nullptr}; }

TEST_F(InviteCodeTest, EncodeDecodeRoundTrip) {
  auto code = EncodeInvite(Good());
  ASSERT_TRUE(code.has_value()) << code.error().What();
  EXPECT_TRUE(code->starts_with("quorel://join/"));
  EXPECT_THAT(*code, Not(HasSubstr("=")));
  auto back = DecodeInvite(*code, kNow);
  ASSERT_TRUE(back.has_value()) << back.error().What();
  EXPECT_EQ(*back, Good());
  // Version 0 is written as 1, so both invitations must give the same code, character for
  // character.
  Invite v0 = Good();
  v0.v = 0;
  EXPECT_EQ(*EncodeInvite(v0), *code);
  // The writer refuses an unknown version itself, with a different message from the one the reader
  // gives in PastedTextTable.
  Invite v2 = Good();
  v2.v = 2;
  EXPECT_EQ(EncodeInvite(v2).error().What(), "версия приглашения 2 не поддерживается");
}

// Each case makes one change to Good() and names the exact first error. With a relay the
// fingerprint may be missing; without a relay, or with hints, it is required.
TEST_F(InviteCodeTest, ValidateTable) {
  struct Case {
    std::string name;
    std::function<void(Invite&)> change;
    std::string want;  // empty: valid
  };
  const Case kCases[] = {
      {"good", [](Invite&) {}, ""},
      {"no room", [](Invite& i) { i.room_id.clear(); }, "приглашение без комнаты"},
      {"no secret", [](Invite& i) { i.invite_secret.clear(); }, "приглашение без секрета"},
      {"relay and no fp", [](Invite& i) { i.inviter_fp.clear(); }, ""},
      {"lan without fp",
       [](Invite& i) {
         // A malformed fingerprint counts as a missing one: "abc" is not empty, but it is not 64
         // hex characters either.
         i.relay.clear();
         i.inviter_fp = "abc";
       },
       "приглашение для локальной сети без отпечатка приглашающего"},
      {"lan with upper fp",
       [](Invite& i) {
         i.relay.clear();
         i.inviter_fp = std::string(64, 'F');
       },
       ""},
      {"hints without fp",
       [](Invite& i) {
         // The relay stays set here, so it is the hints alone that make the fingerprint necessary.
         i.inviter_fp.clear();
         i.hints = {{"10.0.0.1", 7000}};
       },
       "в приглашении с адресами в сети нет отпечатка приглашающего"},
      {"no expiry", [](Invite& i) { i.expires = 0; }, "приглашение без срока действия"},
      {"blank host", [](Invite& i) { i.hints = {{" \t", 7000}}; }, "адрес в приглашении пустой"},
      {"port 0", [](Invite& i) { i.hints = {{"h", 0}}; }, "порт 0 в приглашении вне диапазона"},
      {"port 65536", [](Invite& i) { i.hints = {{"h", 65536}}; },
       "порт 65536 в приглашении вне диапазона"},
      {"port 65535", [](Invite& i) { i.hints = {{"h", 65535}}; }, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Invite inv = Good();
    c.change(inv);
    auto r = ValidateInvite(inv);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().What();
    } else {
      // An ASSERT, since error() on the next line may only be read from a failed result.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.want);
    }
  }
}

// Checks both sides of the limit, which counts the 14-character prefix: 600 characters pass, 601
// do not.
TEST_F(InviteCodeTest, LengthLimit600) {
  // Grow the room name until the code is exactly 600 characters.
  Invite inv = Good();
  inv.room_name = "";
  std::string code;
  // Each 'x' adds one byte of JSON. A body of 586 characters is 146 groups of four plus two, which
  // is 439 bytes, so with the prefix exactly 600 is reachable. If the fixed fields ever outgrow
  // the limit, code stays empty and the ASSERT below fails.
  for (int n = 0; n < 600; ++n) {
    inv.room_name = std::string(n, 'x');
    auto c = EncodeInvite(inv);
    if (c && c->size() == 600) {
      code = *c;
      break;
    }
  }
  ASSERT_EQ(code.size(), 600u);
  EXPECT_TRUE(DecodeInvite(code, kNow).has_value());
  EXPECT_TRUE(InviteFromInput(code, At(kNow)).has_value());
  // The length is reported before the body is looked at, so the extra character need not form
  // valid base64 or JSON.
  const std::string long_code = code + "A";
  EXPECT_EQ(DecodeInvite(long_code, kNow).error().What(),
            "приглашение слишком длинное (601 символов, предел 600)");
  EXPECT_EQ(InviteFromInput(long_code, At(kNow)).error().What(),
            "приглашение слишком длинное (601 символов, предел 600)");
  // Two more bytes make 441, or 588 characters of body and 602 in all, which the "(60" below
  // matches.
  inv.room_name += "xx";
  auto too_long = EncodeInvite(inv);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_THAT(too_long.error().What(), HasSubstr("приглашение слишком длинное (60"));
}

TEST_F(InviteCodeTest, PastedTextTable) {
  const std::string code = EncodeInvite(Good()).value();
  const std::string body = code.substr(14);
  // EncodeInvite does not compare the expiry with any clock, so an expired code can be written
  // here and refused only on reading.
  Invite expired_inv = Good();
  expired_inv.expires = 1'772'719'620;  // 05.03.2026 14:07 UTC
  const std::string expired = EncodeInvite(expired_inv).value();
  Invite upper = Good();
  upper.inviter_fp = std::string(64, 'A');
  const std::string upper_code = EncodeInvite(upper).value();

  // Skips EncodeInvite and its validation, to reach the reader with ports and versions the writer
  // rejects.
  auto raw_code = [](std::string json) { return "quorel://join/" + URL64(json); };
  const std::string port0 = raw_code(
      R"({"v":1,"room_id":"r","inviter_fp":")" + kFP +
      R"(","invite_secret":"s","relay":"wss://x","hints":[{"host":"h","port":0}],"expires":1773003600})");
  const std::string port65536 = raw_code(
      R"({"v":1,"room_id":"r","inviter_fp":")" + kFP +
      R"(","invite_secret":"s","relay":"wss://x","hints":[{"host":"h","port":65536}],"expires":1773003600})");
  const std::string v2 = raw_code(
      R"({"v":2,"room_id":"r","inviter_fp":"","invite_secret":"s","relay":"wss://x","expires":1773003600})");
  std::string padded_body = base::EncodeBase64(base::ToJson(nlohmann::json::parse(
      R"({"v":1,"room_id":"r","inviter_fp":"","invite_secret":"s","relay":"wss://x","expires":1773003600})")));
  for (char& c : padded_body) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  const std::string old = OldCode("wss://old.example");
  // An http relay fails the syntax check. Inside a sentence that rules the candidate out, but
  // pasted alone the same code is still returned, so the caller has to check the relay of an older
  // invitation.
  const std::string old_http = OldCode("http://old.example");
  const std::string zw = "\u200B";
  const std::string bom = "\uFEFF";
  const std::string none = "В этом тексте нет кода приглашения";

  struct Case {
    std::string name;
    std::string text;
    std::string want_room;   // set: found
    std::string want_error;  // set: refused with this text
  };
  // Text that is nothing but a code gets the precise reason for a refusal; a bad code inside a
  // sentence gives only the general "none found" answer. The 8192-byte limit applies to the
  // older-format search, so a current code after 9000 dots is still found.
  const std::vector<Case> kCases = {
      {"bare", code, Good().room_id, ""},
      {"spaces around", "  \n" + code + "\t ", Good().room_id, ""},
      {"zero-width inside and around",
       bom + zw + code.substr(0, 20) + zw + "\u200D" + code.substr(20, 30) + "\u2060" +
           code.substr(50) + "\u200E",
       Good().room_id, ""},
      {"mid-sentence", "Привет! Вот код: " + code + ". Заходи, " + "жду", Good().room_id, ""},
      {"in brackets", "(" + code + ")", Good().room_id, ""},
      {"body without prefix", body, Good().room_id, ""},
      {"padded body", padded_body, "r", ""},
      {"upper-case fingerprint", upper_code, Good().room_id, ""},
      {"expired alone", expired, "", "срок приглашения истёк 05.03.2026 14:07 — попросите новое"},
      {"expired in a sentence", "вот: " + expired + " пока", "", none},
      {"port 0", port0, "", "порт 0 в приглашении вне диапазона"},
      {"port 65536", port65536, "", "порт 65536 в приглашении вне диапазона"},
      {"version 2", v2, "", "приглашение версии 2: этот quorel её не читает (поддерживается 1)"},
      {"older format alone", old, "room1", ""},
      {"older format glued to letters", "Заходи:abc" + old + " пока", "room1", ""},
      // The scan drops leading characters only: a letter glued after the code
      // spoils its end.
      {"older format glued both sides", "xy" + old + "Z", "", none},
      {"older bad relay in text", "код: " + old_http + " !", "", none},
      {"older bad relay alone", old_http, "room1", ""},
      {"nothing", "просто текст без кода", "", none},
      {"empty", "", "", none},
      {"over 8192 bytes", std::string(8193, '.'), "", "текст приглашения слишком длинный"},
      {"over 8192 with a code", std::string(9000, '.') + " " + code, Good().room_id, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = InviteFromInput(c.text, At(kNow));
    if (!c.want_room.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(got->room_id, c.want_room);
      // Fingerprints come back in lower case whatever the code held, so callers can compare them
      // directly.
      EXPECT_EQ(got->inviter_fp, base::ToLowerAscii(got->inviter_fp));
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().What(), c.want_error);
    }
  }
  auto older = InviteFromInput(old, At(kNow)).value();
  EXPECT_EQ(older, (Invite{1, "room1", "", "", "sekret", "wss://old.example", {}, 0}));
}

// The expiry second itself is already too late: with expires at 1773003600, a clock of 1773003599
// reads the code and 1773003600 refuses it.
TEST_F(InviteCodeTest, ValidUntilTheExpirySecond) {
  const std::string code = EncodeInvite(Good()).value();
  EXPECT_TRUE(DecodeInvite(code, Good().expires - 1).has_value());
  EXPECT_FALSE(DecodeInvite(code, Good().expires).has_value());
  EXPECT_EQ(DecodeInvite("quorel:/join/x", kNow).error().What(),
            "не приглашение quorel: нет префикса quorel://join/");
  auto bad = DecodeInvite("quorel://join/@@@@", kNow);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().What(), HasSubstr("приглашение повреждено: "));
}

TEST_F(InviteCodeTest, OlderFormatFullChecksAreBounded) {
  // Twenty candidates whose relays pass the syntax check but not the full
  // one: at most 16 full checks, then nothing found.
  std::string text;
  // The trailing space ends each run of code characters, so the text holds twenty separate
  // candidates.
  for (int i = 0; i < 20; ++i) {
    text += OldCode(fmt::format("wss://r{}.example", i), fmt::format("room{}", i)) + " ";
  }
  int checks = 0;
  InviteReadOptions opts{kNow, [&](std::string_view) -> base::Result<> {
                           ++checks;
                           return base::MakeError("запрещён");
                         }};
  auto got = InviteFromInput(text, opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "В этом тексте нет кода приглашения");
  EXPECT_EQ(checks, 16);

  // The longest run is tried first; a passing check answers.
  checks = 0;
  // Placed second in the text but longer, so a count of one check shows that length decides the
  // order, not position, and that the search stops at the first success.
  const std::string longer = OldCode("wss://long.example", "the-longer-room-id");
  opts.check_relay = [&](std::string_view relay) -> base::Result<> {
    ++checks;
    if (relay == "wss://long.example") return base::Ok();
    return base::MakeError("no");
  };
  auto found = InviteFromInput(OldCode("wss://a.example") + " и " + longer, opts);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->room_id, "the-longer-room-id");
  EXPECT_EQ(checks, 1);
}

// Mutations of codes in sentences: no crash, no secret in an error, and an
// answer is always a checked invitation or an older-format one.
TEST_F(InviteCodeTest, MutationLoop) {
  // A fixed seed, so a failing iteration comes up again on the next run.
  std::mt19937 rng(49);
  const std::string code = EncodeInvite(Good()).value();
  // Carries kSecret instead of the default, so the leak check below covers older codes too.
  const std::string old = OldCode("wss://old.example", "room1", kSecret);
  const std::vector<std::string> seeds = {code, "см. " + code + ", ок", old, "x" + old + "y",
                                          code.substr(14)};
  // Picked byte by byte, so the zero-width space and the last two bytes also produce broken UTF-8.
  const std::string alphabet = "AZaz09-_=. \n{}\"quorel:/\u200B\xff\xc3";
  for (int iter = 0; iter < 3000; ++iter) {
    std::string s = seeds[rng() % seeds.size()];
    const int edits = 1 + rng() % 4;
    // Erasing can empty the string, and rng() % 0 would be undefined.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        case 0:
          s[at] = alphabet[rng() % alphabet.size()];
          break;
        case 1:
          s.erase(at, 1 + rng() % 8);
          break;
        case 2:
          s.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        case 3:
          // substr makes a copy first, so inserting a string into itself does not read moved
          // bytes.
          s.insert(at, s.substr(rng() % s.size(), 1 + rng() % 16));
          break;
      }
    }
    auto got = InviteFromInput(s, At(kNow));
    if (got) {
      // expires 0 marks an older-format result, which would fail ValidateInvite for lack of an
      // expiry; only its required fields are checked.
      if (got->expires != 0) {
        EXPECT_TRUE(ValidateInvite(*got).has_value());
        EXPECT_LT(kNow, got->expires);
      } else {
        EXPECT_FALSE(got->relay.empty());
        EXPECT_FALSE(got->room_id.empty());
      }
    } else {
      EXPECT_THAT(got.error().What(), Not(HasSubstr(kSecret)));
    }
  }
}

}  // namespace
}  // namespace quorel::teamchat
