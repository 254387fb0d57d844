#pragma once
// Handlers of get_current_time and convert_time; zones come from the system's
// time-zone database. Thread-safe.

#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

// get_current_time: the local time now, RFC 3339 with whole seconds ("Z" for a
// zero offset). Arguments are ignored, also invalid ones.
base::Result<std::string> GetCurrentTimeTool(const base::Context& ctx, std::string_view args);
// The same with the time taken from `clock`.
std::string CurrentTimeText(base::Clock& clock);

// convert_time {time, to_tz}: `time` as unix seconds or RFC 3339, shown in the
// IANA zone `to_tz` (UTC when empty), RFC 3339 with whole seconds.
base::Result<std::string> ConvertTimeTool(const base::Context& ctx, std::string_view args);

}  // namespace quorel::tools
