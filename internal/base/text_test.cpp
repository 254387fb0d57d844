/*
 * Pins down the exact results of the text helpers: durations, quoting, UTF-8 repair and cutting,
 * rune classes, RFC 3339 times and decimal integers. Most tests walk a table of inputs and wanted
 * results, and a SCOPED_TRACE names the row that failed. Where a call returns a Result, an ASSERT
 * checks the outcome before the value or error is read, so a wrong outcome ends that test at once.
 * Tests of local time change TZ for the whole process through a scoped object, so they must not
 * run beside threads that use the environment or local time.
 */
#include "internal/base/text.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorel::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets TZ for the life of the object and restores the previous value after.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz) {
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold it afterwards.
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library read TZ again; localtime_r is not required to notice a changed variable
    // by itself.
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset variable has to be removed again, since TZ set to an empty text is a different
    // setting from no TZ at all.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the variable a second time, possibly in the middle of another object's
  // life.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  // Holds no value when TZ was unset at construction, which the destructor tells apart from an
  // empty text.
  std::optional<std::string> old_;
};

// A UTC wall time from its calendar parts.
WallTime Utc(int y, unsigned mo, unsigned d, hours h = 0h, minutes mi = 0min, seconds s = 0s,
             nanoseconds ns = 0ns) {
  using namespace std::chrono;
  // The parts are added to midnight of the day without a range check, so 25h would give 01:00 on
  // the next day.
  return sys_days{year{y} / month{mo} / day{d}} + h + mi + s + ns;
}

// Below one second a single unit is chosen by size; from one second up the text is split into h, m
// and s, and lower units stay even when zero, as in "1h0m0s". Trailing zeros of a fraction are
// dropped: 4005ms is 4 s and 5 ms, hence "4.005s". Duration::min() matters because its magnitude
// is one more than Duration::max(), so it cannot simply be negated in the same type.
TEST(TextTest, FormatDurationLikeGo) {
  struct Case {
    Duration d;
    std::string_view want;
  };
  const Case kCases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {999999999ns, "999.999999ms"},
      {3300ms, "3.3s"},
      {8s, "8s"},
      {1500ms, "1.5s"},
      {1s + 1ns, "1.000000001s"},
      {90s, "1m30s"},
      {5min, "5m0s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4005ms, "2h3m4.005s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatDuration(c.d), c.want);
  }
  // Other duration types convert first.
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  // A floating-point count works too: 0.25 s is 250,000,000 ns, which is below one second and so
  // prints in ms.
  EXPECT_EQ(FormatDuration(std::chrono::duration<double>(0.25)), "250ms");
}

// A leading sign applies to the whole sum, so "-2m3.4s" is minus 123.4 s. Units may come in any
// order, digits may be absent on one side of the point, and only zero may stand without a unit.
TEST(TextTest, ParseDurationAcceptsGoSyntax) {
  struct Case {
    std::string_view in;
    Duration want;
  };
  // The long rows guard the arithmetic. 0.3333333333333333333h is a hair under 20 minutes, so
  // cutting the exact product to whole nanoseconds would give 1199999999999 instead of the wanted
  // 1200000000000. 2^53 + 1 is the first whole number a double cannot hold, so whole counts must
  // stay in integers. The last row has a magnitude of 2^63, which fits only with the minus sign.
  const Case kCases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"1.5s", 1500ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.0040s", 1004ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12µs", 12us},
      {"12μs", 12us},
      {"250ms", 250ms},
      {"15m", 15min},
      {"16h", 16h},
      {"1h30m", 90min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", Duration::max()},
      {"9223372036854775.807us", Duration::max()},
      {"-9223372036854775808ns", Duration::min()},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
}

// Every message repeats the input in quotes. Here bytes outside ASCII appear as \x escapes even
// when they form a valid character, unlike Quote, which keeps printable characters as they are.
TEST(TextTest, ParseDurationErrorsQuoteTheInput) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The last three rows overflow: 3000000h would be 1.08e19 ns, above the limit of about 9.22e18.
  // The \xff literal is split from "1s" because a hex escape swallows all hex digits that follow
  // it.
  const Case kCases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1µ", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\xff"
       "1s",
       R"(time: invalid duration "\xff1s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<Duration> got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), c.want);
  }
}

