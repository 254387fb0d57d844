#pragma once
// How long to wait before retrying a request: exponential backoff, lengthened
// (never shortened) by a server's Retry-After. Pure functions.

#include <optional>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/provider/http_transport.h"

namespace quorel::provider {

// 1 s doubled `attempt` times, at most 30 s: 1, 2, 4, 8, 16, 30, 30, … s.
base::Duration Backoff(int attempt);

// Backoff(attempt), or longer when `response` has a Retry-After header: a whole
// number n ≥ 0 of seconds, or an HTTP date (the time from `now` until it). A
// value that is neither leaves the backoff.
base::Duration RetryDelay(const HttpResponse* response, int attempt, base::WallTime now);

// An HTTP date in any of the three forms HTTP allows, tried in this order:
// "Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
// "Sun Nov  6 08:49:37 1994". nullopt for anything else.
std::optional<base::WallTime> ParseHttpDate(std::string_view s);

}  // namespace quorel::provider
