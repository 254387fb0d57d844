/*
 * Decides which header names are reserved and which headers are well formed. The two checks are
 * independent: IsReservedHeader forgives case and outer spaces, while ValidateHeader takes the
 * name exactly as given and does not consult the reserved list.
 */
#include "internal/provider/http_headers.h"

#include <array>
#include <string>

#include "internal/base/text.h"

namespace quorel::provider {
namespace {

// Entries must be in lower case, because the name is lower-cased before an exact comparison.
constexpr std::array<std::string_view, 6> kReservedHeaderNames = {
    "authorization", "content-type", "content-length", "host", "x-api-key", "anthropic-version",
};

// The characters of an HTTP token (a header name).
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsReservedHeader(std::string_view name) {
  std::string lower = base::ToLowerAscii(base::TrimSpace(name));
  for (std::string_view reserved : kReservedHeaderNames) {
    if (lower == reserved) return true;
  }
  return false;
}

base::Result<> ValidateHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return base::Fail(base::kInvalidArgument, "header with an empty name");
  // Spaces, colons and line breaks are not token characters, so "X Session" and "X-Session:" are
  // both refused.
  for (char c : name) {
    if (!IsTokenChar(c)) {
      return base::Fail(base::kInvalidArgument, "header name {} is not a valid token",
                        base::Quote(name));
    }
  }
  // The explicit length of 3 keeps the NUL in the set; without it the view would end before that
  // character.
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Fail(base::kInvalidArgument, "header {}: value contains a line break or NUL",
                      base::Quote(name));
  }
  return base::Ok();
}

}  // namespace quorel::provider
