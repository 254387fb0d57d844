/*
 * Walks a folder tree depth first, calling the visitor on each entry before what lies below it.
 * Siblings come in byte order of their names, so the order does not depend on the file system.
 * Links are reported but not entered, which keeps the walk free of link cycles.
 */
#include "internal/tools/files/tree_walk.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace quorel::tools {
namespace {

struct Child {
  std::string name;
  // The d_type value from readdir; it may be DT_UNKNOWN, which Visit settles with lstat.
  unsigned char type;
};

base::Error ErrnoError(int err) {
  if (err == ENOENT) return base::Error(base::kNotFound, std::strerror(err));
  return base::Error(std::strerror(err));
}

base::Result<std::vector<Child>> ReadFolder(const std::string& path) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return ErrnoError(errno);
  std::vector<Child> children;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // must be zero before each call.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      // Saved first, because closedir may change errno.
      int err = errno;
      ::closedir(dir);
      if (err != 0) return ErrnoError(err);
      break;
    }
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    children.push_back({std::string(name), ent->d_type});
  }
  std::sort(children.begin(), children.end(),
            [](const Child& a, const Child& b) { return a.name < b.name; });
  return children;
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string out = dir;
  // Avoids a double slash when the folder is "/".
  if (out.empty() || out.back() != '/') out += '/';
  out.append(name);
  return out;
}

class Walker {
 public:
  Walker(const base::Context& ctx, const std::function<WalkAction(const WalkEntry&)>& visit,
         const WalkErrorFn& on_error)
      : ctx_(ctx), visit_(visit), on_error_(on_error) {}

  // Visits `entry` and, for a folder, what lies below it; false ends the walk.
  bool Visit(WalkEntry& entry) {
    if (ctx_.Done()) return false;
    WalkAction action = visit_(entry);
    if (action == WalkAction::kStop) return false;
    if (!entry.is_dir || action == WalkAction::kSkipDir) return true;

    base::Result<std::vector<Child>> children = ReadFolder(entry.path);
    // An unreadable folder ends the whole walk only if the callback asks for a stop; otherwise its
    // siblings are still visited.
    if (!children) return on_error_(entry, children.error()) != WalkAction::kStop;
    for (Child& child : *children) {
      WalkEntry next;
      next.path = Join(entry.path, child.name);
      next.rel = entry.rel == "." ? child.name : entry.rel + "/" + child.name;
      next.depth = entry.depth + 1;
      unsigned char type = child.type;
      if (type == DT_UNKNOWN) {
        // Some file systems do not fill in the type. lstat, not stat, keeps a link to a folder
        // from looking like a folder.
        struct stat st;
        if (::lstat(next.path.c_str(), &st) != 0) {
          next.name = std::string_view(next.path).substr(next.path.size() - child.name.size());
          if (on_error_(next, ErrnoError(errno)) == WalkAction::kStop) return false;
          continue;
        }
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISLNK(st.st_mode) ? DT_LNK : DT_REG;
      }
      next.is_dir = type == DT_DIR;
      next.is_symlink = type == DT_LNK;
      // A view into next.path, so it is set after the path, and the path must not change while the
      // entry is in use.
      next.name = std::string_view(next.path).substr(next.path.size() - child.name.size());
      if (!Visit(next)) return false;
    }
    return true;
  }

 private:
  // References only: the context and both callbacks must outlive the walker, which lives just for
  // one WalkTree call.
  const base::Context& ctx_;
  const std::function<WalkAction(const WalkEntry&)>& visit_;
  const WalkErrorFn& on_error_;
};

}  // namespace

void WalkTree(const base::Context& ctx, const std::string& root,
              const std::function<WalkAction(const WalkEntry&)>& visit,
              const WalkErrorFn& on_error) {
  WalkEntry entry;
  entry.path = root;
  entry.rel.push_back('.');
  size_t slash = root.find_last_of('/');
  entry.name = slash == std::string::npos ? std::string_view(entry.path)
                                          : std::string_view(entry.path).substr(slash + 1);
  struct stat st;
  // A root that is itself a link is visited but not entered.
  if (::lstat(root.c_str(), &st) != 0) {
    on_error(entry, ErrnoError(errno));
    return;
  }
  entry.is_dir = S_ISDIR(st.st_mode);
  entry.is_symlink = S_ISLNK(st.st_mode);
  Walker walker(ctx, visit, on_error);
  walker.Visit(entry);
}

}  // namespace quorel::tools
