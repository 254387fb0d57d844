#pragma once
// RateLimitedClient: sends requests through an HttpTransport with pacing (a
// TokenBucket) and retries of transport failures, 429 and 5xx replies, waiting
// the backoff or the server's Retry-After between attempts. A refused
// connection or unreachable host is not retried. Thread-safe: many
// threads may call Do at once and share the bucket.

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/provider/http_transport.h"
#include "internal/provider/token_bucket.h"

namespace quorel::provider {

// The pacing every provider instance gives its own client.
inline constexpr double kProviderRate = 5;  // requests per second
inline constexpr double kProviderBurst = 10;
inline constexpr int kProviderRetries = 3;  // extra attempts after the first

class RateLimitedClient {
 public:
  // `inner` and `clock` are borrowed and must outlive the client.
  RateLimitedClient(HttpTransport& inner, double rate, double burst, int retries,
                    base::Clock& clock = base::SystemClock::Get());
  RateLimitedClient(const RateLimitedClient&) = delete;
  RateLimitedClient& operator=(const RateLimitedClient&) = delete;

  // Sends `request` (every attempt sends its whole body). Returns the response of
  // the first attempt whose status is not retried (1xx..4xx except 429); the
  // caller owns its body and closes it. A transport error marked ConnectRefused
  // is returned at once. Otherwise, after `retries` extra attempts,
  // the last transport error or HttpError with the last retried status. The
  // context's end during a bucket or retry wait ends the call with its error;
  // during an exchange it surfaces as that attempt's transport error.
  base::Result<HttpResponse> Do(const base::Context& ctx, const HttpRequest& request);

  TokenBucket& bucket() { return bucket_; }

 private:
  HttpTransport& inner_;
  base::Clock& clock_;
  TokenBucket bucket_;
  const int retries_;
};

}  // namespace quorel::provider
