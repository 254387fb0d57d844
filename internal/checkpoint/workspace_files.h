#pragma once
// Removal of a file below the workspace without ever following a symbolic
// link, so that nothing outside the workspace can be removed through a
// folder that is (or became) a link.

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::checkpoint {

enum class RemoveOutcome {
  kRemoved,
  kAlreadyGone,
  // A folder on the way is a symbolic link; nothing was removed.
  kBehindSymlink,
};

struct Removal {
  RemoveOutcome outcome = RemoveOutcome::kRemoved;
  // For kBehindSymlink: the folder (relative, '/'-separated) that is a link.
  std::string link;
};

// Removes `relative` (a '/'-separated path as git lists it; a trailing '/'
// names a folder, removed only when empty) below `root`. Every folder on the
// way is opened without following links; the last element itself is removed
// even when it is a link (the link, not its target). Errors: kInvalidArgument
// for an absolute path or one with empty, "." or ".." elements; otherwise the
// system's reason ("directory not empty", "permission denied").
base::Result<Removal> RemoveBelow(const std::filesystem::path& root, std::string_view relative);

}  // namespace quorel::checkpoint
