/*
 * Checks the two time tools through their public functions, comparing exact output and error
 * texts. Conversions are table-driven and depend on the time-zone database of the machine for the
 * named zones. The current-time tests check the shape of the real clock's output, then exact
 * values from a fake clock while the process's TZ variable is changed and put back.
 */
#include "internal/tools/time_tools.h"

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

using testing::Args;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

TEST(ConvertTimeToolTest, Table) {
  struct Case {
    nlohmann::json args;
    std::string want;
  };
  // 1700000000 is 22:13:20 UTC on 14 November 2023, so Moscow at +03:00 already shows the 15th.
  // The .999 case must lose its fraction without rounding up to :46.
  const Case kCases[] = {
      {{{"time", "0"}, {"to_tz", "UTC"}}, "1970-01-01T00:00:00Z"},
      {{{"time", "0"}}, "1970-01-01T00:00:00Z"},
      {{{"time", "+86400"}, {"to_tz", ""}}, "1970-01-02T00:00:00Z"},
      {{{"time", "-1"}}, "1969-12-31T23:59:59Z"},
      {{{"time", "1700000000"}, {"to_tz", "Europe/Moscow"}}, "2023-11-15T01:13:20+03:00"},
      {{{"time", "2024-07-01T12:30:45.999+02:00"}, {"to_tz", "America/New_York"}},
       "2024-07-01T06:30:45-04:00"},
      {{{"time", "2024-01-01T12:00:00Z"}, {"to_tz", "Asia/Kolkata"}}, "2024-01-01T17:30:00+05:30"},
      {{{"time", "2024-01-01T00:00:00+03:00"}, {"to_tz", "Etc/UTC"}}, "2023-12-31T21:00:00Z"},
  };
  for (const Case& c : kCases) {
    auto out = ConvertTimeTool(base::Context::Background(), Args(c.args));
    ASSERT_TRUE(out) << c.args.dump() << ": " << out.error().What();
    EXPECT_EQ(*out, c.want) << c.args.dump();
  }
}

TEST(ConvertTimeToolTest, Failures) {
  struct Case {
    std::string args;
    std::string want;
  };
  // 99999999999999999 fits in 64 bits, so it passes the number parser and is refused by the range
  // check. The number 5 without quotes fails earlier, in the argument decoder.
  const Case kCases[] = {
      {Args({{"time", "yesterday"}}),
       "unparseable time \"yesterday\" (want RFC3339 or unix seconds)"},
      {Args({{"time", "1.5"}}), "unparseable time \"1.5\" (want RFC3339 or unix seconds)"},
      {Args({{"time", "0"}, {"to_tz", "Mars/Olympus"}}),
       "bad to_tz \"Mars/Olympus\": Mars/Olympus not found in timezone database"},
      {Args({{"time", "99999999999999999"}}),
       "time \"99999999999999999\" is out of range (years 0001 to 9999)"},
      {Args({{"time", 5}}), "invalid args: field \"time\": cannot use a number as a string"},
  };
  for (const Case& c : kCases) {
    auto out = ConvertTimeTool(base::Context::Background(), c.args);
    ASSERT_FALSE(out) << c.args;
    EXPECT_EQ(out.error().What(), c.want);
  }
}

TEST(GetCurrentTimeToolTest, WholeSecondsWithAnOffset) {
  // Arguments that are not JSON must not make this tool fail.
  auto out = GetCurrentTimeTool(base::Context::Background(), "not even json");
  ASSERT_TRUE(out);
  EXPECT_THAT(
      *out,
      MatchesRegex(
          R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}))"));
}

TEST(GetCurrentTimeToolTest, LocalTimeOfTheClock) {
  // The extra 750 ms show that the time is cut to the second: the expected texts end in :20, where
  // rounding would give :21.
  base::testing::FakeClock clock(base::WallTime(std::chrono::seconds(1700000000)) +
                                 std::chrono::milliseconds(750));
  const char* old_tz = ::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer getenv returned.
  std::string saved = old_tz == nullptr ? "" : old_tz;
  ::setenv("TZ", "Europe/Moscow", 1);
  ::tzset();
  std::string moscow = CurrentTimeText(clock);
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  std::string utc = CurrentTimeText(clock);
  // An unset TZ and an empty one mean different things to the C library, so the unset case is
  // restored by unsetting.
  if (old_tz == nullptr) {
    ::unsetenv("TZ");
  } else {
    ::setenv("TZ", saved.c_str(), 1);
  }
  ::tzset();
  EXPECT_EQ(moscow, "2023-11-15T01:13:20+03:00");
  EXPECT_EQ(utc, "2023-11-14T22:13:20Z");
}

}  // namespace
}  // namespace quorel::tools
