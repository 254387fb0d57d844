#pragma once
// Bounded reading of a service's error reply and its redacted text: what every
// client puts into the error of a non-200 reply.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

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

// The message of a service's error object sent in place of a reply
// ({"type":"error","error":{...}} or {"error":{...}}): error.message, else the
// error value itself as text, with secrets masked; nullopt when `reply` is not
// an object with a non-null "error".
std::optional<std::string> ServiceErrorMessage(const nlohmann::json& reply);
std::optional<std::string> ServiceErrorMessage(const nlohmann::ordered_json& reply);

}  // namespace quorel::provider
