/*
 * Converts session times to and from RFC 3339 text, flooring fractions so that a time before the
 * epoch moves to the earlier second.
 */
#include "internal/session/store_sql.h"

#include <chrono>

namespace quorel::session::internal {

std::string TimeText(base::WallTime t, base::TimeZone tz) {
  if (t == base::kZeroTime) return base::FormatRfc3339(t, tz);
  return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(t), tz);
}

base::WallTime ParseTime(std::string_view text) {
  auto t = base::ParseRfc3339(text);
  return t ? *t : base::kZeroTime;
}

}  // namespace quorel::session::internal
