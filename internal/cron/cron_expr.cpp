/*
 * Parses five-field cron expressions and finds the next matching minute in a time zone. ParseCron
 * splits the text and hands each part to ParseCronField, which turns it into a set of allowed
 * values or a star flag. NextRun then picks one of two searches: a star hour walks through real
 * time, and any other hour walks through local clock readings and converts the match to an
 * instant. Both skip whole months and days that cannot match and give up five local calendar years
 * after the start. Nothing is shared between calls.
 */
#include "internal/cron/cron_expr.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>

#include <date/date.h>
#include <date/tz.h>

#include "internal/base/text.h"

namespace quorel::cron {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using LocalMinutes = date::local_time<minutes>;
using SysMinutes = date::sys_time<minutes>;

// A decimal integer with an optional sign, the whole text and nothing else.
std::optional<int64_t> ParseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Catches empty text as well as a lone sign.
  if (digits.empty()) return std::nullopt;
  // from_chars accepts no minus sign for an unsigned type, so a second sign as in "--5" is
  // refused.
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Staying within the signed maximum keeps both the cast and the negation below in range.
  if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  const auto signed_value = static_cast<int64_t>(value);
  return negative ? -signed_value : signed_value;
}

// Keeps empty parts: "1,,2" gives "1", "" and "2", and empty text gives one empty part.
// ParseCronField relies on this to reject stray separators. The parts are views into `text`.
std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t pos = text.find(separator, start);
    if (pos == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// A run of white space counts as one separator and the ends are ignored, so no part is empty and
// blank text gives no parts.
std::vector<std::string_view> SplitFields(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  std::vector<std::string_view> parts;
  size_t pos = text.find_first_not_of(kSpace);
  while (pos != std::string_view::npos) {
    size_t end = text.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = text.size();
    parts.push_back(text.substr(pos, end - pos));
    pos = text.find_first_not_of(kSpace, end);
  }
  return parts;
}

bool DayMatch(const CronExpr& expr, const date::year_month_day& day) {
  const int day_of_month = static_cast<int>(static_cast<unsigned>(day.day()));
  // c_encoding numbers Sunday as 0, which fits the field's range of 0 to 6.
  const int day_of_week = static_cast<int>(date::weekday(date::sys_days(day)).c_encoding());
  const bool dom_restricted = !expr.day_of_month.has_star();
  const bool dow_restricted = !expr.day_of_week.has_star();
  if (dom_restricted && dow_restricted) {
    return expr.day_of_month.Match(day_of_month) || expr.day_of_week.Match(day_of_week);
  }
  if (dom_restricted) return expr.day_of_month.Match(day_of_month);
  if (dow_restricted) return expr.day_of_week.Match(day_of_week);
  return true;
}

// The local reading five calendar years after `from` (29 February becomes
// 1 March when the year has none).
LocalMinutes FiveYearsAfter(LocalMinutes from) {
  const date::local_days day = date::floor<date::days>(from);
  const date::year_month_day ymd(day);
  const date::year_month_day later = ymd + date::years(5);
  // From 2024-02-29 the sum is 2029-02-29, which does not exist; 1 February plus 28 days gives
  // 2029-03-01.
  const date::local_days later_day = later.ok()
                                         ? date::local_days(later)
                                         : date::local_days(later.year() / later.month() / 1) +
                                               date::days(static_cast<unsigned>(later.day()) - 1);
  // Carries the time of day over to the later date.
  return later_day + (from - day);
}

LocalMinutes FirstOfNextMonth(const date::year_month_day& ymd) {
  // Going to day 1 before adding the month avoids dates such as 31 February; December rolls over
  // into the next year.
  return date::local_days((ymd.year() / ymd.month() / 1) + date::months(1));
}

struct Reading {
  date::year_month_day day;
  int hour;
  int minute;
};

// For 13:45 the day has run 825 minutes: 825 / 60 is 13 and 825 % 60 is 45.
Reading Read(LocalMinutes local) {
  const date::local_days day = date::floor<date::days>(local);
  const minutes of_day = local - day;
  return {date::year_month_day(day), static_cast<int>(of_day.count() / 60),
          static_cast<int>(of_day.count() % 60)};
}

// The first instant the local clock shows `local`; a reading the clock skips
// is the moment of the jump.
SysMinutes FirstInstantOf(LocalMinutes local, const date::time_zone* zone) {
  const date::local_info info = zone->get_info(date::local_seconds(local));
  if (info.result == date::local_info::nonexistent) {
    // For a skipped reading, `first` is the period before the gap, so its end is the moment of the
    // jump.
    return date::floor<minutes>(info.first.end);
  }
  // For a doubled reading `first` holds the earlier period, which gives the first showing. At an
  // offset of +02:00, a local 02:30 becomes 00:30 UTC.
  return SysMinutes(local.time_since_epoch()) - date::floor<minutes>(info.first.offset);
}

// Star hour: step through elapsed minutes, reading each on the local clock.
std::optional<SysMinutes> NextByElapsedTime(const CronExpr& expr, SysMinutes start,
                                            LocalMinutes end, const date::time_zone* zone) {
  // Because real minutes are walked, an hour the clock repeats is visited twice and a skipped one
  // not at all.
  SysMinutes candidate = start;
  while (true) {
    const LocalMinutes local = date::floor<minutes>(zone->to_local(candidate));
    if (local >= end) return std::nullopt;
    const Reading r = Read(local);
    if (!expr.month.Match(static_cast<int>(static_cast<unsigned>(r.day.month())))) {
      // If the clock is set back across midnight, the target's first instant can already lie
      // behind the candidate. Taking the later of the two keeps the search moving forward; the day
      // skip below needs the same care.
      candidate = std::max(candidate + minutes(1), FirstInstantOf(FirstOfNextMonth(r.day), zone));
    } else if (!DayMatch(expr, r.day)) {
      const LocalMinutes next_day = date::local_days(r.day) + date::days(1);
      candidate = std::max(candidate + minutes(1), FirstInstantOf(next_day, zone));
    } else if (!expr.minute.Match(r.minute)) {
      candidate += minutes(1);
    } else {
      return candidate;
    }
  }
}

// Restricted hour: search the local clock's readings, then place the reading
// in time (a skipped reading at the jump, a doubled one at its first showing
// unless that lies before `from`).
std::optional<SysMinutes> NextByClock(const CronExpr& expr, date::sys_seconds from,
                                      const date::time_zone* zone) {
  const LocalMinutes local_from = date::floor<minutes>(zone->to_local(from));
  const LocalMinutes end = FiveYearsAfter(local_from);
  // Starts one minute on, as the current minute has already begun: from 10:00:30 the first reading
  // tried is 10:01.
  LocalMinutes candidate = local_from + minutes(1);
  while (candidate < end) {
    const Reading r = Read(candidate);
    if (!expr.month.Match(static_cast<int>(static_cast<unsigned>(r.day.month())))) {
      candidate = FirstOfNextMonth(r.day);
    } else if (!DayMatch(expr, r.day)) {
      candidate = date::local_days(r.day) + date::days(1);
    } else if (!expr.hour.Match(r.hour)) {
      // Goes to the start of the next hour, 10:17 to 11:00, so that no minute of that hour is
      // missed.
      candidate = date::floor<std::chrono::hours>(candidate) + std::chrono::hours(1);
    } else if (!expr.minute.Match(r.minute)) {
      candidate += minutes(1);
    } else {
      const date::local_info info = zone->get_info(date::local_seconds(candidate));
      SysMinutes instant;
      if (info.result == date::local_info::nonexistent) {
        // Every reading inside a gap maps to the jump, so a job set for a skipped 02:30 still runs
        // that day.
        instant = date::ceil<minutes>(info.first.end);
      } else {
        instant =
            SysMinutes(candidate.time_since_epoch()) - date::floor<minutes>(info.first.offset);
        // During the second showing of a repeated hour the first showing may already be past, so
        // the later offset is tried.
        if (info.result == date::local_info::ambiguous && instant <= from) {
          instant =
              SysMinutes(candidate.time_since_epoch()) - date::floor<minutes>(info.second.offset);
        }
      }
      // The result must lie strictly after `from`; otherwise calling again with the last run time
      // could return that same time.
      if (instant > from) return instant;
      candidate += minutes(1);
    }
  }
  return std::nullopt;
}

}  // namespace

