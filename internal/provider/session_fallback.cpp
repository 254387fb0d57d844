/*
 * Builds one session id per process from 16 random bytes, or from the clock if the random source
 * fails.
 */
#include "internal/provider/session_fallback.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>

namespace quorel::provider {
namespace {

std::string MakeSessionFallback() {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // `getrandom` may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `got`.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto now = std::chrono::system_clock::now().time_since_epoch();
      return fmt::format("quorel-{}",
                         std::chrono::duration_cast<std::chrono::nanoseconds>(now).count());
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  hex.reserve(2 * sizeof bytes);
  for (uint8_t b : bytes) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  return hex;
}

}  // namespace

std::string NewSessionFallback() {
  // Initialising a function-local static is thread-safe, so concurrent first callers share one id.
  static const std::string id = MakeSessionFallback();
  return id;
}

}  // namespace quorel::provider
