/*
 * Puts the shared prefix and identity on a detail text; the fixed error reuses that path.
 */
#include "internal/relay/relay_error.h"

#include <string>

namespace quorel::relay {

base::Error RelayError(std::string_view text) {
  return base::Error(kRelayError, "relay: " + std::string(text));
}

base::Error ErrNotConnected() { return RelayError("not connected"); }

}  // namespace quorel::relay
