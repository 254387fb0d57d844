#pragma once
// Whole-file reads, atomic replacement of state and configuration files, and
// appends to JSON-Lines files. Every function is safe to call from any thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/beneath.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace quorel::base {

// A file named by a path relative to a folder it must not leave: every access
// opens it beneath the folder (see beneath.h), so a link or a folder swapped
// for a link on the way fails with kLeadsOutside instead of reaching another
// place. State files of the workspace's ".quorel" folder are opened this way.
struct FileBeneath {
  std::filesystem::path root;      // the folder
  std::filesystem::path relative;  // the file, relative to it
  // Links on the way that stay beneath the root are followed by default.
  BeneathLinks links = BeneathLinks::kWithin;
  // root / relative, for messages.
  std::filesystem::path Path() const { return root / relative; }
};

// `relative` beneath one of the program's own folders (the workspace's
// ".quorel", a per-user folder), with no link followed below `root`: a link
// planted there (by a cloned repository, an unpacked archive, an earlier model
// command) fails with kLeadsOutside instead of being opened, truncated,
// listed or deleted through. `root` itself is opened as named. A hard link is
// a link too: a file there with more than one name is never appended to,
// written or truncated in place (OpenFile, AppendLine refuse it with
// kLeadsOutside); WriteFileAtomic replaces it with a file of its own, and
// RemoveFile takes away only its name there.
inline FileBeneath StateEntry(std::filesystem::path root, std::filesystem::path relative) {
  return FileBeneath{std::move(root), std::move(relative), BeneathLinks::kNoLinks};
}

// The entry `path` (a path the program built, such as "<state>/errors") as a
// StateEntry: beneath the nearest ".quorel" folder on its way when it has one,
// else beneath its parent. That folder is opened as named; the entry and
// everything on the way to it below that folder without following links.
FileBeneath InStateFolder(const std::filesystem::path& path);
// An entry of such a folder (or of any StateEntry folder).
inline FileBeneath StateChild(const FileBeneath& folder, const std::filesystem::path& name) {
  return FileBeneath{folder.root, folder.relative / name, folder.links};
}

// `relative` (a path below `workspace`) beneath the workspace. Inside the
// workspace's state folder ".quorel" no link is followed (kBelowFirstNone):
// the state folder itself may be a link that stays inside the workspace (the
// user's own arrangement), nothing below it. Elsewhere links within the
// workspace are followed.
FileBeneath WorkspaceEntry(const std::filesystem::path& workspace,
                           const std::filesystem::path& relative);

// A file (or other input) is larger than the caller allows.
inline constexpr ErrorId kTooLarge{"too large"};

// Replaces the file at `path` with `data` so that readers and crashes see
// either the old or the new content, never a mix: the data goes to a temporary
// ".<name>.tmp-<random>" in the same folder, is synced, takes the old file's
// mode (`mode_if_new`, less the umask, when there is no old file), is renamed
// over the target, and the folder is synced.
//
// When `path` is a symbolic link (or a chain of them), the file it finally
// points to is replaced and the link itself stays as it is.
//
// Errors read "write <path>: <reason>" (kNotFound when the folder is missing,
// kPermissionDenied when it may not be written). On any failure up to the
// rename the old file is untouched and no temporary file is left behind; a
// failure to sync the folder after the rename means the new content is in
// place but may not survive a power loss.
Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                         mode_t mode_if_new = 0644);
// The same beneath a folder. A link as the file itself is replaced, not
// followed; errors also kLeadsOutside ("write <path>: <relative> leads outside
// <root> …").
Result<> WriteFileAtomic(const FileBeneath& file, std::string_view data, mode_t mode_if_new = 0644);

// The whole content of the file at `path`. Errors: kNotFound when it does not
// exist, kTooLarge when it holds more than `max_bytes` bytes, otherwise
// "read <path>: <reason>". Pipes are refused rather than waited on.
Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes);
// The same beneath a folder; errors also kLeadsOutside.
Result<std::string> ReadFile(const FileBeneath& file, size_t max_bytes);

// Appends `line` and a newline to the file at `path` with one write, creating
// the file with `mode_if_new` (less the umask). When the file does not end
// with a newline (a torn last line from a crash), a newline is written first so
// the new record stays whole. `line` must not contain a newline
// (kInvalidArgument). Not synced: callers that need durability sync themselves.
Result<> AppendLine(const std::filesystem::path& path, std::string_view line,
                    mode_t mode_if_new = 0644);
// The same beneath a folder (missing folders on the way are not created);
// errors also kLeadsOutside (in the program's own folders also for a file
// with more than one name, see StateEntry).
Result<> AppendLine(const FileBeneath& file, std::string_view line, mode_t mode_if_new = 0644);

// Creates the folder `folder.relative` and its missing ancestors beneath
// `folder.root` with `mode` (less the umask). Errors read "mkdir <path>: …"
// (kLeadsOutside for a link leading out).
Result<> MakeFolders(const FileBeneath& folder, mode_t mode = 0755);

// Whether something exists at `path` (following symbolic links); false when it
// cannot be told.
bool Exists(const std::filesystem::path& path);
// Whether an entry is there beneath the folder (a link as the last element
// counts and is not followed); false when it cannot be told.
bool Exists(const FileBeneath& file);

// Opens the file beneath its folder with `flags` (O_CLOEXEC added; `mode`
// counts with O_CREAT). A link as the file itself is refused unless
// `file.links` lets links within the folder be followed. In the program's own
// folders a file opened to be written or truncated must have no other name
// (see StateEntry); it is looked at before O_TRUNC empties it. Errors read
// "open <path>: …" (kNotFound, kPermissionDenied, kLeadsOutside).
Result<UniqueFd> OpenFile(const FileBeneath& file, int flags, mode_t mode = 0);

// Removes the file or link (the link itself) beneath its folder; a missing
// one is no error, a folder is ("remove <path>: Is a directory").
Result<> RemoveFile(const FileBeneath& file);
// Removes the entry with everything in it, following no link (see
// RemoveTreeBeneath); a missing one is no error.
Result<> RemoveTree(const FileBeneath& folder);

// The entries of the folder beneath its root, each as it is (a link is listed
// as a link, never followed). Errors read "list <path>: …" (kNotFound for a
// missing folder, kLeadsOutside for a link on the way or as the folder).
Result<std::vector<FolderEntry>> ListEntries(const FileBeneath& folder);
// An entry's modification time.
std::chrono::system_clock::time_point ModTime(const FolderEntry& entry);

}  // namespace quorel::base
