#pragma once
// Local time for the scheduler: which time zone counts as local, and the two
// text forms of a time in a zone (RFC 3339 for files, minutes for people).

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/clock.h"

namespace date {
class time_zone;
}

namespace quorel::cron {

// The zone named by a TZ value the way the C library reads it: unset gives the
// system's zone (/etc/localtime), empty gives UTC, a name (with or without a
// leading ':' or the zoneinfo folder) gives that zone, and anything the zone
// database does not know gives UTC. Never null.
const date::time_zone* ZoneFromTzValue(std::optional<std::string_view> tz);

// The process's local zone: ZoneFromTzValue of the TZ environment variable.
const date::time_zone* LocalZone();

// UTC from the zone database.
const date::time_zone* UtcZone();

// "2026-03-29T03:00:00.5+02:00": RFC 3339 with up to nine fractional digits
// (none for whole seconds) and the zone's offset at that instant, "Z" for a
// zero offset. The zero time prints "0001-01-01T00:00:00Z".
std::string FormatZonedRfc3339(base::WallTime t, const date::time_zone* zone);

// "2026-03-29 03:00": date and time to the minute on the zone's clock.
std::string FormatZonedMinute(base::WallTime t, const date::time_zone* zone);

}  // namespace quorel::cron
