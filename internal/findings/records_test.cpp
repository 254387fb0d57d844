/*
 * Checks how records survive the trip through JSON, along with stamps, the UTF-8 check, the value
 * checks and the storage report. The record tests parse literals with ParseEntry or fill a record
 * by hand, then compare what MarshalEntry returns. All tests run under one fixture, because a
 * stamp without a zone takes the local one. Many expected texts are exact, so a change of key
 * order, escaping or error wording fails here.
 */
#include "internal/findings/records.h"

#include <cstdlib>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/findings/errors.h"
#include "internal/findings/values.h"

namespace quorel::findings {
namespace {

// SetUp runs before each test and replaces the TZ of the machine; tzset then makes the C library
// take up the new value.
class LocalZone : public ::testing::Test {
 protected:
  // A fixed zone with an offset, so local forms are told apart from UTC.
  void SetUp() override {
    ::setenv("TZ", "Europe/Moscow", 1);
    ::tzset();
  }
};

using RecordsTest = LocalZone;

TEST_F(RecordsTest, UnknownKeysSurviveAfterTheKnownOnesInByteOrder) {
  auto e = ParseEntry(
      R"({"zz":true,"code":"c1","owner":{"name":"Ива","n":[1,2]},"Code":"other","aa":[1,"x"]})");
  ASSERT_TRUE(e) << e.error().What();
  EXPECT_EQ(e->code, "c1");  // "Code" differs in case: unknown, never the field
  ASSERT_TRUE(e->unknown.has_value());
  auto text = MarshalEntry(*e);
  ASSERT_TRUE(text);
  // The input order was zz, owner, Code, aa. Upper-case letters have lower byte values, so "Code"
  // comes before "aa". Inside owner the order stays name, n, because the value is kept as raw
  // text.
  EXPECT_THAT(*text, ::testing::EndsWith(
                         R"("updated_at":"0001-01-01T00:00:00Z","Code":"other","aa":[1,"x"],)"
                         R"("owner":{"name":"Ива","n":[1,2]},"zz":true})"));
  EXPECT_THAT(*text,
              ::testing::StartsWith(R"({"code":"c1","symptom":"","cause":"","fix":"","status":"",)"
                                    R"("source":"","priority":"","created_at")"));

  auto plain = ParseEntry(R"({"code":"c"})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->unknown.has_value());  // absent, not empty

  // The reader stores only text produced by dump, which is valid JSON, so a bad value has to be
  // planted by hand to reach the refusal.
  RegistryEntry broken;
  broken.unknown.emplace();
  (*broken.unknown)["x"] = "{not json";
  auto refused = MarshalEntry(broken);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().What(),
            "registry: незнакомое поле \"x\" содержит негодный JSON — запись отменена");
}

TEST_F(RecordsTest, EmptyOptionalFieldsAreLeftOutAndTextsEscaped) {
  RegistryEntry e;
  e.symptom = "<a & b>\u2028";
  e.grounds["status"] = Ground{"потому что", "", Stamp::Parse("2026-08-01T10:00:00Z")};
  auto text = MarshalEntry(e);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, ::testing::HasSubstr(R"("symptom":"\u003ca \u0026 b\u003e\u2028")"));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("labels")));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("count")));
  EXPECT_THAT(*text, ::testing::Not(::testing::HasSubstr("must_read")));
  EXPECT_THAT(*text,
              ::testing::HasSubstr(
                  R"("grounds":{"status":{"text":"потому что","at":"2026-08-01T10:00:00Z"}})"));
}