TEST(TextTest, DurationsRoundTrip) {
  // The explicit Duration wrappers give the list one element type. 1500ns prints as "1.5µs", so
  // the parser must read the same micro sign the formatter writes.
  for (Duration d : {Duration(1ns), Duration(1500ns), Duration(90s), Duration(2h + 3min + 4005ms),
                     Duration(-1500ms), Duration::max(), Duration::min()}) {
    Result<Duration> back = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(back.has_value()) << FormatDuration(d);
    EXPECT_EQ(*back, d);
  }
}

TEST(TextTest, QuoteLikeGo) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The row that starts with a NUL byte passes its length of 3, as a plain literal would end at
  // the NUL and read as empty. A no-break space is escaped although the ASCII space is not.
  const Case kCases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"Привет, мир", R"("Привет, мир")"},
      {"日本語", R"("日本語")"},
      {"😀 🫨", R"("😀 🫨")"},       // U+1FAE8 is new in Unicode 15
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD is printable
      {"\xff", R"("\xff")"},
      {"a\xe2\x82"
       "b",
       R"("a\xe2\x82b")"},                    // truncated €
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\u0080", R"("\u0080")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"a\u200db", R"("a\u200db")"},
      {"\u2028", R"("\u2028")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\U0001f600", "\"\U0001f600\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

// Each invalid byte is replaced and counted on its own, so the two bytes of a truncated sequence
// give two U+FFFD and a count of 2. The count therefore equals the number of characters in the
// repaired text.
TEST(TextTest, Utf8Checks) {
  struct Case {
    std::string_view in;
    bool valid;
    std::string_view repaired;
    size_t runes;
  };
  const Case kCases[] = {
      {"", true, "", 0},
      {"abc", true, "abc", 3},
      {"Привет", true, "Привет", 6},
      {"😀x", true, "😀x", 2},
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd", 1},
      {"a\xff"
       "b",
       false,
       "a\ufffd"
       "b",
       3},
      {"\xe2\x82", false, "\ufffd\ufffd", 2},                      // truncated
      {"\xc0\x80", false, "\ufffd\ufffd", 2},                      // overlong
      {"\xed\xa0\x80", false, "\ufffd\ufffd\ufffd", 3},            // surrogate
      {"\xf4\x90\x80\x80", false, "\ufffd\ufffd\ufffd\ufffd", 4},  // past U+10FFFF
      {"long ascii prefix before\xff", false, "long ascii prefix before\ufffd", 25},
  };
  for (const Case& c : kCases) {
    // Quoting keeps invalid bytes readable in the failure output.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(ValidUtf8(c.in), c.valid);
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired);
    EXPECT_EQ(CountRunes(c.in), c.runes);
  }
}

// The limit is in bytes and the cut moves back to the last whole character. Each letter of
// "Привет" takes 2 bytes, so limits 2 and 3 both give one letter; "€" takes 3, so "a€" needs a
// limit of 4.
TEST(TextTest, CutUtf8NeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  const Case kCases[] = {
      {"Привет", 0, ""},
      {"Привет", 1, ""},
      {"Привет", 2, "П"},
      {"Привет", 3, "П"},
      {"Привет", 4, "Пр"},
      {"Привет", 12, "Привет"},
      {"Привет", 100, "Привет"},
      {"a€b", 1, "a"},
      {"a€b", 2, "a"},
      {"a€b", 3, "a"},
      {"a€b", 4, "a€"},
      {"😀", 3, ""},
      {"x😀", 4, "x"},
      {"x😀", 5, "x😀"},
      {"\xff\xff\xff", 2, "\xff\xff"},  // invalid bytes are single units
      {"a\xe2\x82"
       "cd",
       2, "a\xe2"},  // so is a truncated sequence
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << Quote(c.in) << " " << c.max);
    EXPECT_EQ(CutUtf8(c.in, c.max), c.want);
  }
  // Here the limit counts characters instead: 3 keeps 6 bytes. A stray byte counts as one
  // character and is kept unchanged, not replaced.
  EXPECT_EQ(TruncateRunes("Привет", 3), "При");
  EXPECT_EQ(TruncateRunes("ab", 5), "ab");
  EXPECT_EQ(TruncateRunes("a\xff"
                          "b",
                          2),
            "a\xff");
}

