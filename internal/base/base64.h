#pragma once
// Standard base64 (RFC 4648 alphabet, with padding) for binary data carried
// as text: attachments, protected settings. Pure functions.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::base {

std::string EncodeBase64(std::string_view bytes);
// EncodeBase64 written onto the end of `out`, with no text in between.
void AppendBase64(std::string& out, std::string_view bytes);
// Strict: only the standard alphabet, a length that is a multiple of 4 and at
// most two "=" at the end; anything else is kInvalidArgument.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace quorel::base
