#include "internal/provider/testing/jump_clock.h"

#include <chrono>

namespace quorel::provider::testing {

base::WallTime JumpClock::Now() {
  std::lock_guard lock(mu_);
  return std::chrono::time_point_cast<base::WallTime::duration>(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_));
}

base::SteadyTime JumpClock::Steady() {
  std::lock_guard lock(mu_);
  return std::chrono::steady_clock::now() + offset_;
}

base::Result<> JumpClock::Sleep(const base::Context& ctx, base::Duration d) {
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  std::lock_guard lock(mu_);
  offset_ += d;
  return base::Ok();
}

}  // namespace quorel::provider::testing