TEST(TextTest, TrimSpaceAndAsciiHelpers) {
  EXPECT_EQ(TrimSpace("  a b \n"), "a b");
  EXPECT_EQ(TrimSpace("\t\v\f\r"), "");
  // Space outside ASCII is trimmed as well, so both ends have to be decoded as characters rather
  // than tested byte by byte.
  EXPECT_EQ(TrimSpace("\u00a0\u3000x\u2028\u0085"), "x");
  EXPECT_EQ(TrimSpace("\u200bx"), "\u200bx");  // zero width space is not white space
  EXPECT_EQ(TrimSpace("x\xa0"), "x\xa0");      // nor is a stray byte
  // Only A to Z change; the capital "П" stays.
  EXPECT_EQ(ToLowerAscii("HeLLo Привет"), "hello Привет");
  EXPECT_TRUE(EqualFoldAscii("Limit", "lImIT"));
  EXPECT_FALSE(EqualFoldAscii("limit", "limits"));
  // Folding stops at ASCII, so letters that differ only in case outside it are unequal.
  EXPECT_FALSE(EqualFoldAscii("Ä", "ä"));
}

// Covers both edges of the space range, where U+200A is inside and U+200B is not. Digits of other
// scripts count as digits, "_" is neither class, and a rune without a lower case maps to itself.
TEST(TextTest, RuneClassesAndLowerCase) {
  struct Case {
    char32_t rune;
    bool space;
    bool letter_or_digit;
    char32_t lower;
  };
  const Case kCases[] = {
      {U' ', true, false, U' '},     {U'\v', true, false, U'\v'},
      {0x85, true, false, 0x85},     {0x2000, true, false, 0x2000},
      {0x200A, true, false, 0x200A}, {0x200B, false, false, 0x200B},
      {0x3000, true, false, 0x3000}, {U'Q', false, true, U'q'},
      {U'7', false, true, U'7'},     {U'_', false, false, U'_'},
      {U'Ж', false, true, U'ж'},     {U'Ä', false, true, U'ä'},
      {U'٣', false, true, U'٣'},     {kRuneError, false, false, kRuneError},
  };
  for (const Case& c : kCases) {
    // The cast prints the code point as a number; C++20 deletes stream output of char32_t to a
    // narrow stream.
    SCOPED_TRACE(static_cast<uint32_t>(c.rune));
    EXPECT_EQ(IsSpaceRune(c.rune), c.space);
    EXPECT_EQ(IsLetterOrDigitRune(c.rune), c.letter_or_digit);
    EXPECT_EQ(ToLowerRune(c.rune), c.lower);
  }
  EXPECT_EQ(ToLowerText("HeLLo ПРИВЕТ Ä"), "hello привет ä");
  // Lowering replaces an invalid byte with U+FFFD, which takes three bytes, so the result can be
  // longer than the input.
  EXPECT_EQ(ToLowerText("A\xff"
                        "B"),
            "a\uFFFDb");
  EXPECT_EQ(ToLowerText(""), "");
}

