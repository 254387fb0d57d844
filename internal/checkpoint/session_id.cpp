/*
 * Cuts a session id down to a single folder name, its last path element, and separately checks the
 * length of an id as given.
 */
#include "internal/checkpoint/session_id.h"

namespace quorel::checkpoint {
namespace {

constexpr std::string_view kDefault = "default";

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

bool IsAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

std::string SanitizeSessionId(std::string_view id) {
  if (id.find('\0') != std::string_view::npos) return std::string(kDefault);
  // The drive goes first, then trailing separators, then all but the last element: "C:\work\s1\"
  // gives "s1", while "C:\" ends up empty and becomes the default name.
  if (id.size() >= 2 && IsAsciiLetter(id[0]) && id[1] == ':') id.remove_prefix(2);
  while (!id.empty() && IsSeparator(id.back())) id.remove_suffix(1);
  size_t cut = id.find_last_of("/\\");
  if (cut != std::string_view::npos) id.remove_prefix(cut + 1);
  if (id.empty() || id == "." || id == "..") return std::string(kDefault);
  return std::string(id);
}

base::Result<> CheckSessionId(std::string_view id) {
  if (id.size() <= kMaxSessionIdBytes) return base::Ok();
  return base::Fail(base::kInvalidArgument, "session id too long ({} bytes, at most {})", id.size(),
                    kMaxSessionIdBytes);
}

}  // namespace quorel::checkpoint
