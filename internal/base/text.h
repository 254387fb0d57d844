#pragma once
// Text helpers shared by every module: quoting like "%q", durations like "1m30s",
// RFC 3339 times, UTF-8 checks and cuts, and a few ASCII helpers. All pure functions.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace quorel::base {

// ---- UTF-8 ----

// The replacement character U+FFFD, given for bytes that are not valid UTF-8.
inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes used: 1..4, or 0 for empty input
};

// Decodes the first character of `s`. A byte that does not start a valid
// sequence (stray continuation, truncated or overlong sequence, surrogate,
// value above U+10FFFF) decodes as {kRuneError, 1}; empty input as {kRuneError, 0}.
inline DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const char32_t c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  constexpr DecodedRune kBad{kRuneError, 1};
  const size_t n = s.size();
  // The second byte's range depends on the first (no overlongs, surrogates or
  // values past U+10FFFF); later bytes are plain continuation bytes.
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (c0 < 0xC2) return kBad;
  if (c0 < 0xE0) {
    if (n < 2 || !cont(p[1])) return kBad;
    return {((c0 & 0x1F) << 6) | (p[1] & 0x3F), 2};
  }
  if (c0 < 0xF0) {
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (n < 3 || p[1] < lo || p[1] > hi || !cont(p[2])) return kBad;
    return {((c0 & 0x0F) << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3F), 3};
  }
  if (c0 < 0xF5) {
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 4 || p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return kBad;
    return {((c0 & 0x07) << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) |
                (p[3] & 0x3F),
            4};
  }
  return kBad;
}
// Appends the UTF-8 encoding of `r` (surrogates and values above U+10FFFF as U+FFFD).
void AppendRune(std::string& out, char32_t r);

bool ValidUtf8(std::string_view s);
// A copy with each invalid byte replaced by U+FFFD (so a truncated
// three-byte character becomes two replacement characters).
std::string ToValidUtf8(std::string_view s);
// Number of characters; each invalid byte counts as one.
size_t CountRunes(std::string_view s);
// The longest prefix of at most `max_bytes` bytes that does not split a valid
// character. Points into `s`.
std::string_view CutUtf8(std::string_view s, size_t max_bytes);
// The first `max_runes` characters (invalid bytes count as one each).
std::string TruncateRunes(std::string_view s, size_t max_runes);

// Whether `r` is printable: a letter, mark, number, punctuation or symbol
// (Unicode 15.0 categories L, M, N, P, S), or the ASCII space.
bool IsPrint(char32_t r);

// Whether `r` is white space: ASCII \t \n \v \f \r and space, U+0085, U+00A0 and
// the Unicode space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F,
// U+205F, U+3000).
bool IsSpaceRune(char32_t r);
// Whether `r` is a letter or a digit of any script (U+FFFD is neither).
bool IsLetterOrDigitRune(char32_t r);
// The lower-case form of `r` (the C library's UTF-8 case mapping, whatever the
// process's locale is); characters without one are returned as they are.
char32_t ToLowerRune(char32_t r);
// `s` with every character in lower case (as ToLowerRune); each invalid byte
// becomes U+FFFD.
std::string ToLowerText(std::string_view s);

// ---- Quoting ----

// `s` in double quotes with backslash escapes, exactly like Go's %q
// (strconv.Quote): \a \b \f \n \r \t \v \\ \", other control and non-printable
// characters as \xNN, \uNNNN or \UNNNNNNNN, invalid bytes as \xNN; printable
// characters of any script as they are.
std::string Quote(std::string_view s);

// ---- Durations ----

// "0s", "1ns", "1.5µs", "250ms", "8s", "1m30s", "5m0s", "2h3m4.005s", "-1.5s":
// largest unit first, no spaces, fraction without trailing zeros.
std::string FormatDuration(Duration d);
// Any other std::chrono duration, converted to nanoseconds first.
template <class Rep, class Period>
std::string FormatDuration(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<Duration>(d));
}

// A possibly signed sequence of decimal numbers, each with an optional
// fraction and a unit: "300ms", "-1.5h", "2h45m". Units: "ns", "us" (or "µs"),
// "ms", "s", "m", "h". Errors read like `time: invalid duration "x"`.
Result<Duration> ParseDuration(std::string_view s);

// ---- RFC 3339 times ----

// The zero time, "never set": printed and parsed as "0001-01-01T00:00:00Z".
// (The wall clock cannot hold year 1, so the earliest representable value
// stands for it.)
inline constexpr WallTime kZeroTime = WallTime::min();

enum class TimeZone {
  kLocal,  // the process's zone (TZ) with its offset at that instant
  kUtc,
};

// "2026-03-29T03:00:00.5+02:00" / "2026-03-29T01:00:00.5Z": up to nine
// fractional digits without trailing zeros, none for whole seconds; "Z" for a
// zero offset. kZeroTime always prints "0001-01-01T00:00:00Z".
std::string FormatRfc3339(WallTime t, TimeZone tz);
// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+hh:mm|-hh:mm)"; digits past the
// ninth fractional one are dropped. The zero time gives kZeroTime; a time the
// wall clock cannot hold (before 1677 or after 2262) is an error.
Result<WallTime> ParseRfc3339(std::string_view s);

// ---- ASCII and spacing ----

// `s` without leading and trailing white space (as IsSpaceRune).
std::string_view TrimSpace(std::string_view s);
std::string ToLowerAscii(std::string_view s);
// Equal when ASCII letters are compared without regard to case.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// A decimal integer with an optional sign and nothing else, within int64;
// nullopt for anything else (empty, spaces, out of range).
std::optional<int64_t> ParseDecimalInt64(std::string_view text);

}  // namespace quorel::base
