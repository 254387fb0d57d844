#pragma once
// The error of a request that kept failing with a retried HTTP status, and the
// retry test used by the fallback chain and the engine fallback.

#include <optional>

#include "internal/base/error.h"

namespace quorel::provider {

// Identity of HttpError; its text is the text of every such error.
inline constexpr base::ErrorId kHttpError{"request failed after retries"};

// The payload an HttpError carries: an HTTP status, 0 when no attempt was made.
struct HttpStatus {
  int code = 0;
};

// "request failed after retries", identity kHttpError, payload HttpStatus{status}.
// Clients keep it as the cause of the error of every non-200 reply.
base::Error HttpError(int status);

// The status of the first HttpStatus payload anywhere in the chain of `err`.
std::optional<int> HttpErrorStatus(const base::Error& err);

// True when no HTTP status is anywhere in the chain (network failures, timeouts,
// context errors, anything else); otherwise true exactly for 429 and 500 and above.
bool IsRetryable(const base::Error& err);

}  // namespace quorel::provider
