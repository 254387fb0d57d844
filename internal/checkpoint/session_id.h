#pragma once
// The folder name of a session's snapshots, made from its id so that no id can
// name a folder outside the store's base folder.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::checkpoint {

// The id's last path element ('/' and '\\' both separate; trailing separators
// and a drive prefix such as "C:" are dropped). "default" for an empty id, ".",
// "..", an id made only of separators, and an id holding a NUL byte.
std::string SanitizeSessionId(std::string_view id);

// Longest session id the store keeps snapshots for: a folder name must stay
// well inside the file system's limit.
inline constexpr size_t kMaxSessionIdBytes = 128;

// kInvalidArgument "session id too long (N bytes, at most 128)" for a longer id.
base::Result<> CheckSessionId(std::string_view id);

}  // namespace quorel::checkpoint
