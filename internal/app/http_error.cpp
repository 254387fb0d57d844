/*
 * Builds a base::Error from the message, attaches the status as its payload, and looks that
 * payload up again.
 */
#include "internal/app/http_error.h"

#include <utility>

namespace quorel::app {

base::Error HTTPError(int code, std::string message) {
  base::Error e(std::move(message));
  e.SetPayload(HttpStatus{code});
  return e;
}

int HttpCode(const base::Error& error) {
  const HttpStatus* s = error.Payload<HttpStatus>();
  return s != nullptr ? s->code : 0;
}

}  // namespace quorel::app
