#pragma once
// Bounded reading of a service's error reply and its redacted text: what every
// client puts into the error of a non-200 reply.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/provider/http_transport.h"

namespace quorel::provider {

// The most of an error body that is kept (8 MiB).
inline constexpr size_t kErrBodyEmergencyLimit = 8 * 1024 * 1024;

// Reads `body` up to one byte past the limit; a read error (or the end of ctx) ends
// the reading and keeps what arrived. A body past the limit is cut to the limit and
// followed by a note naming it. Does not close `body`.
std::string ReadErrBody(const base::Context& ctx, ResponseBody& body);

// The bytes as text with every secret masked.
std::string ErrBodyText(std::string_view bytes);

}  // namespace quorel::provider
