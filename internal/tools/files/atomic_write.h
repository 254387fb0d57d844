#pragma once
// Atomic replacement of workspace files by the file tools, and the per-path
// lock that serialises read-modify-write cycles on one file. Thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

struct ConfinedPath;

// Mode given to files that the tools create.
inline constexpr mode_t kNewFileMode = 0644;
// Mode given to folders that the tools create.
inline constexpr mode_t kNewFolderMode = 0755;

// Replaces `path` with `data`: a new temporary file ".quorel-<random>.tmp" is
// created exclusively in the target's folder, written, flushed to stable
// storage, closed, given `mode` and renamed over the target; the folder is
// synced afterwards. Missing folders are not created. Errors read
// "create temp: …", "write temp: …", "sync temp: …", "close temp: …",
// "chmod temp: …" or "rename: …"; on any of them the target is untouched and
// no temporary file is left behind.
base::Result<> AtomicWriteFile(const std::filesystem::path& path, std::string_view data,
                               mode_t mode);

// AtomicWriteFile for a confined path: the temporary file is made and renamed
// in the target's folder opened beneath the workspace (no link on the way),
// so the write lands where the path was checked or nowhere. A link as the
// target itself is replaced, not followed. Errors as above, plus a kPathDenied
// refusal when the path changed under us (ConfinedError).
base::Result<> AtomicWriteFile(const ConfinedPath& path, std::string_view data, mode_t mode);

// MakeFolders for the folders above a confined path, each made beneath the
// workspace. Errors carry the system's text, or a kPathDenied refusal.
base::Result<> MakeParentFolders(const ConfinedPath& path);

// ExistingModeOr for a confined path (a link there counts as no file).
mode_t ExistingModeOr(const ConfinedPath& path, mode_t fallback);

// Creates `folder` and every missing ancestor with kNewFolderMode (less the
// umask). Errors carry the system's text.
base::Result<> MakeFolders(const std::filesystem::path& folder);

// The permission bits of the regular file at `path`, or `fallback` when there
// is none (or it cannot be examined). Writers keep a file's mode this way.
mode_t ExistingModeOr(const std::filesystem::path& path, mode_t fallback);

// Holds the process-wide lock of one path (compared as given: callers pass
// resolved paths) from construction to destruction. Writers of one file take
// it around their whole read-change-write cycle, so parallel edits of one file
// apply one after the other and none is lost.
class PathLock {
 public:
  // Waits for the path's lock; fails with the context's error when it ends first.
  static base::Result<PathLock> Acquire(const base::Context& ctx, std::string path);
  // Takes the locks of two paths in a fixed order (one lock when they are equal).
  static base::Result<std::pair<PathLock, PathLock>> AcquirePair(const base::Context& ctx,
                                                                 std::string a, std::string b);

  PathLock(PathLock&& other) noexcept : path_(std::move(other.path_)), held_(other.held_) {
    other.held_ = false;
  }
  PathLock& operator=(PathLock&&) = delete;
  PathLock(const PathLock&) = delete;
  PathLock& operator=(const PathLock&) = delete;
  ~PathLock();

 private:
  PathLock() = default;
  explicit PathLock(std::string path) : path_(std::move(path)), held_(true) {}

  std::string path_;
  bool held_ = false;
};

}  // namespace quorel::tools
