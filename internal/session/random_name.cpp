#include "internal/session/random_name.h"

#include <cstdint>

#include <fmt/format.h>

#include "internal/base/random.h"

namespace quorel::session {
namespace {

// Uniform over the table (rejection sampling keeps the modulo unbiased).
std::string_view Pick(std::span<const std::string_view> table) {
  const uint64_t n = table.size();
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  uint64_t r = 0;
  do {
    r = base::RandomUint64();
  } while (r >= limit);
  return table[r % n];
}

}  // namespace

std::string RandomSessionName() {
  return fmt::format("{} {} {}", Pick(kNameActors), Pick(kNameVerbs), Pick(kNameWhere));
}

}  // namespace quorel::session
