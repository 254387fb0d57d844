/*
 * Answers the sandbox's questions about paths in two ways: some functions ask the file system at
 * the moment of the call, the others only compare path components and touch no disk. Exists builds
 * on KindOf, and Outermost on Within. No state is kept, so an answer can be outdated as soon as
 * the disk changes.
 */
#include "internal/tools/shell/path_kind.h"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include "internal/base/result.h"
#include "internal/tools/files/confine.h"

namespace quorel::tools {

namespace fs = std::filesystem;

PathKind KindOf(const fs::path& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return PathKind::kMissing;
  if (S_ISLNK(st.st_mode)) return PathKind::kLink;
  return S_ISDIR(st.st_mode) ? PathKind::kFolder : PathKind::kFile;
}

bool Exists(const fs::path& path) { return KindOf(path, true) != PathKind::kMissing; }

fs::path Real(const fs::path& path) {
  base::Result<fs::path> resolved = ResolvePath(path);
  return resolved ? *resolved : path;
}

bool Within(const fs::path& dir, const fs::path& path) {
  auto d = dir.begin();
  auto p = path.begin();
  for (; d != dir.end(); ++d, ++p) {
    // Whole components are compared, so /a/b holds /a/b/c but not /a/bc.
    if (p == path.end() || *d != *p) return false;
  }
  return true;
}

void AddUnique(std::vector<fs::path>& list, fs::path path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(std::move(path));
}

fs::path AbsoluteOrEmpty(const char* value) {
  return value != nullptr && value[0] == '/' ? fs::path(value).lexically_normal() : fs::path();
}

std::vector<fs::path> Outermost(std::vector<fs::path> hidden, const fs::path& workspace) {
  if (!workspace.empty()) {
    std::erase_if(hidden, [&](const fs::path& h) { return Within(h, workspace); });
  }
  std::vector<fs::path> outermost;
  for (const fs::path& h : hidden) {
    // Equal entries do not count as inside one another, so a path listed twice stays twice.
    bool inside_other = std::any_of(hidden.begin(), hidden.end(), [&](const fs::path& other) {
      return other != h && Within(other, h);
    });
    if (!inside_other) outermost.push_back(h);
  }
  return outermost;
}

bool UserReads(const fs::path& path, uid_t uid, gid_t gid) {
  if (!path.is_absolute()) return false;
  auto allows = [&](const struct stat& st, mode_t owner, mode_t group, mode_t others) {
    // The first class that matches decides alone: an owner is refused by mode 0077 although group
    // and others may read.
    if (st.st_uid == uid) return (st.st_mode & owner) == owner;
    if (st.st_gid == gid) return (st.st_mode & group) == group;
    return (st.st_mode & others) == others;
  };
  fs::path walked = path.root_path();
  // Each folder is checked before the next name is added: for /a/b the loop asks search rights on
  // / and /a, and leaves /a/b itself to the stat below.
  for (auto it = std::next(path.begin()); it != path.end(); ++it) {
    struct stat st;
    if (::stat(walked.c_str(), &st) != 0 || !allows(st, S_IXUSR, S_IXGRP, S_IXOTH)) return false;
    walked /= *it;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    return allows(st, S_IRUSR | S_IXUSR, S_IRGRP | S_IXGRP, S_IROTH | S_IXOTH);
  }
  return allows(st, S_IRUSR, S_IRGRP, S_IROTH);
}

}  // namespace quorel::tools
