#pragma once
// FolderSnapshot: what a folder holds, to show that an operation changed
// nothing in it.

#include <filesystem>
#include <map>
#include <string>

namespace quorel::base::testing {

// Every entry below `folder` (links not followed), keyed by its relative path,
// with its modification time, size and mode, and a file's content.
std::map<std::string, std::string> FolderSnapshot(const std::filesystem::path& folder);

}  // namespace quorel::base::testing
