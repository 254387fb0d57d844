/*
 * Turns text, durations and times into one another for the rest of the program. The character
 * functions walk a string with DecodeRune, which uses at least one byte of non-empty input, so
 * their loops advance even over invalid bytes; some skip runs of ASCII first for speed. The
 * unnamed namespace holds digit, escape and calendar helpers, most of which append to a string the
 * caller owns. Durations and times are handled as counts of nanoseconds in 64 bits, and much of
 * the parsing code exists to reject input that would not fit. Malformed input comes back as a
 * failed Result or nullopt. The one object kept between calls is the locale used for letters
 * beyond ASCII.
 */
#include "internal/base/text.h"

#include <charconv>
#include <limits>

#include <locale.h>
#include <time.h>
#include <wctype.h>

#include <cstdint>
#include <cstring>

namespace quorel::base {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Continuation bytes have 10 as their top two bits, a pattern that neither ASCII nor a lead byte
// has.
bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Length of the run of ASCII bytes at the start of [p, end), eight at a time.
size_t AsciiPrefix(const char* p, size_t n) {
  size_t i = 0;
  // The mask picks the top bit of each byte, so byte order does not matter. A word with any such
  // bit set ends this loop, and the byte loop after it finds the exact position. memcpy is used
  // because p + i may not be aligned for a uint64_t.
  for (; i + 8 <= n; i += 8) {
    uint64_t word;
    std::memcpy(&word, p + i, 8);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
  return i;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  // Goes from the highest hex digit to the lowest, which keeps leading zeros: v = 0x1F with two
  // digits gives "1" and then "f". Bits above the requested digits would be dropped, so callers
  // pass a width that fits the value.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

// Quoting used in duration errors: every byte outside printable ASCII as \xNN.
std::string QuoteBytes(std::string_view s) {
  std::string out = "\"";
  // Works on bytes, not characters, so "µ" (C2 B5) appears as \xc2\xb5. Quote, in contrast, keeps
  // printable characters of any script.
  for (char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 || b < 0x20) {
      AppendHexEscape(out, 'x', b, 2);
    } else {
      if (b == '"' || b == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// Classification and case mapping from the C library's UTF-8 locale,
// independent of the process's own locale.
locale_t Utf8Locale() {
  // Built on first use, which C++ makes safe when several threads arrive together, and kept until
  // the process ends. If C.UTF-8 cannot be loaded, the plain "C" locale takes its place.
  static locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_ALL_MASK, "C", nullptr);
  }();
  return loc;
}

// Appends `v` as decimal digits, at least `width` of them.
void AppendPadded(std::string& out, int64_t v, int width) {
  // Digits come out lowest first, so they are collected in buf, padded with zeros and then copied
  // backwards: 7 with width 2 is stored as '7', '0' and appended as "07". `v` must not be
  // negative, since v % 10 would then give characters below '0'.
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n < width) buf[n++] = '0';
  while (n > 0) out.push_back(buf[--n]);
}

// Appends ".ddd" for `frac` / 10^prec without trailing zeros (nothing when zero).
void AppendFraction(std::string& out, uint64_t frac, int prec) {
  char buf[12];
  int n = 0;
  bool significant = false;
  // Reads digits from the right and stores none until the first non-zero one, which drops trailing
  // zeros but keeps leading ones. With frac = 5000000 and prec = 9, six zeros are skipped, then 5,
  // 0, 0 are stored and appended reversed as ".005".
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(frac % 10);
    frac /= 10;
    significant = significant || digit != 0;
    if (significant) buf[n++] = static_cast<char>('0' + digit);
  }
  if (n == 0) return;
  out.push_back('.');
  while (n > 0) out.push_back(buf[--n]);
}

// Takes an unsigned value so that FormatDuration can pass 2^63, the magnitude of the most negative
// int64. The do-while makes zero print as "0".
void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) out.push_back(buf[--n]);
}

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  // C++ division rounds toward zero; this moves an inexact negative quotient down by one.
  // FloorDiv(-1, 86400) is -1, not 0, which puts the second before the epoch in the previous day.
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March, so January and February belong to the year before and a leap day
  // falls at the end of the year, where it does not shift any other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the shifted year is 1969, giving era = 4, yoe = 369, doy = 306 and doe =
  // 135080; 4 * 146097 + 135080 - 719468 is 0, the epoch day.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

