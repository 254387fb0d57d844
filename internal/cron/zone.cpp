#include "internal/cron/zone.h"

#include <chrono>
#include <cstdlib>
#include <exception>

#include <date/tz.h>

#include "internal/base/text.h"

namespace quorel::cron {
namespace {

const date::time_zone* FindZone(std::string_view name) {
  try {
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The offset of the zone at `t`; zero when the zone database cannot say.
std::chrono::seconds OffsetAt(base::WallTime t, const date::time_zone* zone) {
  try {
    return zone->get_info(std::chrono::floor<std::chrono::seconds>(t)).offset;
  } catch (const std::exception&) {
    return std::chrono::seconds(0);
  }
}

// The zone's clock reading at `t` as "YYYY-MM-DDTHH:MM:SS[.fraction]Z". Worked
// out in whole seconds, so that a time near either end of the range does not
// leave it when the offset is added.
std::string ReadingText(base::WallTime t, std::chrono::seconds offset) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  // "1970-01-01T00:00:00[.fraction]Z": the fraction as the full form writes it.
  const std::string fraction =
      base::FormatRfc3339(base::WallTime(t - whole), base::TimeZone::kUtc).substr(19);
  const date::sys_seconds reading(whole.time_since_epoch() + offset);
  return date::format("%Y-%m-%dT%H:%M:%S", reading) + fraction;
}

}  // namespace

const date::time_zone* UtcZone() {
  static const date::time_zone* const utc = FindZone("UTC");
  return utc;
}

const date::time_zone* ZoneFromTzValue(std::optional<std::string_view> tz) {
  if (!tz.has_value()) {
    try {
      return date::current_zone();
    } catch (const std::exception&) {
      return UtcZone();
    }
  }
  std::string_view name = *tz;
  if (name.starts_with(':')) name.remove_prefix(1);
  for (std::string_view folder : {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/"}) {
    if (name.starts_with(folder)) name.remove_prefix(folder.size());
  }
  if (name.empty()) return UtcZone();
  const date::time_zone* zone = FindZone(name);
  return zone != nullptr ? zone : UtcZone();
}

const date::time_zone* LocalZone() {
  const char* tz = std::getenv("TZ");
  return ZoneFromTzValue(tz == nullptr ? std::nullopt : std::optional<std::string_view>(tz));
}

std::string FormatZonedRfc3339(base::WallTime t, const date::time_zone* zone) {
  if (t == base::kZeroTime) return base::FormatRfc3339(t, base::TimeZone::kUtc);
  const std::chrono::seconds offset = OffsetAt(t, zone);
  // The clock reading in the zone, printed as if it were UTC, then the
  // zone's offset in place of the "Z".
  std::string text = ReadingText(t, offset);
  if (offset.count() == 0) return text;
  text.pop_back();
  const int64_t minutes = (offset.count() < 0 ? -offset.count() : offset.count()) / 60;
  text += fmt::format("{}{:02}:{:02}", offset.count() < 0 ? '-' : '+', minutes / 60, minutes % 60);
  return text;
}

std::string FormatZonedMinute(base::WallTime t, const date::time_zone* zone) {
  if (t == base::kZeroTime) return "0001-01-01 00:00";
  const std::string text = ReadingText(t, OffsetAt(t, zone));
  // "YYYY-MM-DDTHH:MM..." -> "YYYY-MM-DD HH:MM"
  return text.substr(0, 10) + " " + text.substr(11, 5);
}

}  // namespace quorel::cron
