#pragma once
// The session id the clients send when a caller gives none: made once per
// process, the same for every client. Thread-safe.

#include <string>

namespace quorel::provider {

// 32 lower-case hexadecimal characters from the system's secure random source
// (or "quorel-<nanoseconds since the epoch>" should that source fail), made on
// the first call; every later call returns the same text.
std::string NewSessionFallback();

}  // namespace quorel::provider
