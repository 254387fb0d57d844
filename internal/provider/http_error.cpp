/*
 * Carries an HTTP status as an error payload and decides from it whether another attempt makes
 * sense.
 */
#include "internal/provider/http_error.h"

namespace quorel::provider {

base::Error HttpError(int status) { return base::Error(kHttpError).SetPayload(HttpStatus{status}); }

std::optional<int> HttpErrorStatus(const base::Error& err) {
  if (const HttpStatus* status = err.Payload<HttpStatus>()) return status->code;
  return std::nullopt;
}

bool IsRetryable(const base::Error& err) {
  std::optional<int> status = HttpErrorStatus(err);
  // A status of 0 is still a status, so it goes on to the comparison and is not retryable.
  if (!status) return true;
  return *status == 429 || *status >= 500;
}

}  // namespace quorel::provider
