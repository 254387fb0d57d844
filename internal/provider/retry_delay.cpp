#include "internal/provider/retry_delay.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "internal/base/text.h"

namespace quorel::provider {
namespace {

using std::chrono::seconds;

// Retry-After values beyond this many seconds (about 30 years) are taken as
// this many, so the delay stays representable.
constexpr int64_t kMaxRetryAfterSeconds = int64_t{1} << 30;

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Consumes text from the front of a string_view; every step fails without
// consuming when the text does not match.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  bool Done() const { return s_.empty(); }

  bool Literal(std::string_view lit) {
    if (!s_.starts_with(lit)) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Exactly `width` decimal digits.
  bool Digits(int width, int& out) {
    if (s_.size() < static_cast<size_t>(width)) return false;
    int v = 0;
    for (int i = 0; i < width; ++i) {
      char c = s_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    s_.remove_prefix(width);
    out = v;
    return true;
  }
  // One of `names`; its index in `out`.
  template <size_t N>
  bool OneOf(const std::array<std::string_view, N>& names, int& out) {
    for (size_t i = 0; i < N; ++i) {
      if (Literal(names[i])) {
        out = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // "hh:mm:ss".
  bool Clock(int& hour, int& minute, int& second) {
    return Digits(2, hour) && Literal(":") && Digits(2, minute) && Literal(":") &&
           Digits(2, second);
  }

 private:
  std::string_view s_;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

std::optional<base::WallTime> ToTime(const Fields& f) {
  using namespace std::chrono;
  year_month_day date{year{f.year}, month{static_cast<unsigned>(f.month + 1)},
                      day{static_cast<unsigned>(f.day)}};
  if (!date.ok() || f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
  sys_seconds t = sys_days(date) + hours(f.hour) + minutes(f.minute) + seconds(f.second);
  // The wall clock holds about 1678..2262; dates outside are moved to its safe
  // part, where they still lie long past or far ahead.
  constexpr sys_seconds kEarliest = sys_days(year{1900} / January / 1);
  constexpr sys_seconds kLatest = sys_days(year{2200} / January / 1);
  t = std::clamp(t, kEarliest, kLatest);
  return time_point_cast<base::WallTime::duration>(t);
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<base::WallTime> ParseRfc1123(std::string_view s) {
  Scanner in(s);
  Fields f;
  int weekday;
  if (in.OneOf(kShortDays, weekday) && in.Literal(", ") && in.Digits(2, f.day) && in.Literal(" ") &&
      in.OneOf(kMonths, f.month) && in.Literal(" ") && in.Digits(4, f.year) && in.Literal(" ") &&
      in.Clock(f.hour, f.minute, f.second) && in.Literal(" GMT") && in.Done()) {
    return ToTime(f);
  }
  return std::nullopt;
}

// "Sunday, 06-Nov-94 08:49:37 GMT"; two-digit years 69..99 are 19xx, others 20xx.
std::optional<base::WallTime> ParseRfc850(std::string_view s) {
  Scanner in(s);
  Fields f;
  int weekday;
  int yy;
  if (in.OneOf(kLongDays, weekday) && in.Literal(", ") && in.Digits(2, f.day) && in.Literal("-") &&
      in.OneOf(kMonths, f.month) && in.Literal("-") && in.Digits(2, yy) && in.Literal(" ") &&
      in.Clock(f.hour, f.minute, f.second) && (in.Literal(" GMT") || in.Literal(" UTC")) &&
      in.Done()) {
    f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
    return ToTime(f);
  }
  return std::nullopt;
}

// "Sun Nov  6 08:49:37 1994" (the day padded with a space or two digits).
std::optional<base::WallTime> ParseAsctime(std::string_view s) {
  Scanner in(s);
  Fields f;
  int weekday;
  if (!(in.OneOf(kShortDays, weekday) && in.Literal(" ") && in.OneOf(kMonths, f.month) &&
        in.Literal(" "))) {
    return std::nullopt;
  }
  // The day is space-padded (" 6") or has one or two digits.
  in.Literal(" ");
  if (!in.Digits(2, f.day) && !in.Digits(1, f.day)) return std::nullopt;
  if (in.Literal(" ") && in.Clock(f.hour, f.minute, f.second) && in.Literal(" ") &&
      in.Digits(4, f.year) && in.Done()) {
    return ToTime(f);
  }
  return std::nullopt;
}

// A whole number of seconds: decimal digits with an optional leading '+'.
std::optional<int64_t> ParseSeconds(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > kMaxRetryAfterSeconds) v = kMaxRetryAfterSeconds;
  }
  return v;
}

}  // namespace

base::Duration Backoff(int attempt) {
  if (attempt >= 5) return seconds(30);
  if (attempt < 0) attempt = 0;
  return seconds(int64_t{1} << attempt);
}

base::Duration RetryDelay(const HttpResponse* response, int attempt, base::WallTime now) {
  base::Duration delay = Backoff(attempt);
  if (response == nullptr) return delay;
  std::optional<std::string> header = response->Header("Retry-After");
  if (!header) return delay;
  std::string_view value = base::TrimSpace(*header);
  if (value.empty()) return delay;
  if (std::optional<int64_t> n = ParseSeconds(value)) {
    return std::max<base::Duration>(delay, seconds(*n));
  }
  if (std::optional<base::WallTime> when = ParseHttpDate(value)) {
    auto until = std::chrono::duration_cast<base::Duration>(*when - now);
    return std::max(delay, until);
  }
  return delay;
}

std::optional<base::WallTime> ParseHttpDate(std::string_view s) {
  if (auto t = ParseRfc1123(s)) return t;
  if (auto t = ParseRfc850(s)) return t;
  return ParseAsctime(s);
}

}  // namespace quorel::provider
