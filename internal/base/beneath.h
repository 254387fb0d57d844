#pragma once
// Opening paths below a folder so that nothing on the way can lead out of it.
// The kernel resolves every element beneath the folder's descriptor (openat2
// with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS, Linux 5.6 and later); where
// openat2 is missing, the path is walked one element at a time without
// following any symbolic link. A folder swapped for a link while we work then
// fails the open instead of reaching another place. Thread-safe.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace quorel::base {

// The path leaves its folder: "..", an absolute link, a link leading out (or,
// with the walk or kNoLinks, any symbolic link on the way).
inline constexpr ErrorId kLeadsOutside{"leads outside its folder"};

// Which symbolic links a path beneath a folder may pass.
enum class BeneathLinks {
  kWithin,          // links that stay beneath the folder (the walk: none)
  kNoLinks,         // none at all: for paths whose links were resolved when checked,
                    // where a link now means the tree changed under us
  kBelowFirstNone,  // the first element as kWithin (a workspace's ".quorel" may
                    // be a link inside the workspace), none below it
};

// Opens a folder to work beneath (read-only, close-on-exec). Errors carry the
// system's text ("No such file or directory"; kNotFound, kPermissionDenied).
Result<UniqueFd> OpenFolder(const std::filesystem::path& path);

// Opens `relative` beneath the folder `folder` with `flags` (O_CLOEXEC is
// added; `mode` counts only with O_CREAT). "" and "." name the folder itself;
// an absolute path is refused. Errors: kLeadsOutside, or the system's text of
// the failed open (kNotFound, kPermissionDenied, ...).
Result<UniqueFd> OpenBeneath(int folder, std::string_view relative, int flags, mode_t mode = 0,
                             BeneathLinks links = BeneathLinks::kWithin);

// The folder holding the last element of `relative`, opened beneath `folder`,
// and that element's name (never empty, "." or ".."). The element itself is
// not looked at: it may not exist, and may be a link.
struct EntryBeneath {
  UniqueFd parent;
  std::string name;
};
Result<EntryBeneath> OpenParentBeneath(int folder, std::string_view relative,
                                       BeneathLinks links = BeneathLinks::kWithin);

// Creates every missing folder of `relative` beneath `folder` with `mode`
// (less the umask). An element that exists but is no folder fails ("Not a
// directory"), a link leading out fails with kLeadsOutside.
Result<> MakeFoldersBeneath(int folder, std::string_view relative, mode_t mode,
                            BeneathLinks links = BeneathLinks::kWithin);

// The names in the open folder `folder` (without "." and ".."), in the order
// the system lists them. The descriptor itself is left where it was.
Result<std::vector<std::string>> ListFolder(int folder);

// One entry of a listed folder, as the entry itself is (a link is a link).
struct FolderEntry {
  std::string name;
  struct stat st {};
};
// The entries of the open folder `folder`, each looked at without following
// it (fstatat with AT_SYMLINK_NOFOLLOW); an entry that vanished while listed
// is left out.
Result<std::vector<FolderEntry>> ListFolderEntries(int folder);

// Removes the entry `relative` names beneath `folder`: a file, a link (the
// link itself, never what it points at) or a folder with everything in it,
// opening no link on the way down. A missing entry is no error. Errors:
// kLeadsOutside for the path to the entry, or the system's text of the first
// failed removal (what was removed before stays removed).
Result<> RemoveTreeBeneath(int folder, std::string_view relative,
                           BeneathLinks links = BeneathLinks::kWithin);

// Whether the kernel's openat2 is in use (else the walk).
bool BeneathUsesOpenat2();
// Makes every later call use the walk (true) or what the kernel offers (false).
// For tests of the walk on kernels that have openat2.
void ForceBeneathWalkForTesting(bool force);

}  // namespace quorel::base
