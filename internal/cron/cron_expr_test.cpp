/*
 * Checks field parsing, whole-expression parsing and the search for the next run, mostly with
 * tables of text inputs and expected text. The parsing tests call the parsers directly and compare
 * value lists or exact error messages. The table-driven next-run tests go through a helper that
 * turns either outcome into one string, so a row can expect a time or an error. Plain calendar
 * rules run in UTC, and daylight-saving rules run against Berlin time. Each loop names its current
 * row in a trace, since one test body covers many cases.
 */
#include "internal/cron/cron_expr.h"

#include <string>
#include <string_view>
#include <vector>

#include <date/tz.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/cron/zone.h"

namespace quorel::cron {
namespace {

using ::testing::ElementsAreArray;

// A time that does not parse marks the test as failed but does not stop it: the helper goes on
// with the zero time. A fatal ASSERT cannot be used here, because it needs a function that returns
// void.
base::WallTime At(std::string_view rfc3339) {
  base::Result<base::WallTime> t = base::ParseRfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(base::kZeroTime);
}

// The result is written on the clock of `zone`, offset included, so comparing strings also tells
// the two showings of a repeated hour apart: 02:30+02:00 and 02:30+01:00 differ. The "error: "
// prefix keeps a failure from passing for a time.
std::string NextText(std::string_view expr, std::string_view from, const date::time_zone* zone) {
  base::Result<base::WallTime> next = NextRun(expr, At(from), zone);
  if (!next) return "error: " + next.error().What();
  return FormatZonedRfc3339(*next, zone);
}

TEST(CronFieldTest, ValuesOfListsRangesAndSteps) {
  struct Case {
    std::string_view text;
    int low;
    int high;
    std::vector<int> want;
  };
  const Case kCases[] = {
      {"1-5/2", 0, 59, {1, 3, 5}},
      {"5/10", 0, 59, {5}},
      {"*/20", 0, 59, {0, 20, 40}},
      {"*/3", 0, 6, {0, 3, 6}},
      {"*/5", 1, 12, {1, 6, 11}},
      // The step applies to every range of the list, not to single numbers.
      {"1,3-4,10-20/5", 0, 59, {1, 3, 10, 15, 20}},
      {"0-6", 0, 6, {0, 1, 2, 3, 4, 5, 6}},
      {"*/100", 0, 59, {0}},
      {"7,7,3", 0, 59, {3, 7}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<CronField> field = ParseCronField(c.text, c.low, c.high);
    ASSERT_TRUE(field.has_value()) << field.error().What();
    EXPECT_FALSE(field->has_star());
    EXPECT_THAT(field->Values(), ElementsAreArray(c.want));
  }

  // The star is tested apart from the table because it has no value list to compare. Matching at
  // both ends of the range stands in for the list.
  base::Result<CronField> star = ParseCronField("*", 0, 59);
  ASSERT_TRUE(star.has_value());
  EXPECT_TRUE(star->has_star());
  EXPECT_TRUE(star->Match(0));
  EXPECT_TRUE(star->Match(59));
}

TEST(CronFieldTest, RefusesMalformedFields) {
  struct Case {
    std::string_view text;
    int high;
    std::string_view want;
  };
  const Case kCases[] = {
      {"5-1", 59, R"(bad range "5-1")"},
      {"*/0", 59, R"(bad step "*/0")"},
      {"*/x", 59, R"(bad step "*/x")"},
      {"*/-2", 59, R"(bad step "*/-2")"},
      {"1-5/0", 59, R"(bad step "0")"},
      {"1/2/3", 59, "too many '/'"},
      {"60", 59, R"(bad value "60")"},
      {"7", 6, R"(bad value "7")"},
      {"a", 59, R"(bad value "a")"},
      {"1,,2", 59, R"(bad value "")"},
      {"1-2-3", 59, R"(bad range "1-2-3")"},
      {"50-60", 59, R"(bad range "50-60")"},
      {"MON", 6, R"(bad value "MON")"},
      {"99999999999999999999", 59, R"(bad value "99999999999999999999")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    base::Result<CronField> field = ParseCronField(c.text, 0, c.high);
    ASSERT_FALSE(field.has_value());
    EXPECT_EQ(field.error().What(), c.want);
  }
}

TEST(ParseCronTest, ReportsFieldCountAndTheFailingField) {
  struct Case {
    std::string_view expr;
    std::string_view want;
  };
  // The out-of-range rows each break one field by the nearest bad value, such as hour 24 or day of
  // month 0. In the last row both minute and hour are wrong, and the minute is reported because it
  // comes first. Empty text counts as zero fields, not as one empty field.
  const Case kCases[] = {
      {"* * * *", "expected 5 fields (min hour dom mon dow), got 4"},
      {"* * * * * *", "expected 5 fields (min hour dom mon dow), got 6"},
      {"", "expected 5 fields (min hour dom mon dow), got 0"},
      {"60 * * * *", R"(field "60": bad value "60")"},
      {"* 24 * * *", R"(field "24": bad value "24")"},
      {"* * 0 * *", R"(field "0": bad value "0")"},
      {"* * * 13 *", R"(field "13": bad value "13")"},
      {"* * * * 7", R"(field "7": bad value "7")"},
      {"5-1 */0 * * *", R"(field "5-1": bad range "5-1")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expr);
    base::Result<CronExpr> expr = ParseCron(c.expr);
    ASSERT_FALSE(expr.has_value());
    EXPECT_EQ(expr.error().What(), c.want);
  }

  base::Result<CronExpr> spaced = ParseCron("  */5\t1  * *\n1-5 ");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().What();
  EXPECT_THAT(spaced->minute.Values(),
              ElementsAreArray({0, 5, 10, 15, 20, 25, 30, 35, 40, 45, 50, 55}));
}

TEST(NextRunTest, ExpressionTable) {
  struct Case {
    std::string_view expr;
    std::string_view from;
    std::string_view want;
  };
  // In the "9-17/4" rows the hours are 9, 13 and 17 and the minutes 0, 20 and 40. Friday 6 March
  // 17:40 is the last slot of the week, so the next is Monday 09:00; from 09:40 the next is 13:00
  // the same day. Day 31 skips April, which has 30 days, and 29 February waits for the leap year
  // 2028. Day 30 or 31 of February never comes, so those searches end at the five-year limit.
  const Case kCases[] = {
      {"*/15 * * * *", "2026-03-02T10:07:30Z", "2026-03-02T10:15:00Z"},
      {"*/15 * * * *", "2026-03-02T10:15:00Z", "2026-03-02T10:30:00Z"},
      {"*/15 * * * *", "2026-03-02T10:14:59.999Z", "2026-03-02T10:15:00Z"},
      {"* * * * *", "2026-03-02T23:59:00Z", "2026-03-03T00:00:00Z"},
      // Day of month OR day of week when both are restricted: Friday the
      // 13th, then Monday the 16th.
      {"0 9 13 * 1", "2026-03-10T00:00:00Z", "2026-03-13T09:00:00Z"},
      {"0 9 13 * 1", "2026-03-13T09:00:00Z", "2026-03-16T09:00:00Z"},
      // Only day of month restricted: the 13th alone.
      {"0 9 13 * *", "2026-03-13T09:00:00Z", "2026-04-13T09:00:00Z"},
      // Only day of week restricted: Mondays.
      {"0 9 * * 1", "2026-03-02T09:00:00Z", "2026-03-09T09:00:00Z"},
      {"30 14 * * *", "2026-03-02T14:30:59Z", "2026-03-03T14:30:00Z"},
      {"0 0 1 1 *", "2026-06-01T00:00:00Z", "2027-01-01T00:00:00Z"},
      {"0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"59 23 31 12 *", "2026-12-31T23:59:00Z", "2027-12-31T23:59:00Z"},
      {"0 12 * * 0", "2026-01-02T00:00:00Z", "2026-01-04T12:00:00Z"},
      {"*/20 9-17/4 * * 1-5", "2026-03-06T17:40:00Z", "2026-03-09T09:00:00Z"},
      {"*/20 9-17/4 * * 1-5", "2026-03-09T09:40:00Z", "2026-03-09T13:00:00Z"},
      {"0 0 31 * *", "2026-04-01T00:00:00Z", "2026-05-31T00:00:00Z"},
      {"0 0 31 2 *", "2026-01-01T00:00:00Z",
       R"(error: no next run within 5 years for "0 0 31 2 *")"},
      {"0 0 30 2 *", "2026-01-01T00:00:00Z",
       R"(error: no next run within 5 years for "0 0 30 2 *")"},
  };
  for (const Case& c : kCases) {
    // The start time is part of the trace because several rows share one expression. Both parts
    // become strings first, as `+` does not join a literal to a string_view.
    SCOPED_TRACE(std::string(c.expr) + " from " + std::string(c.from));
    EXPECT_EQ(NextText(c.expr, c.from, UtcZone()), c.want);
  }
}

TEST(NextRunTest, FollowsTheLocalClockAcrossBerlinDaylightSavingChanges) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  struct Case {
    std::string_view expr;
    std::string_view from;
    std::string_view want;
  };
  // Offsets show the real distance between times. From 02:45+02:00 (00:45Z) to 02:00+01:00
  // (01:00Z) only 15 minutes pass, although the clock reads earlier. A start at 02:31+02:00 lies
  // after the first 02:30, so the second one is passed over and the run falls on the next day.
  const Case kCases[] = {
      // Spring forward on 2026-03-29: 02:00 CET becomes 03:00 CEST.
      {"0 9 * * *", "2026-03-28T10:00:00+01:00", "2026-03-29T09:00:00+02:00"},
      {"0 1 * * *", "2026-03-28T10:00:00+01:00", "2026-03-29T01:00:00+01:00"},
      // 02:30 does not exist that night: the run comes when the clock jumps.
      {"30 2 * * *", "2026-03-28T12:00:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"30 2 * * *", "2026-03-29T03:00:00+02:00", "2026-03-30T02:30:00+02:00"},
      {"*/30 * * * *", "2026-03-29T01:45:00+01:00", "2026-03-29T03:00:00+02:00"},
      {"*/30 * * * *", "2026-03-29T03:00:00+02:00", "2026-03-29T03:30:00+02:00"},
      // Fall back on 2026-10-25: 03:00 CEST becomes 02:00 CET.
      {"0 9 * * *", "2026-10-24T10:00:00+02:00", "2026-10-25T09:00:00+01:00"},
      // 02:30 shows twice: the job runs at the first showing only.
      {"30 2 * * *", "2026-10-24T12:00:00+02:00", "2026-10-25T02:30:00+02:00"},
      {"30 2 * * *", "2026-10-25T02:31:00+02:00", "2026-10-26T02:30:00+01:00"},
      // Made during the second showing, before 02:30: that showing counts.
      {"30 2 * * *", "2026-10-25T02:10:00+01:00", "2026-10-25T02:30:00+01:00"},
      // A star hour keeps its pace through the repeated hour.
      {"*/30 * * * *", "2026-10-25T02:45:00+02:00", "2026-10-25T02:00:00+01:00"},
      {"*/30 * * * *", "2026-10-25T02:00:00+01:00", "2026-10-25T02:30:00+01:00"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.expr) + " from " + std::string(c.from));
    EXPECT_EQ(NextText(c.expr, c.from, berlin), c.want);
  }
}

TEST(NextRunTest, ResultIsStrictlyAfterFromEvenWithinTheSameMinute) {
  base::Result<CronExpr> expr = ParseCron("* * * * *");
  ASSERT_TRUE(expr.has_value());
  // The start is one nanosecond past 05:05. Dropping the seconds gives 05:05:00, which lies before
  // the start, so the answer must be 05:06. This test also calls the overload that takes a parsed
  // expression, which the text helper does not use.
  const base::WallTime from = At("2026-05-05T05:05:00.000000001Z");
  base::Result<base::WallTime> next = NextRun(*expr, from, UtcZone());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(FormatZonedRfc3339(*next, UtcZone()), "2026-05-05T05:06:00Z");
}

}  // namespace
}  // namespace quorel::cron