bool CronField::Match(int value) const {
  if (has_star_) return true;
  // The range check comes first because a negative value would turn into a huge index when cast.
  return value >= 0 && value <= kMaxValue && values_.test(static_cast<size_t>(value));
}

std::vector<int> CronField::Values() const {
  std::vector<int> out;
  // A star field yields an empty list and not the full range, so callers have to ask has_star()
  // first.
  if (has_star_) return out;
  for (int v = 0; v <= kMaxValue; ++v) {
    if (values_.test(static_cast<size_t>(v))) out.push_back(v);
  }
  return out;
}

base::Result<CronField> ParseCronField(std::string_view text, int low, int high) {
  CronField field;
  if (text == "*") {
    field.has_star_ = true;
    return field;
  }
  if (text.starts_with("*/")) {
    std::optional<int64_t> step = ParseInteger(text.substr(2));
    if (!step || *step <= 0) return base::Fail("bad step {}", base::Quote(text));
    for (int64_t v = low; v <= high; v += std::min<int64_t>(*step, 100))
      field.values_.set(static_cast<size_t>(v));
    return field;
  }
  std::vector<std::string_view> parts = Split(text, '/');
  if (parts.size() > 2) return base::Fail("too many '/'");
  int64_t step = 1;
  if (parts.size() == 2) {
    std::optional<int64_t> parsed = ParseInteger(parts[1]);
    if (!parsed || *parsed <= 0) return base::Fail("bad step {}", base::Quote(parts[1]));
    // Any step past the field's width allows the first value only.
    step = std::min<int64_t>(*parsed, 100);
  }
  // The step applies to every range in the list: "1-10,20-30/5" allows 1, 6, 20, 25 and 30. For a
  // single value it is checked but has no effect, so "5/15" allows 5 alone.
  for (std::string_view item : Split(parts[0], ',')) {
    size_t dash = item.find('-');
    if (dash == std::string_view::npos) {
      std::optional<int64_t> value = ParseInteger(item);
      if (!value || *value < low || *value > high) {
        return base::Fail("bad value {}", base::Quote(item));
      }
      field.values_.set(static_cast<size_t>(*value));
      continue;
    }
    std::optional<int64_t> from = ParseInteger(item.substr(0, dash));
    std::optional<int64_t> to = ParseInteger(item.substr(dash + 1));
    // A reversed range such as "5-1" is refused and does not wrap around. Text such as "-5" also
    // ends here, with an empty lower bound.
    if (!from || !to || *from > *to || *from < low || *to > high) {
      return base::Fail("bad range {}", base::Quote(item));
    }
    for (int64_t v = *from; v <= *to; v += step) field.values_.set(static_cast<size_t>(v));
  }
  return field;
}

