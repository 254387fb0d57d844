/*
 * Checks which zone a TZ value picks and how one instant prints on that zone's clock. The expected
 * texts sit around Berlin's two clock changes in 2026, on a zone behind UTC by a half-hour offset,
 * and near the top of the time range.
 */
#include "internal/cron/zone.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"

namespace quorel::cron {
namespace {

base::WallTime At(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339).value(); }

TEST(ZoneTest, TzValuesNameTheirZone) {
  struct Case {
    std::optional<std::string_view> tz;
    std::string_view want;
  };
  const Case kCases[] = {
      {"Europe/Berlin", "Europe/Berlin"},
      {":Europe/Berlin", "Europe/Berlin"},
      {"/usr/share/zoneinfo/Asia/Tokyo", "Asia/Tokyo"},
      {"", "UTC"},
      {"No/Such_Zone", "UTC"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.tz.value_or("(unset)")));
    const date::time_zone* zone = ZoneFromTzValue(c.tz);
    ASSERT_NE(zone, nullptr);
    EXPECT_EQ(zone->name(), c.want);
  }
  // The unset case depends on the machine running the test, so only non-null can be asserted.
  EXPECT_NE(ZoneFromTzValue(std::nullopt), nullptr);
}

TEST(ZoneTest, FormatsOnTheZonesClockWithItsOffset) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  EXPECT_EQ(FormatZonedRfc3339(At("2026-03-29T00:59:59.5Z"), berlin),
            "2026-03-29T01:59:59.5+01:00");
  // Half a second after the case above, Berlin's clock jumps from 02:00 to 03:00 and the offset
  // from +01:00 to +02:00.
  EXPECT_EQ(FormatZonedRfc3339(At("2026-03-29T01:00:00Z"), berlin), "2026-03-29T03:00:00+02:00");
  EXPECT_EQ(FormatZonedRfc3339(At("2026-03-29T01:00:00Z"), UtcZone()), "2026-03-29T01:00:00Z");
  EXPECT_EQ(FormatZonedRfc3339(At("2026-01-01T00:00:00Z"), date::locate_zone("America/St_Johns")),
            "2025-12-31T20:30:00-03:30");
  EXPECT_EQ(FormatZonedRfc3339(base::kZeroTime, berlin), "0001-01-01T00:00:00Z");

  // Seconds are cut, not rounded. This instant and the next are an hour apart but read the same,
  // because the clock goes back between them.
  EXPECT_EQ(FormatZonedMinute(At("2026-10-25T00:30:59Z"), berlin), "2026-10-25 02:30");
  EXPECT_EQ(FormatZonedMinute(At("2026-10-25T01:30:00Z"), berlin), "2026-10-25 02:30");
  EXPECT_EQ(FormatZonedMinute(base::kZeroTime, berlin), "0001-01-01 00:00");
}

TEST(ZoneTest, TimesAtTheEndOfTheRangeKeepTheirInstant) {
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  // A 64-bit count of nanoseconds since 1970 ends at 23:47:16 UTC on this day, so Berlin's clock
  // reading already lies beyond it.
  const base::WallTime last = At("2262-04-11T23:00:00Z");
  const std::string text = FormatZonedRfc3339(last, berlin);
  base::Result<base::WallTime> back = base::ParseRfc3339(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(*back, last) << text;
}

}  // namespace
}  // namespace quorel::cron
