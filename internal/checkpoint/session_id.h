#pragma once
// The folder name of a session's snapshots, made from its id so that no id can
// name a folder outside the store's base folder.

#include <string>
#include <string_view>

namespace quorel::checkpoint {

// The id's last path element ('/' and '\\' both separate; trailing separators
// and a drive prefix such as "C:" are dropped). "default" for an empty id, ".",
// "..", an id made only of separators, and an id holding a NUL byte.
std::string SanitizeSessionId(std::string_view id);

}  // namespace quorel::checkpoint
