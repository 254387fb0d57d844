#pragma once
// HTTPError: how every service operation fails — an HTTP status code and a
// message, carried as the payload of a base::Error whose text is the message
// alone (the desktop shell passes that text to the front end).

#include <string>

#include "internal/base/error.h"

namespace quorel::app {

// The payload of a service error.
struct HttpStatus {
  int code = 0;
};

base::Error HTTPError(int code, std::string message);
// The status of a service error; 0 for an error that carries none.
int HttpCode(const base::Error& error);

}  // namespace quorel::app
