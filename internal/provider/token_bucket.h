#pragma once
// TokenBucket: paces requests. It holds up to `burst` tokens, refills at `rate`
// tokens per second and starts full; each request takes one. Thread-safe; the
// lock is never held while waiting.

#include <mutex>

#include "internal/base/clock.h"
#include "internal/base/context.h"

namespace quorel::provider {

class TokenBucket {
 public:
  // `rate` > 0 tokens per second, `burst` ≥ 1. Time comes from `clock`, which
  // must outlive the bucket.
  TokenBucket(double rate, double burst, base::Clock& clock = base::SystemClock::Get());
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Returns once one token was taken; the context's error when it ends first.
  base::Result<> Wait(const base::Context& ctx);

 private:
  base::Clock& clock_;
  const double rate_;
  const double burst_;
  std::mutex mu_;
  double tokens_;               // guarded by mu_
  base::SteadyTime last_fill_;  // guarded by mu_
};

}  // namespace quorel::provider
