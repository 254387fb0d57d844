/*
 * Finds a header by a linear scan that compares lengths before letters, so a prefix does not
 * match, and tests an error for its refused-connection payload.
 */
#include "internal/provider/http_transport.h"

#include <strings.h>

namespace quorel::provider {

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return std::nullopt;
}

bool IsConnectRefused(const base::Error& err) { return err.Payload<ConnectRefused>() != nullptr; }

}  // namespace quorel::provider