base::Result<CronExpr> ParseCron(std::string_view expression) {
  std::vector<std::string_view> parts = SplitFields(expression);
  if (parts.size() != 5) {
    return base::Fail("expected 5 fields (min hour dom mon dow), got {}", parts.size());
  }
  struct Bounds {
    CronField CronExpr::*member;
    int low;
    int high;
  };
  // The rows must stay in the order the fields are written, because the loop pairs them by index.
  // Sunday is 0 alone; 7 is out of range.
  constexpr Bounds kBounds[] = {
      {&CronExpr::minute, 0, 59}, {&CronExpr::hour, 0, 23},       {&CronExpr::day_of_month, 1, 31},
      {&CronExpr::month, 1, 12},  {&CronExpr::day_of_week, 0, 6},
  };
  CronExpr expr;
  // Kept as typed, for the error messages of NextRun.
  expr.raw = std::string(expression);
  for (size_t i = 0; i < parts.size(); ++i) {
    base::Result<CronField> field = ParseCronField(parts[i], kBounds[i].low, kBounds[i].high);
    if (!field) {
      return std::unexpected(base::Error::WithCause(
          fmt::format("field {}: {}", base::Quote(parts[i]), field.error().What()), field.error()));
    }
    expr.*kBounds[i].member = std::move(*field);
  }
  return expr;
}

base::Result<base::WallTime> NextRun(const CronExpr& expr, base::WallTime from,
                                     const date::time_zone* zone) {
  // Drops the fraction of a second, since the searches work on whole seconds and minutes.
  const date::sys_seconds from_seconds = date::floor<seconds>(from);
  std::optional<SysMinutes> next;
  try {
    if (expr.hour.has_star()) {
      const LocalMinutes end = FiveYearsAfter(date::floor<minutes>(zone->to_local(from_seconds)));
      next = NextByElapsedTime(expr, date::floor<minutes>(from_seconds) + minutes(1), end, zone);
    } else {
      next = NextByClock(expr, from_seconds, zone);
    }
  } catch (const std::exception& e) {
    // Exceptions thrown during the zone lookups become an ordinary error here, so callers deal
    // with a Result alone.
    return base::Fail("next run for {}: {}", base::Quote(expr.raw), e.what());
  }
  if (!next) return base::Fail("no next run within 5 years for {}", base::Quote(expr.raw));
  const auto limit = date::floor<minutes>(base::WallTime::max());
  // Compared in minutes before the cast below, because converting a later time to WallTime's own
  // unit could overflow.
  if (*next > limit) return base::Fail("no next run within 5 years for {}", base::Quote(expr.raw));
  return std::chrono::time_point_cast<base::WallTime::duration>(*next);
}

base::Result<base::WallTime> NextRun(std::string_view expression, base::WallTime from,
                                     const date::time_zone* zone) {
  QUOREL_ASSIGN_OR_RETURN(CronExpr expr, ParseCron(expression));
  // The expression is parsed anew on every call; a caller with many lookups can keep the CronExpr
  // and use the other overload.
  return NextRun(expr, from, zone);
}

}  // namespace quorel::cron