CivilDate CivilFromDays(int64_t z) {
  // Undoes DaysFromCivil step by step, so the two must keep the same offset and the same
  // March-based year. Day 0 gives era = 4, doe = 135080, yoe = 369, doy = 306 and mp = 10, which
  // is day 1 of month 1; the last line adds the year back for January and February, making 1970.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned DaysIn(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // `month` must be 1 to 12 because it indexes the table; ParseRfc3339 checks the month before it
  // calls this.
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Reads exactly `n` digits at s[pos]; -1 when any is not a digit.
int ParseDigits(std::string_view s, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    // Running past the end also gives -1, so a caller may ask for positions the text does not
    // have. The callers read at most four digits, far from overflowing an int.
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

// 0001-01-01T00:00:00Z in seconds since the Unix epoch.
constexpr int64_t kZeroTimeUnix = -62135596800;

}  // namespace

// ---- UTF-8 ----

void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
    return;
  }
  // Replaced before the length is chosen, so U+FFFD goes through the three-byte branch like any
  // other character.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  char buf[4];
  size_t n;
  if (r < 0x800) {
    // The lead byte takes the high bits and the next byte the low six: U+00B5 gives C2 and then
    // B5.
    buf[0] = static_cast<char>(0xC0 | (r >> 6));
    buf[1] = static_cast<char>(0x80 | (r & 0x3F));
    n = 2;
  } else if (r < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (r >> 12));
    buf[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (r & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (r >> 18));
    buf[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (r & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    i += AsciiPrefix(s.data() + i, s.size() - i);
    if (i == s.size()) break;
    const DecodedRune d = DecodeRune(s.substr(i));
    // The size tells an error from a real U+FFFD in the text, which decodes to the same rune but
    // uses three bytes.
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ToValidUtf8(std::string_view s) {
  std::string out;
  // Only a starting size: each invalid byte grows to the three bytes of U+FFFD, so the result can
  // be longer than the input.
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t ascii = AsciiPrefix(s.data() + i, s.size() - i);
    out.append(s.data() + i, ascii);
    i += ascii;
    if (i == s.size()) break;
    const DecodedRune d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.data() + i, d.size);
    }
    i += d.size;
  }
  return out;
}

size_t CountRunes(std::string_view s) {
  size_t count = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t ascii = AsciiPrefix(s.data() + i, s.size() - i);
    // In an ASCII run every byte is one character, so its length is added without decoding.
    count += ascii;
    i += ascii;
    if (i == s.size()) break;
    i += DecodeRune(s.substr(i)).size;
    ++count;
  }
  return count;
}

std::string_view CutUtf8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // A lead byte within the three bytes before the cut starts a character
  // (lead bytes never occur inside a valid sequence); if that character is
  // valid and crosses the cut, cut before it.
  for (size_t back = 1; back <= 3 && back <= max_bytes; ++back) {
    const size_t start = max_bytes - back;
    const auto c = static_cast<unsigned char>(s[start]);
    if (IsContinuation(c)) continue;
    // Decodes from the whole of `s`, not from the cut part, so the character's bytes beyond the
    // cut are seen. For "a€" (61 E2 82 AC) and max_bytes = 3, back = 1 finds a continuation byte
    // and back = 2 finds E2 with size 3; 3 > 2, so the result is "a". An invalid byte has size 1,
    // which never exceeds `back`, and the cut then stays at max_bytes.
    const DecodedRune d = DecodeRune(s.substr(start));
    if (d.size > back) return s.substr(0, start);
    break;
  }
  return s.substr(0, max_bytes);
}

std::string TruncateRunes(std::string_view s, size_t max_runes) {
  size_t i = 0;
  // Stops at whichever comes first, the character limit or the end of the text, so a short input
  // is copied whole.
  for (size_t runes = 0; runes < max_runes && i < s.size(); ++runes) {
    i += DecodeRune(s.substr(i)).size;
  }
  return std::string(s.substr(0, i));
}

