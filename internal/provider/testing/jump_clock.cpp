/*
 * Turns a sleep into an immediate advance of the fake time; the duration is recorded first, so a
 * sleep refused by an ended context is listed too.
 */
#include "internal/provider/testing/jump_clock.h"

namespace quorel::provider::testing {

base::Result<> JumpClock::Sleep(const base::Context& ctx, base::Duration d) {
  {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
  }
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  fake_.Advance(d);
  return base::Ok();
}

std::vector<base::Duration> JumpClock::Sleeps() const {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace quorel::provider::testing
