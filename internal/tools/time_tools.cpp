/*
 * Turns instants into RFC 3339 text: the clock's present moment in the process's local zone, or a
 * time given by the caller in a named zone. A conversion decodes its JSON arguments, reduces the
 * time to whole seconds since the Unix epoch, checks the range, and then looks up the zone and
 * formats. Exceptions from those last two steps become error results.
 */
#include "internal/tools/time_tools.h"

#include <charconv>
#include <chrono>
#include <exception>

#include <date/tz.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::tools {
namespace {

using Seconds = std::chrono::sys_seconds;

// "2006-01-02T15:04:05+03:00", or "Z" in place of a zero offset.
std::string FormatZoned(const date::time_zone* zone, Seconds t) {
  date::zoned_seconds zoned(zone, t);
  std::string text = date::format("%FT%T%Ez", zoned);
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

// A base-10 signed 64-bit integer, like strconv.ParseInt (a leading '+' allowed).
std::optional<int64_t> ParseUnixSeconds(std::string_view text) {
  std::string_view digits = text;
  // from_chars takes a leading minus but no plus, so the plus is dropped first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The number must fill the whole text: "1.5" stops at the dot and gives nullopt, as does a value
  // beyond 64 bits.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string CurrentTimeText(base::Clock& clock) {
  // The process's own local zone, as every other local time of the system.
  return base::FormatRfc3339(std::chrono::floor<std::chrono::seconds>(clock.Now()),
                             base::TimeZone::kLocal);
}

base::Result<std::string> GetCurrentTimeTool(const base::Context&, std::string_view) {
  return CurrentTimeText(base::SystemClock::Get());
}

base::Result<std::string> ConvertTimeTool(const base::Context&, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string time_arg;
  std::string zone_name;
  QUOREL_RETURN_IF_ERROR(decoder.Get("time", time_arg));
  QUOREL_RETURN_IF_ERROR(decoder.Get("to_tz", zone_name));
  if (zone_name.empty()) zone_name = "UTC";

  Seconds instant;
  // Unix seconds are tried first; an RFC 3339 text stops being a number at its first '-' after the
  // year and falls through to the next branch.
  if (std::optional<int64_t> unix_seconds = ParseUnixSeconds(time_arg)) {
    instant = Seconds(std::chrono::seconds(*unix_seconds));
  } else if (base::Result<base::WallTime> parsed = base::ParseRfc3339(time_arg)) {
    // floor goes towards the past also before 1970: half a second before the epoch becomes -1, not
    // 0.
    instant = std::chrono::floor<std::chrono::seconds>(*parsed);
  } else {
    return base::Fail("unparseable time {} (want RFC3339 or unix seconds)", base::Quote(time_arg));
  }

  // RFC 3339 has four-digit years; the zone rules have no use for others.
  constexpr int64_t kFirstSecond = -62135596800;  // 0001-01-01T00:00:00Z
  constexpr int64_t kLastSecond = 253402300799;   // 9999-12-31T23:59:59Z
  if (instant.time_since_epoch().count() < kFirstSecond ||
      instant.time_since_epoch().count() > kLastSecond) {
    return base::Fail("time {} is out of range (years 0001 to 9999)", base::Quote(time_arg));
  }

  // Stays null until locate_zone returns, which lets the handler tell a bad zone name from a
  // failure in formatting.
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(zone_name);
    return FormatZoned(zone, instant);
  } catch (const std::exception& e) {
    if (zone == nullptr) return base::Fail("bad to_tz {}: {}", base::Quote(zone_name), e.what());
    return base::Fail("convert time: {}", e.what());
  }
}

}  // namespace quorel::tools