// ---- Quoting ----

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const DecodedRune d = DecodeRune(s.substr(i));
    const char32_t r = d.rune;
    // The order of these tests matters. U+FFFD is itself printable, so an invalid byte must be
    // caught before IsPrint or it would be copied raw; the quote and the backslash are printable
    // too and need their escape first.
    if (r == kRuneError && d.size == 1) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrint(r)) {
      out.append(s.data() + i, d.size);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            AppendHexEscape(out, 'x', r, 2);
          } else if (r < 0x10000) {
            AppendHexEscape(out, 'u', r, 4);
          } else {
            AppendHexEscape(out, 'U', r, 8);
          }
      }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

// ---- Durations ----

std::string FormatDuration(Duration d) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const bool neg = ns < 0;
  // Unsigned negation keeps the most negative value intact.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (neg) out.push_back('-');
  if (u == 0) return "0s";
  if (u < 1'000'000'000) {
    // Under a second: one unit with a fraction.
    const char* unit;
    int prec;
    // Picks the largest unit that leaves a whole part of at least 1, with `prec` as the number of
    // decimal digits between that unit and a nanosecond.
    if (u < 1'000) {
      unit = "ns";
      prec = 0;
    } else if (u < 1'000'000) {
      unit = "µs";
      prec = 3;
    } else {
      unit = "ms";
      prec = 6;
    }
    // 1500 ns has prec = 3 and so scale = 1000: the whole part is 1, the rest 500, and the text
    // "1.5µs".
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    AppendUint(out, u / scale);
    AppendFraction(out, u % scale, prec);
    out += unit;
    return out;
  }
  const uint64_t frac = u % 1'000'000'000;
  uint64_t secs = u / 1'000'000'000;
  const uint64_t hours = secs / 3600;
  const uint64_t minutes = secs / 60 % 60;
  secs %= 60;
  if (hours > 0) {
    AppendUint(out, hours);
    out.push_back('h');
  }
  // Once hours are printed, minutes are too, even when zero, and seconds always follow: two hours
  // read "2h0m0s" and 90 seconds "1m30s".
  if (hours > 0 || minutes > 0) {
    AppendUint(out, minutes);
    out.push_back('m');
  }
  AppendUint(out, secs);
  AppendFraction(out, frac, 9);
  out.push_back('s');
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail("time: invalid duration {}", QuoteBytes(orig)); };
  // 2^63 is one more than the largest int64. The sum is kept as an unsigned magnitude up to this
  // limit so that the most negative duration can be parsed; the positive case is narrowed at the
  // end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit. The sign is already gone, so "+0" and "-0"
  // pass as well.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();
  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    // Whole part; overflow is an error.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      // Checked before multiplying: with whole at most kLimit / 10, whole * 10 + 9 still fits in
      // 64 unsigned bits, so the comparison after it sees the true value.
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kLimit) return invalid();
    }
    const bool has_whole = i > 0;
    s.remove_prefix(i);
    // Fraction; digits past what fits only stop adding precision.
    uint64_t frac = 0;
    double scale = 1;
    bool has_frac = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && is_digit(s[j]); ++j) {
        // The remaining digits are still consumed, so that the unit is found after them, but frac
        // and scale both stay as they are and their ratio remains right.
        if (overflow) continue;
        if (frac > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kLimit) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      has_frac = j > 0;
      s.remove_prefix(j);
    }
    // Rejects a dot with no digit on either side, as in ".s"; "1.s" and ".5s" are both accepted.
    if (!has_whole && !has_frac) return invalid();
    // The unit runs up to the next digit or dot, which is how "2h45m" splits. A sign inside the
    // text becomes part of the unit, so "1h-30m" fails with the unknown unit "h-".
    size_t unit_len = 0;
    while (unit_len < s.size() && s[unit_len] != '.' && !is_digit(s[unit_len])) ++unit_len;
    if (unit_len == 0) return Fail("time: missing unit in duration {}", QuoteBytes(orig));
    const std::string_view unit_text = s.substr(0, unit_len);
    s.remove_prefix(unit_len);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "µs" || unit_text == "μs") {
      // Besides "us", both look-alike letters are accepted: the micro sign and the Greek small mu.
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return Fail("time: unknown unit {} in duration {}", QuoteBytes(unit_text), QuoteBytes(orig));
    }
    // Dividing the limit instead of multiplying first tests for overflow without causing one.
    if (whole > kLimit / unit) return invalid();
    whole *= unit;
    // For "1.5h", whole is 3600000000000 after scaling, frac = 5 and scale = 10, so 5 *
    // 360000000000 is added, giving 5400000000000 ns.
    if (frac > 0) {
      // A double keeps fractions of hours accurate to the nanosecond.
      whole +=
          static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (whole > kLimit) return invalid();
    }
    total += whole;
    if (total > kLimit) return invalid();
  }
  if (neg) {
    // The subtraction is unsigned, so a total of 2^63 turns into the lowest int64 without a signed
    // overflow.
    return std::chrono::duration_cast<Duration>(
        std::chrono::nanoseconds(static_cast<int64_t>(0 - total)));
  }
  // A positive duration can reach only 2^63 - 1.
  if (total > kLimit - 1) return invalid();
  return std::chrono::duration_cast<Duration>(
      std::chrono::nanoseconds(static_cast<int64_t>(total)));
}

