#include "internal/tools/shell/path_kind.h"

#include <sys/stat.h>

#include <algorithm>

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
    bool inside_other = std::any_of(hidden.begin(), hidden.end(), [&](const fs::path& other) {
      return other != h && Within(other, h);
    });
    if (!inside_other) outermost.push_back(h);
  }
  return outermost;
}

}  // namespace quorel::tools
