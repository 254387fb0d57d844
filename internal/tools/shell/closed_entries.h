#pragma once
// The entries of the folders a read-only command sees that others may not
// read: a program run as root reads them by owning them, so they are hidden
// from it. Walked once per folder and kept while inotify sees no change.
// Thread-safe.

#include <filesystem>
#include <string>
#include <vector>

namespace quorel::tools {

// The closed entries below each of `roots`, kept from the last walk of that
// folder while inotify saw no change in it (a mode, owner or entry changed,
// also by a later chmod): a change in /sys has /sys walked again, not /usr.
// Where the kernel cannot watch every folder of one, that one is walked anew
// each time. The `skip` folders (the workspace, the empty ones) are not
// looked into; where `workspace` lies below a folder others may not enter,
// all else in that folder is hidden. A folder with more closed entries than
// open ones, or too large or deep to walk, counts as closed whole.
std::vector<std::filesystem::path> CachedClosedEntries(
    const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& skip,
    const std::filesystem::path& workspace);

}  // namespace quorel::tools