// ---- RFC 3339 ----

std::string FormatRfc3339(WallTime t, TimeZone tz) {
  // Must come first: kZeroTime is really the earliest clock value, which the code below would
  // treat as a date in 1677.
  if (t == kZeroTime) return "0001-01-01T00:00:00Z";
  const int64_t ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  // Rounds down so that the fraction counts forward before 1970 too: -1 ns gives secs = -1 and
  // frac = 999999999, printed as 1969-12-31T23:59:59.999999999Z.
  const int64_t secs = FloorDiv(ns, 1'000'000'000);
  const int64_t frac = ns - secs * 1'000'000'000;
  int64_t offset = 0;
  if (tz == TimeZone::kLocal) {
    const auto tt = static_cast<time_t>(secs);
    struct tm tm {};
    // If the lookup fails, the offset stays 0 and the time is printed in UTC with "Z".
    if (localtime_r(&tt, &tm) != nullptr) offset = tm.tm_gmtoff;
  }
  // Shifting the seconds first lets the date follow the zone: -3600 with an offset of 7200 becomes
  // 3600, which is 01:00 on 1970-01-01 rather than 23:00 the day before.
  const int64_t local = secs + offset;
  const int64_t days = FloorDiv(local, 86400);
  const int64_t of_day = local - days * 86400;
  const CivilDate date = CivilFromDays(days);

  std::string out;
  out.reserve(35);
  AppendPadded(out, date.year, 4);
  out.push_back('-');
  AppendPadded(out, date.month, 2);
  out.push_back('-');
  AppendPadded(out, date.day, 2);
  out.push_back('T');
  AppendPadded(out, of_day / 3600, 2);
  out.push_back(':');
  AppendPadded(out, of_day / 60 % 60, 2);
  out.push_back(':');
  AppendPadded(out, of_day % 60, 2);
  AppendFraction(out, static_cast<uint64_t>(frac), 9);
  if (offset == 0) {
    out.push_back('Z');
  } else {
    out.push_back(offset < 0 ? '-' : '+');
    // The sign is already written, so the magnitude is split: -12600 seconds is 210 minutes,
    // printed as "-03:30".
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    AppendPadded(out, minutes / 60, 2);
    out.push_back(':');
    AppendPadded(out, minutes % 60, 2);
  }
  return out;
}

Result<WallTime> ParseRfc3339(std::string_view s) {
  auto fail = [&](std::string_view why) { return Fail("parsing time {}: {}", Quote(s), why); };
  constexpr std::string_view kForm = "not in the form YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)";
  const int year = ParseDigits(s, 0, 4);
  const int month = ParseDigits(s, 5, 2);
  const int day = ParseDigits(s, 8, 2);
  const int hour = ParseDigits(s, 11, 2);
  const int minute = ParseDigits(s, 14, 2);
  const int second = ParseDigits(s, 17, 2);
  // The digit checks must stand before the separator checks. A non-negative `second` proves that
  // `s` has at least 19 characters, which makes the indexing here and the substr(19) below valid.
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || s[4] != '-' ||
      s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return fail(kForm);
  }
  std::string_view rest = s.substr(19);
  int64_t nanos = 0;
  // The first digit is worth 100000000 ns, so ".5" gives 500000000. After nine digits scale is 0
  // and further ones add nothing. A dot without a digit stays in `rest` and fails the zone check.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    int64_t scale = 100'000'000;
    for (; n < rest.size() && rest[n] >= '0' && rest[n] <= '9'; ++n) {
      nanos += (rest[n] - '0') * scale;
      scale /= 10;
    }
    rest.remove_prefix(n);
  }
  int64_t offset = 0;
  if (rest == "Z") {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    const int oh = ParseDigits(rest, 1, 2);
    const int om = ParseDigits(rest, 4, 2);
    if (oh < 0 || om < 0) return fail(kForm);
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    offset = (oh * 60 + om) * 60;
    if (rest[0] == '-') offset = -offset;
  } else {
    return fail(kForm);
  }
  // The month has to be checked before the day, because DaysIn uses it as an index.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || static_cast<unsigned>(day) > DaysIn(year, static_cast<unsigned>(month))) {
    return fail("day out of range");
  }
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  // A leap second written as :60 is rejected.
  if (second > 59) return fail("second out of range");

  // The text gives local time, which is UTC plus the offset, so the offset is subtracted: 03:00 at
  // +02:00 is 01:00 UTC.
  const int64_t secs =
      DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
      hour * 3600 + minute * 60 + second - offset;
  // Tested before the conversion to nanoseconds, which year 1 would overflow. The instant is
  // compared, not the text, so "0001-01-01T02:00:00+02:00" gives kZeroTime too.
  if (secs == kZeroTimeUnix && nanos == 0) return kZeroTime;
  int64_t total;
  if (__builtin_mul_overflow(secs, int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return fail("time out of range");
  }
  const std::chrono::nanoseconds since_epoch(total);
  // The earliest value stands for the zero time, so it cannot be a real one.
  if (since_epoch <=
      std::chrono::duration_cast<std::chrono::nanoseconds>(kZeroTime.time_since_epoch())) {
    return fail("time out of range");
  }
  return WallTime(std::chrono::duration_cast<WallTime::duration>(since_epoch));
}

