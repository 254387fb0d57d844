#pragma once
// Five-field cron expressions ("min hour dom mon dow"): parsing, and the next
// run time on the local clock of a time zone. Pure values; thread-compatible.

#include <bitset>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace date {
class time_zone;
}

namespace quorel::cron {

// One field of an expression: the set of allowed numbers, or a star that
// allows everything. A field other than the single "*" counts as restricted
// even when it allows every value (such as "*/1" or "0-6").
class CronField {
 public:
  static constexpr int kMaxValue = 59;

  bool has_star() const { return has_star_; }
  bool Match(int value) const;
  // The allowed numbers in ascending order (empty for a star).
  std::vector<int> Values() const;

 private:
  friend base::Result<CronField> ParseCronField(std::string_view text, int low, int high);
  bool has_star_ = false;
  std::bitset<kMaxValue + 1> values_;
};

// Parses one field within [low, high]: "*", "*/N", and lists of numbers and
// ranges with an optional step ("1-5/2,7"). Errors: "bad step %q",
// "too many '/'", "bad value %q", "bad range %q".
base::Result<CronField> ParseCronField(std::string_view text, int low, int high);

struct CronExpr {
  CronField minute;        // 0-59
  CronField hour;          // 0-23
  CronField day_of_month;  // 1-31
  CronField month;         // 1-12
  CronField day_of_week;   // 0-6, 0 = Sunday
  std::string raw;
};

// Parses an expression split at runs of white space. Errors:
// "expected 5 fields (min hour dom mon dow), got %d" and
// "field %q: <field error>" for the first field that fails.
base::Result<CronExpr> ParseCron(std::string_view expression);

// The first time strictly after `from` (seconds dropped) whose minute, hour,
// day and month on `zone`'s clock the expression allows. When day of month
// and day of week are both restricted, a day matching either is enough.
//
// Across daylight-saving changes, a job with a restricted hour keeps to the
// clock: a time that the clock skips (spring forward) runs at the moment the
// clock jumps, and a time the clock shows twice (fall back) runs only at its
// first showing. A job with a star hour runs by elapsed minutes, so "*/15"
// keeps its pace through both changes.
//
// Error "no next run within 5 years for %q" when none comes within five
// calendar years of `from`.
base::Result<base::WallTime> NextRun(const CronExpr& expr, base::WallTime from,
                                     const date::time_zone* zone);

// ParseCron followed by NextRun.
base::Result<base::WallTime> NextRun(std::string_view expression, base::WallTime from,
                                     const date::time_zone* zone);

}  // namespace quorel::cron