TEST_F(RecordsTest, AWrongTypeFailsTheWholeRecord) {
  // The cases reach different readers: Integer for "3" and 1.5, Texts for the number in labels,
  // Bool for "yes" and Grounds for the array.
  for (const char* bad : {R"({"code":"c","count":"3"})", R"({"labels":[1]})",
                          R"({"must_read":"yes"})", R"({"count":1.5})", R"({"grounds":[]})"}) {
    EXPECT_FALSE(ParseEntry(bad)) << bad;
  }
  // Null reads like a missing key, and a parsed 7 is unsigned, so this also covers the unsigned
  // branch of Integer.
  auto ok = ParseEntry(R"({"code":null,"labels":null,"count":7})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->count, 7);
}

TEST_F(RecordsTest, StampsReadTolerantlyAndWriteRFC3339) {
  struct Case {
    const char* in;
    const char* out;
  };
  // A stamp keeps its own offset, loses trailing zeros of the fraction, and gets +03:00 when it
  // names no zone. Unreadable or impossible input, such as 30 February or hour 25, comes out as
  // the unset form.
  const Case kCases[] = {
      {"2026-08-01T10:00:00.500000000+03:00", "2026-08-01T10:00:00.5+03:00"},
      {"2026-08-01T07:00:00Z", "2026-08-01T07:00:00Z"},
      {"2026-08-01T10:00:00.25", "2026-08-01T10:00:00.25+03:00"},  // no zone: local
      {"2026-08-01T10:00:00", "2026-08-01T10:00:00+03:00"},
      {"2026-08-01 10:00:00", "2026-08-01T10:00:00+03:00"},
      {"2026-08-01 10:00:00.1", "2026-08-01T10:00:00.1+03:00"},
      {"2026-08-01", "2026-08-01T00:00:00+03:00"},
      {"2026-08-01T10:00:00-05:30", "2026-08-01T10:00:00-05:30"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z"},
      {"вчера", "0001-01-01T00:00:00Z"},
      {"2026-02-30", "0001-01-01T00:00:00Z"},
      {"2026-08-01T25:00:00Z", "0001-01-01T00:00:00Z"},
      {"1722500000", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : kCases) EXPECT_EQ(Stamp::Parse(c.in).Format(), c.out) << c.in;
  // The unset form reads back as unset, so saving a record does not turn a missing date into a
  // real one.
  EXPECT_FALSE(Stamp::Parse("0001-01-01T00:00:00Z").set);

  // As JSON: numbers, null and words are unset, never an error.
  auto e = ParseEntry(R"({"created_at":12,"updated_at":null})");
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->created_at.set);
  EXPECT_FALSE(e->updated_at.set);
}

// Before 1919 Moscow kept its local mean time, 2:30:17 ahead of UTC. The
// written zone has whole minutes, so the stamp keeps its wall clock and
// zone to the minute, and reads back as the instant it was.
TEST_F(RecordsTest, OldLocalDateWithASecondsOffsetReadsBackAsTheSameInstant) {
  // The third stamp is 1900-01-01T00:00:00Z given as seconds before 1970, so it starts from an
  // instant rather than from local text.
  for (const Stamp& s : {Stamp::Parse("1900-01-01"), Stamp::Parse("1900-01-01 12:00:00.5"),
                         Stamp::Local(base::WallTime(std::chrono::seconds(-2'208'988'800)))}) {
    SCOPED_TRACE(s.Format());
    // 2:30:17 is 9017 seconds; without the odd 17 it is 9000, which is +02:30.
    EXPECT_EQ(s.offset, 9000);
    const Stamp again = Stamp::Parse(s.Format());
    EXPECT_TRUE(again.SameInstant(s));
    EXPECT_EQ(again.offset, s.offset);
  }
  EXPECT_EQ(Stamp::Parse("1900-01-01").Format(), "1900-01-01T00:00:00+02:30");
}

TEST_F(RecordsTest, OnlyUTF8IsAdmitted) {
  std::string bytes(40, 'a');
  // 0xC8 is a legal lead byte, but the 'a' after it is no continuation. The report must still name
  // offset 17, where the sequence starts.
  bytes[17] = static_cast<char>(0xC8);
  auto refused = AdmitUTF8(bytes);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(kErrNotUTF8));
  EXPECT_THAT(refused.error().What(),
              ::testing::StartsWith("принятые байты не utf-8: первый байт вне utf-8 — 0xC8 на "
                                    "смещении 17 (всего 40 байт)."));
  EXPECT_TRUE(AdmitUTF8("\xEF\xBF\xBD"));  // U+FFFD itself is fine
  // In order: a lone continuation byte, an overlong slash, a surrogate, a value above U+10FFFF and
  // a sequence cut short.
  for (std::string_view bad :
       {"\x80", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82"}) {
    EXPECT_FALSE(AdmitUTF8(bad)) << base::Quote(bad);
  }
}

TEST_F(RecordsTest, CheckedValues) {
  // The number may have a leading zero or a plus sign; N0 and N11 lie just outside the range.
  for (const char* ok : {"N10", "OTH", "N05", "N+3"}) EXPECT_TRUE(IsClass(ok)) << ok;
  for (const char* bad : {"N0", "N11", "oth", "N-1", "N"}) EXPECT_FALSE(IsClass(bad)) << bad;
  EXPECT_TRUE(IsSubclass("К15"));
  EXPECT_FALSE(IsSubclass("К16"));
  EXPECT_FALSE(IsSubclass("K15"));  // Latin K
  for (const char* ok : {"QUOREL-0007", "QUOREL-N3-12"}) EXPECT_TRUE(IsRegistryID(ok)) << ok;
  for (const char* bad : {"QUOREL-0000", "QUOREL-N11-1", "QUOREL-N3-0", "QUOREL-7a"}) {
    EXPECT_FALSE(IsRegistryID(bad)) << bad;
  }
  // The number is still read from an ID that IsRegistryID refuses.
  EXPECT_EQ(OpaqueIDNumber("QUOREL-0000"), 0);
  EXPECT_EQ(FormatRegistryID(10000), "QUOREL-10000");
  EXPECT_EQ(SourceToken(" diag-auto | front "), "diag-auto");
}

TEST_F(RecordsTest, StorageReport) {
  // The values follow the member order file, state, reason, copy, records, so 3 and 2 are record
  // counts.
  StorageState s{{"registry.json", "ok", "", "", 3}, {"backlog.json", "ok", "", "", 2}};
  EXPECT_TRUE(s.Unreadable().empty());
  // Readable compares with "ok" only, and one unreadable file makes the whole state unreadable.
  s.backlog.state = "не разобран";
  ASSERT_EQ(s.Unreadable().size(), 1u);
  EXPECT_EQ(s.Unreadable()[0].file, "backlog.json");
  EXPECT_FALSE(s.Readable());
}

}  // namespace
}  // namespace quorel::findings
