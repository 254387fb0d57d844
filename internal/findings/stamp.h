#pragma once
// Stamp: a point in time with the zone offset it was written in, as the
// finding registry stores it ("2026-08-01T10:00:00.5+03:00"). Reading is
// tolerant and never fails: anything that is not one of the accepted forms is
// an unset stamp.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace quorel::findings {

struct Stamp {
  int64_t sec = 0;     // seconds since the Unix epoch
  int32_t nsec = 0;    // 0 … 999'999'999
  int32_t offset = 0;  // the zone's offset east of UTC, in seconds
  bool set = false;

  // `t` in the local zone.
  static Stamp Local(base::WallTime t);
  // Reads the text of a stamp (the content of a JSON string, or a bare
  // token): RFC 3339 with or without fraction and zone, "date time" with one
  // blank, or a date alone; forms without a zone are local time.
  static Stamp Parse(std::string_view text);

  // RFC 3339 with the fraction's trailing zeros dropped;
  // "0001-01-01T00:00:00Z" when unset.
  std::string Format() const;
  // RFC 3339 to the second.
  std::string FormatSeconds() const;

  // Comparisons of the instant (the zone does not matter); an unset stamp
  // lies before every set one.
  bool After(const Stamp& other) const;
  bool SameInstant(const Stamp& other) const;
};

}  // namespace quorel::findings
