#pragma once
// The errors that carry a relay's answer or a client state: their text is
// "relay: " followed by the detail.

#include <string_view>

#include "internal/base/error.h"

namespace quorel::relay {

// Every relay error carries this identity (callers test with Error::Is).
inline constexpr base::ErrorId kRelayError{"relay"};

// "relay: <text>".
base::Error RelayError(std::string_view text);

// A request on a client without connection: "relay: not connected".
base::Error ErrNotConnected();

}  // namespace quorel::relay
