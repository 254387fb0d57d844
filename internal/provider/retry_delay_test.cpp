/*
 * Pins the waits computed from the attempt number and a Retry-After header. One fixed `kNow`
 * stands in for the clock, so date headers give exact waits. The date parser is tested both
 * through `RetryDelay` and directly, since a date it rejects would otherwise show up only as the
 * plain backoff. The last test uses values too large for the clock type, where only a lower bound
 * is checked.
 */
#include "internal/provider/retry_delay.h"

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace quorel::provider {
namespace {

using namespace std::chrono_literals;

// 2026-01-02T03:04:05Z
const base::WallTime kNow{std::chrono::seconds(1767323045)};

TEST(RetryDelayTest, BackoffDoublesUpToThirtySeconds) {
  const base::Duration kWant[] = {1s, 2s, 4s, 8s, 16s, 30s, 30s, 30s};
  for (int attempt = 0; attempt < 8; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(Backoff(attempt), kWant[attempt]);
  }
  // The cap must be applied before the shift: shifting a 64-bit one by 1000 would be undefined.
  EXPECT_EQ(Backoff(1000), 30s);
}

TEST(RetryDelayTest, RetryAfterLengthensButNeverShortens) {
  struct Case {
    const char* name;
    std::optional<std::string> retry_after;
    int attempt;
    base::Duration want;
  };
  // The larger of backoff and header wins: "3" at attempt 2 loses to 4 s, while "5" beats it. "-5"
  // and "1.5" are neither digits nor a date, so the backoff stays. The year 1594 is clamped to
  // 1900 and still lies in the past.
  const Case kCases[] = {
      {"no header", std::nullopt, 0, 1s},
      {"seconds longer than backoff", "120", 0, 120s},
      {"zero seconds", "0", 0, 1s},
      {"seconds shorter than backoff", "3", 2, 4s},
      {"seconds with spaces", "  5 ", 2, 5s},
      {"blank value", "   ", 1, 2s},
      {"negative", "-5", 0, 1s},
      {"fraction", "1.5", 0, 1s},
      {"garbage", "soon", 3, 8s},
      {"date ahead", "Fri, 02 Jan 2026 03:06:05 GMT", 0, 120s},
      {"date ahead, RFC 850", "Friday, 02-Jan-26 03:06:05 GMT", 0, 120s},
      {"date ahead, asctime", "Fri Jan  2 03:06:05 2026", 0, 120s},
      {"date ahead but shorter than backoff", "Fri, 02 Jan 2026 03:04:07 GMT", 2, 4s},
      {"date in the past", "Thu, 01 Jan 2026 00:00:00 GMT", 0, 1s},
      {"date long ago", "Sun, 06 Nov 1594 08:49:37 GMT", 0, 1s},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    HttpResponse response;
    response.status = 503;
    // The lower-case name also requires the lookup of "Retry-After" to ignore case.
    if (c.retry_after) response.headers.emplace_back("retry-after", *c.retry_after);
    EXPECT_EQ(RetryDelay(&response, c.attempt, kNow), c.want);
  }
  EXPECT_EQ(RetryDelay(nullptr, 3, kNow), 8s);
}

TEST(RetryDelayTest, ParsesTheThreeHttpDateForms) {
  const base::WallTime kWant{std::chrono::seconds(784111777)};  // 1994-11-06T08:49:37Z
  EXPECT_EQ(ParseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), kWant);
  EXPECT_EQ(ParseHttpDate("Sunday, 06-Nov-94 08:49:37 GMT"), kWant);
  EXPECT_EQ(ParseHttpDate("Sun Nov  6 08:49:37 1994"), kWant);
  // An unpadded day: reading two digits fails on "6 " without consuming, then one digit is read.
  EXPECT_EQ(ParseHttpDate("Sun Nov 6 08:49:37 1994"), kWant);

  const char* kInvalid[] = {
      "",
      "Sun, 06 Nov 1994 08:49:37",        // no zone
      "Sun, 06 Nov 1994 08:49:37 GMT x",  // trailing text
      "Sun, 31 Feb 1994 08:49:37 GMT",    // no such day
      "Sun, 06 Nov 1994 24:00:00 GMT",    // no such hour
      "Xyz, 06 Nov 1994 08:49:37 GMT",    // no such weekday
      "Sun, 06 nov 1994 08:49:37 GMT",    // month names are capitalised
      "Sun, 6 Nov 1994 08:49:37 GMT",     // two-digit day
      "1994-11-06T08:49:37Z",             // not an HTTP form
  };
  for (const char* s : kInvalid) {
    SCOPED_TRACE(s);
    EXPECT_EQ(ParseHttpDate(s), std::nullopt);
  }
}

TEST(RetryDelayTest, TwoDigitYearsOfRfc850) {
  EXPECT_EQ(ParseHttpDate("Thursday, 01-Jan-70 00:00:00 GMT"), base::WallTime{});
  EXPECT_EQ(ParseHttpDate("Saturday, 01-Jan-00 00:00:00 GMT"),
            base::WallTime{std::chrono::seconds(946684800)});
}

// Year 9999 is clamped to 2200, about 174 years after `kNow`; the long digit string saturates at
// 2^30 seconds, about 34 years.
TEST(RetryDelayTest, FarFutureDateStaysRepresentable) {
  HttpResponse response;
  response.headers.emplace_back("Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT");
  base::Duration delay = RetryDelay(&response, 0, kNow);
  EXPECT_GT(delay, std::chrono::hours(24 * 365 * 100));
  response.headers[0].second = "99999999999999999999999";
  EXPECT_GT(RetryDelay(&response, 0, kNow), std::chrono::hours(24 * 365 * 10));
}

}  // namespace
}  // namespace quorel::provider
