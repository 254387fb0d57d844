#pragma once
// Keeping a damaged state file out of the way: before a store starts afresh
// over a file it could not read or parse, the old file is renamed beside
// itself so nothing the user had is lost. Safe to call from any thread.

#include <filesystem>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/result.h"

namespace quorel::base {

// Renames `path` to "<name>.corrupt-<UTC time as 20060102T150405Z>" in the
// same folder (with "-2", "-3", ... appended when that name is taken) and
// returns the new path. Fails with "set aside <path>: <reason>" and leaves
// the file where it was when the rename is impossible.
Result<std::filesystem::path> SetAsideCorrupt(const std::filesystem::path& path, WallTime now);

// The same with another tag in place of "corrupt" ("<name>.<tag>-<UTC time>").
Result<std::filesystem::path> SetAside(const std::filesystem::path& path, std::string_view tag,
                                       WallTime now);

}  // namespace quorel::base
