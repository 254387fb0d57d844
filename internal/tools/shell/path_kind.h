#pragma once
// What the sandbox's rules ask of a path on the real file system: what it
// is, where its links lead, whether it lies in a folder. Thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace quorel::tools {

enum class PathKind { kMissing, kFile, kFolder, kLink };

// What `path` is, following a last link when `follow`.
PathKind KindOf(const std::filesystem::path& path, bool follow);

bool Exists(const std::filesystem::path& path);

// The path with every link resolved, as the kernel will see it; the path
// itself when that fails.
std::filesystem::path Real(const std::filesystem::path& path);

// Whether `path` equals `dir` or lies below it (both absolute and clean).
bool Within(const std::filesystem::path& dir, const std::filesystem::path& path);

void AddUnique(std::vector<std::filesystem::path>& list, std::filesystem::path path);

// An environment variable's value as a clean absolute path; empty when unset
// or not absolute.
std::filesystem::path AbsoluteOrEmpty(const char* value);

// `hidden` without the paths that hold the workspace (nothing that holds it
// may vanish from under it) and without those inside another hidden folder
// (hidden with it, and there is no place left in it to hide them again).
std::vector<std::filesystem::path> Outermost(std::vector<std::filesystem::path> hidden,
                                             const std::filesystem::path& workspace);

// Whether the user `uid` of group `gid` (no other group) may reach `path`
// and read it, as the kernel's mode bits tell: every folder on the way
// searchable, a folder itself listable and searchable, a file readable.
// False when any of it is missing.
bool UserReads(const std::filesystem::path& path, uid_t uid, gid_t gid);

}  // namespace quorel::tools
