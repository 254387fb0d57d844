#pragma once
// The git folders a command could make git work in below a folder: every
// folder git would take for a repository (the `.git` of a vendored project, a
// bare repository under any name, a submodule's folder in `modules/`, a
// worktree's folder, one inside another's objects) and the folders that
// `.git` files and links name; and every `.git` entry below the folder, the
// door through which git goes into a nested repository on its own. Found by
// a walk that follows no link. Thread-safe (no state).

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::tools {

struct GitDirScan {
  // Each git folder once, in the order found.
  std::vector<std::filesystem::path> dirs;
  // Each entry named `.git` below the root, of any kind (folder, file, link,
  // whatever it holds or names), but the root's own, in the order found.
  std::vector<std::filesystem::path> nested;
  // False when the walk stopped at its entry limit before seeing everything.
  bool complete = true;
};

// The git folders and nested `.git` entries at or below `root`, looking at
// no more than `max_entries` folder entries.
GitDirScan FindGitDirs(const std::filesystem::path& root, size_t max_entries);

// The configuration files git reads for the repository of `git_dir` (its
// own, its worktree's and, through a `commondir` file, the common one), those
// that exist.
std::vector<std::filesystem::path> GitDirConfigFiles(const std::filesystem::path& git_dir);

// Whether the configuration text may set a key whose last part (or, for
// "section.*" keys, whose section) is one of `names` (lower case), or include
// other files: true unless no word of the text is one of them. A quick check
// before asking git itself; it never misses such a key, as git takes key
// names only as whole words of letters, digits and '-'.
bool MayNameAny(std::string_view config, const std::vector<std::string>& names);

}  // namespace quorel::tools
