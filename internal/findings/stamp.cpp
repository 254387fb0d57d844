/*
 * Turns stamp text into an instant plus a zone offset and back, and orders instants. Parse walks
 * the text with Reader, checks the date, and gets the epoch second either from the written zone by
 * calendar arithmetic or from mktime when no zone is given. Formatting goes the other way through
 * CivilFromSeconds. Stamps from Local and from zoneless text have their offset cut to whole
 * minutes, so what is written reads back as the same instant.
 */
#include "internal/findings/stamp.h"

#include <ctime>
#include <optional>

#include <fmt/format.h>

namespace quorel::findings {
namespace {

// Seconds from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // The result is in days; Parse multiplies it by 86400. Years are counted from March so that the
  // leap day comes last, which puts January and February in the year before. For 1970-01-01: y =
  // 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil CivilFromSeconds(int64_t s) {
  int64_t days = s / 86400;
  int64_t rem = s % 86400;
  // Division rounds towards zero, so times before the epoch need the day moved back: -1 gives day
  // 0 and rest -1, which becomes day -1 and 86399, the last second of 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  // mp counts months from March = 0, so 10 and 11 are January and February, for which the next
  // line adds the year back.
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  return {y,
          m,
          d,
          static_cast<unsigned>(rem / 3600),
          static_cast<unsigned>(rem % 3600 / 60),
          static_cast<unsigned>(rem % 60)};
}

int32_t ZoneOffset(int64_t sec) {
  const time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  // A time the system can't convert is treated as UTC.
  if (::localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

// A written zone has whole minutes, while the local mean time old dates fall
// in has seconds (Moscow was 2:30:17 ahead until 1919): a stamp keeps its
// zone to the minute, so that what it writes reads back as the same instant.
int32_t WholeMinutes(int32_t offset) { return offset - offset % 60; }

// The first instant of year 1 (Go's zero time), written for an unset stamp.
constexpr int64_t kYearOne = -62135596800;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool Done() const { return i_ == s_.size(); }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Digits(size_t n, unsigned& out) {
    // i_ does not pass the end, so the subtraction can't wrap. The position moves only after all n
    // digits have matched.
    if (s_.size() - i_ < n) return false;
    unsigned v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char c = s_[i_ + k];
      if (c < '0' || c > '9') return false;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i_ += n;
    out = v;
    return true;
  }
  // A fraction after the seconds: ".ddd…" (at least one digit).
  bool Fraction(int32_t& nsec) {
    // No fraction is a success too and leaves nsec as it was.
    if (!Take('.')) return true;
    size_t n = 0;
    int64_t v = 0;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') {
      // Digits after the ninth are consumed but dropped, so the value is cut, not rounded.
      if (n < 9) v = v * 10 + (s_[i_] - '0');
      ++n;
      ++i_;
    }
    if (n == 0) return false;
    // Pads to nanoseconds: ".5" gives v = 5 and n = 1, and eight multiplications make 500000000.
    for (size_t k = n; k < 9; ++k) v *= 10;
    nsec = static_cast<int32_t>(v);
    return true;
  }

 private:
  std::string_view s_;
  size_t i_ = 0;
};

bool ValidDate(int64_t y, unsigned m, unsigned d) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= kDays[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

Stamp Stamp::Local(base::WallTime t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  Stamp s;
  s.sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Keeps nsec in 0 … 999'999'999 before the epoch: -1 ns becomes second -1 with 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --s.sec;
  }
  s.nsec = static_cast<int32_t>(frac);
  s.offset = WholeMinutes(ZoneOffset(s.sec));
  s.set = true;
  return s;
}

Stamp Stamp::Parse(std::string_view text) {
  Reader r(text);
  unsigned y = 0, mo = 0, d = 0;
  if (!r.Digits(4, y) || !r.Take('-') || !r.Digits(2, mo) || !r.Take('-') || !r.Digits(2, d)) {
    return {};
  }
  if (!ValidDate(y, mo, d)) return {};
  unsigned h = 0, mi = 0, se = 0;
  int32_t nsec = 0;
  std::optional<int32_t> zone;
  if (!r.Done()) {
    const bool t = r.Take('T');
    const bool blank = !t && r.Take(' ');
    if (!t && !blank) return {};
    if (!r.Digits(2, h) || !r.Take(':') || !r.Digits(2, mi) || !r.Take(':') || !r.Digits(2, se) ||
        !r.Fraction(nsec)) {
      return {};
    }
    if (h > 23 || mi > 59 || se > 59) return {};
    // Only the "T" form may carry a zone. After a blank, leftover text such as "+03:00" fails the
    // Done check below and gives an unset stamp.
    if (t && !r.Done()) {
      if (r.Take('Z')) {
        zone = 0;
      } else {
        const bool plus = r.Take('+');
        if (!plus && !r.Take('-')) return {};
        unsigned zh = 0, zm = 0;
        if (!r.Digits(2, zh) || !r.Take(':') || !r.Digits(2, zm) || zh > 23 || zm > 59) return {};
        zone = static_cast<int32_t>((zh * 3600 + zm * 60)) * (plus ? 1 : -1);
      }
    }
    if (!r.Done()) return {};
  }
  const int64_t wall = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  Stamp s;
  s.nsec = nsec;
  s.set = true;
  if (zone) {
    s.offset = *zone;
    // The offset is east of UTC, hence the minus: 10:00 at +03:00 is 07:00 UTC.
    s.sec = wall - *zone;
  } else {
    struct tm tm {};
    tm.tm_year = static_cast<int>(y) - 1900;
    tm.tm_mon = static_cast<int>(mo) - 1;
    tm.tm_mday = static_cast<int>(d);
    tm.tm_hour = static_cast<int>(h);
    tm.tm_min = static_cast<int>(mi);
    tm.tm_sec = static_cast<int>(se);
    // Lets mktime find out whether summer time applies on that date.
    tm.tm_isdst = -1;
    const time_t t = ::mktime(&tm);
    // The wall clock as written, in the zone to the minute.
    const int32_t offset = ZoneOffset(static_cast<int64_t>(t));
    s.offset = WholeMinutes(offset);
    // Adds the seconds cut from the offset, so that sec + offset is still the written wall clock:
    // 9017 becomes 9000, and sec grows by 17.
    s.sec = static_cast<int64_t>(t) + (offset - s.offset);
  }
  if (s.sec == kYearOne && s.nsec == 0) return {};  // the written form of "unset"
  return s;
}

std::string Stamp::Format() const {
  if (!set) return "0001-01-01T00:00:00Z";
  std::string out = FormatSeconds();
  // With nsec not zero, at least one digit is left after the trailing zeros go.
  if (nsec != 0) {
    std::string frac = fmt::format("{:09d}", nsec);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    // Insert before the zone (the seconds end at position 19).
    out.insert(19, "." + frac);
  }
  return out;
}

std::string Stamp::FormatSeconds() const {
  if (!set) return "0001-01-01T00:00:00Z";
  const Civil c = CivilFromSeconds(sec + offset);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (offset == 0) {
    out += 'Z';
  } else {
    // Works on the absolute value so that hours and minutes print without a sign: -9000 gives
    // "-02:30".
    const int32_t a = offset < 0 ? -offset : offset;
    out += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', a / 3600, a % 3600 / 60);
  }
  return out;
}

// Strict: equal instants, or two unset stamps, are not after each other.
bool Stamp::After(const Stamp& o) const {
  if (!set) return false;
  if (!o.set) return true;
  return sec != o.sec ? sec > o.sec : nsec > o.nsec;
}

bool Stamp::SameInstant(const Stamp& o) const {
  if (set != o.set) return false;
  return !set || (sec == o.sec && nsec == o.nsec);
}

}  // namespace quorel::findings
