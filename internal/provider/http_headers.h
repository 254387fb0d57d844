#pragma once
// Rules for request headers: which names a user-configured extra header may not
// set, and which names and values may be sent at all. Pure functions.

#include <string_view>

#include "internal/base/result.h"

namespace quorel::provider {

// True when `name`, trimmed of surrounding white space and lower-cased, is one the
// clients set themselves: "authorization", "content-type", "content-length",
// "host", "x-api-key", "anthropic-version".
bool IsReservedHeader(std::string_view name);

// Ok when the header can be sent as given: the name is a non-empty HTTP token and
// the value holds no CR, LF or NUL (which would let it inject further headers).
// Otherwise kInvalidArgument; the message names the header but never quotes the
// value, which may be a secret.
base::Result<> ValidateHeader(std::string_view name, std::string_view value);

}  // namespace quorel::provider