// The offset has to be looked up for each instant: between 00:59:59Z and 01:00:00Z on the March
// date the local clock jumps from 01:59:59 to 03:00:00. Times before 1970 must round down to the
// second, so minus 500 ms is 23:59:59.5 of the day before. kZeroTime is written in UTC in both
// modes.
TEST(TextTest, FormatRfc3339InUtcAndLocalTime) {
  ScopedTimeZone berlin("Europe/Berlin");
  struct Case {
    WallTime t;
    std::string_view utc;
    std::string_view local;
  };
  const Case kCases[] = {
      // Summer time starts at 01:00 UTC on 2026-03-29.
      {Utc(2026, 3, 29, 0h, 59min, 59s), "2026-03-29T00:59:59Z", "2026-03-29T01:59:59+01:00"},
      {Utc(2026, 3, 29, 1h, 0min, 0s, 500ms), "2026-03-29T01:00:00.5Z",
       "2026-03-29T03:00:00.5+02:00"},
      {Utc(2026, 1, 15, 12h, 0min, 0s, 123456789ns), "2026-01-15T12:00:00.123456789Z",
       "2026-01-15T13:00:00.123456789+01:00"},
      {Utc(2026, 7, 1, 12h, 0min, 0s, 120ms), "2026-07-01T12:00:00.12Z",
       "2026-07-01T14:00:00.12+02:00"},
      // Winter time comes back at 01:00 UTC on 2026-10-25.
      {Utc(2026, 10, 25, 1h), "2026-10-25T01:00:00Z", "2026-10-25T02:00:00+01:00"},
      {WallTime{}, "1970-01-01T00:00:00Z", "1970-01-01T01:00:00+01:00"},
      {WallTime{} - 500ms, "1969-12-31T23:59:59.5Z", "1970-01-01T00:59:59.5+01:00"},
      {kZeroTime, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(FormatRfc3339(c.t, TimeZone::kUtc), c.utc);
    EXPECT_EQ(FormatRfc3339(c.t, TimeZone::kLocal), c.local);
  }
}

// 12:00 minus 3:30 gives 08:30, with the minutes of the offset kept. A local zone with offset zero
// is written as "Z", not "+00:00". The inner blocks restore TZ before the next zone is set.
TEST(TextTest, FormatRfc3339WithNegativeAndZeroOffsets) {
  const WallTime t = Utc(2026, 1, 15, 12h);
  {
    ScopedTimeZone st_johns("America/St_Johns");
    EXPECT_EQ(FormatRfc3339(t, TimeZone::kLocal), "2026-01-15T08:30:00-03:30");
  }
  {
    ScopedTimeZone utc("UTC");
    EXPECT_EQ(FormatRfc3339(t, TimeZone::kLocal), "2026-01-15T12:00:00Z");
  }
}

// The offset is subtracted to reach UTC, so 03:00:00.5+02:00 is 01:00:00.5Z. Fraction digits
// beyond the ninth are accepted without changing the nanoseconds, and kZeroTime is also recognised
// when written with an offset.
TEST(TextTest, ParseRfc3339) {
  struct Case {
    std::string_view in;
    WallTime want;
  };
  const Case kCases[] = {
      {"2026-03-29T01:00:00Z", Utc(2026, 3, 29, 1h)},
      {"2026-03-29T03:00:00.5+02:00", Utc(2026, 3, 29, 1h, 0min, 0s, 500ms)},
      {"2026-01-15T08:30:00-03:30", Utc(2026, 1, 15, 12h)},
      {"2026-01-15T12:00:00.123456789Z", Utc(2026, 1, 15, 12h, 0min, 0s, 123456789ns)},
      {"2026-01-15T12:00:00.1234567891234Z", Utc(2026, 1, 15, 12h, 0min, 0s, 123456789ns)},
      {"2024-02-29T00:00:00Z", Utc(2024, 2, 29)},
      {"1969-12-31T23:59:59.5Z", WallTime{} - 500ms},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T01:00:00+01:00", kZeroTime},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<WallTime> got = ParseRfc3339(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.want);
  }
  // These texts are already in the formatter's own form, so parsing and formatting must give them
  // back unchanged.
  for (std::string_view text :
       {"2026-03-29T01:00:00.5Z", "2026-01-15T12:00:00.123456789Z", "0001-01-01T00:00:00Z"}) {
    Result<WallTime> got = ParseRfc3339(text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(FormatRfc3339(*got, TimeZone::kUtc), text);
  }
}

// Text of the wrong shape gets one common reason, while well-formed text names the part that is
// out of range. Second 60 is refused, so leap seconds cannot be read. The years 1000 and 9999 are
// refused as well, though the year 1 instant kZeroTime parses.
TEST(TextTest, ParseRfc3339RefusesBadTimes) {
  constexpr std::string_view kForm = "not in the form YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)";
  struct Case {
    std::string_view in;
    std::string_view why;
  };
  const Case kCases[] = {
      {"", kForm},
      {"2026-03-29", kForm},
      {"2026-03-29 01:00:00Z", kForm},
      {"2026-03-29T01:00:00", kForm},
      {"2026-03-29T01:00:00z", kForm},
      {"2026-03-29T01:00:00.Z", kForm},
      {"2026-03-29T01:00:00+0200", kForm},
      {"2026-03-29T01:00:00Zjunk", kForm},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-01-01T24:00:00Z", "hour out of range"},
      {"2026-01-01T00:60:00Z", "minute out of range"},
      {"2026-01-01T00:00:60Z", "second out of range"},
      {"2026-01-01T00:00:00+24:00", "time zone offset out of range"},
      {"1000-01-01T00:00:00Z", "time out of range"},
      {"9999-12-31T23:59:59Z", "time out of range"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    Result<WallTime> got = ParseRfc3339(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), "parsing time " + Quote(c.in) + ": " + std::string(c.why));
  }
}

}  // namespace
}  // namespace quorel::base

namespace quorel::base {
namespace {

// The whole text must be a number with at least one digit, so a lone sign, a leading space or
// trailing letters give no value. One past INT64_MAX is refused rather than clamped.
TEST(ParseDecimalInt64Test, Table) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  };
  const Case kCases[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1a", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDecimalInt64(c.text), c.want);
  }
}

}  // namespace
}  // namespace quorel::base