// ---- ASCII and spacing ----

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // The range ends before U+200B, so the zero-width space does not count as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsLetterOrDigitRune(char32_t r) {
  // ASCII is answered here without asking the C library, so it does not depend on which locale was
  // loaded.
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9');
  if (r == kRuneError) return false;
  return iswalnum_l(static_cast<wint_t>(r), Utf8Locale()) != 0;
}

char32_t ToLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
}

std::string ToLowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // A lower-case form can take a different number of bytes than the original, so the result is
    // built anew rather than changed in place.
    AppendRune(out, ToLowerRune(d.rune));
    s.remove_prefix(d.size);
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // An invalid byte decodes as U+FFFD, which is no space, so trimming stops there.
    if (!IsSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // Every space character is one to three bytes long.
    size_t size = 0;
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      const DecodedRune d = DecodeRune(s.substr(s.size() - n));
      // The size must equal n so that the character fills the suffix exactly. For a trailing
      // U+3000 (E3 80 80), n = 1 sees a stray 80, n = 2 decodes with size 1, and n = 3 matches and
      // removes all three bytes.
      if (d.size == n && IsSpaceRune(d.rune)) {
        size = n;
        break;
      }
    }
    if (size == 0) break;
    s.remove_suffix(size);
  }
  return s;
}

std::string ToLowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte characters lie outside 'A' to 'Z', so UTF-8 text passes through
    // unharmed.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  // Equal lengths also make it valid to index `b` with positions of `a` below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<int64_t> ParseDecimalInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    // The sign is removed by hand because from_chars takes none for an unsigned type; a second
    // sign, as in "+-5", therefore fails there.
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // Checking `end` rejects trailing characters such as the "x" in "12x", where from_chars alone
  // would report success.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  constexpr uint64_t kMax = std::numeric_limits<int64_t>::max();
  if (negative) {
    // The negative side reaches one further: "-9223372036854775808" has magnitude kMax + 1, and
    // the unsigned negation below yields the lowest int64.
    if (magnitude > kMax + 1) return std::nullopt;
    return static_cast<int64_t>(0 - magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace quorel::base
