#include "internal/provider/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quorel::provider {

TokenBucket::TokenBucket(double rate, double burst, base::Clock& clock)
    : clock_(clock), rate_(rate), burst_(burst), tokens_(burst), last_fill_(clock.Steady()) {}

base::Result<> TokenBucket::Wait(const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return ctx.Err();
    base::Duration need;
    {
      std::lock_guard lock(mu_);
      base::SteadyTime now = clock_.Steady();
      double elapsed = std::chrono::duration<double>(now - last_fill_).count();
      if (elapsed > 0) tokens_ = std::min(burst_, tokens_ + elapsed * rate_);
      last_fill_ = std::max(last_fill_, now);
      if (tokens_ >= 1) {
        tokens_ -= 1;
        return base::Ok();
      }
      if (!(rate_ > 0)) {
        // Nothing refills the bucket: only the context ends the wait.
        need = std::chrono::hours(24);
      } else {
        // Rounded up, so the wait never ends a hair short of the token.
        double nanos = std::ceil((1 - tokens_) / rate_ * 1e9);
        need = std::chrono::duration_cast<base::Duration>(
            std::chrono::nanoseconds(static_cast<int64_t>(std::min(nanos, 1e18))));
      }
    }
    QUOREL_RETURN_IF_ERROR(clock_.Sleep(ctx, need));
  }
}

}  // namespace quorel::provider
