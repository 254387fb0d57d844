#include "internal/tools/shell/closed_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "internal/base/unique_fd.h"
#include "internal/tools/shell/path_kind.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// How many entries of the visible folders are looked at for closed ones (for
// a program run as root); past it, the folder being looked at is hidden whole.
constexpr size_t kSystemScanEntries = 2000000;
// How deep; a folder deeper still is hidden whole.
constexpr int kSystemScanDepth = 64;

// Whether an ordinary user may not read the entry while its owner or group
// may: a program run as root (no capabilities, but owning the file) reads
// these. A file nobody may read stays as it is. Folders count when others may
// not list or enter them.
bool ClosedToOthers(const struct stat& st) {
  const mode_t m = st.st_mode;
  if (S_ISDIR(m)) {
    return !((m & S_IROTH) != 0 && (m & S_IXOTH) != 0) &&
           (m & (S_IRUSR | S_IXUSR | S_IRGRP | S_IXGRP)) != 0;
  }
  return (m & S_IROTH) == 0 && (m & (S_IRUSR | S_IRGRP)) != 0;
}

bool OpenToOthers(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return (st.st_mode & S_IROTH) != 0 && (st.st_mode & S_IXOTH) != 0;
  return (st.st_mode & S_IROTH) != 0;
}

// What changes the closed entries of a folder: an entry's mode, owner or
// group, one made, removed or moved, the folder itself gone.
constexpr uint32_t kClosedWatchMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// How many threads walk a folder tree for its closed entries (/usr holds some
// 200,000 entries, each to be looked at), and down to which depth a folder's
// subfolders may be given to another thread.
constexpr int kWalkThreads = 4;
constexpr int kWalkSplitDepth = 3;

// The walk that finds the closed entries below the visible folders.
class ClosedWalk {
 public:
  ClosedWalk(std::vector<std::string> skip, std::string workspace, int watch)
      : skip_(std::move(skip)), workspace_(std::move(workspace)), watch_(watch) {}

  // What a folder's walk found: its closed entries, or that it is to be
  // hidden whole.
  struct Found {
    bool whole = false;
    std::vector<fs::path> entries;
  };

  bool HoldsWorkspace(const std::string& path) const {
    return !workspace_.empty() && workspace_.starts_with(path) &&
           (workspace_.size() == path.size() || workspace_[path.size()] == '/');
  }
  bool Skipped(const std::string& path) const {
    return std::find(skip_.begin(), skip_.end(), path) != skip_.end();
  }
  bool watched_all() const { return watched_all_; }

  // The closed entries below `folder`, or that the folder is to be hidden
  // whole instead: when more of its entries are closed than open (a folder
  // of root's own, like /sys/kernel/slab or /sys/firmware/acpi/tables: one
  // mount instead of hundreds), or the look ended in it. `closed_above`:
  // others may not enter a folder above it (only where the workspace lies
  // below).
  Found Walk(const std::string& folder, bool closed_above, int depth) {
    Found found;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return found;
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(fd), ::closedir);
    if (!listing) {
      ::close(fd);
      return found;
    }
    if (watch_ >= 0 && ::inotify_add_watch(watch_, folder.c_str(), kClosedWatchMask) < 0) {
      watched_all_ = false;
    }
    const bool keep = HoldsWorkspace(folder);
    size_t closed = 0;
    size_t open = 0;
    struct Child {
      std::string path;
      std::future<Found> later;  // walked by another thread
      Found now;
    };
    std::vector<Child> children;
    while (dirent* entry = ::readdir(listing.get())) {
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (!TakeEntry() || depth >= kSystemScanDepth) {
        if (keep) break;
        return Whole();
      }
      struct stat st;
      if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
          S_ISLNK(st.st_mode)) {
        continue;
      }
      std::string path = folder;
      path += '/';
      path += name;
      if (Skipped(path)) {
        ++open;
      } else if (HoldsWorkspace(path)) {
        Found inner = Walk(path, closed_above || !OpenToOthers(st), depth + 1);
        found.entries.insert(found.entries.end(), inner.entries.begin(), inner.entries.end());
        ++open;
      } else if (closed_above || ClosedToOthers(st)) {
        found.entries.emplace_back(std::move(path));
        ++closed;
      } else if (S_ISDIR(st.st_mode)) {
        Child child;
        child.path = std::move(path);
        if (depth < kWalkSplitDepth) child.later = Later(child.path, depth + 1);
        if (!child.later.valid()) child.now = Walk(child.path, false, depth + 1);
        children.push_back(std::move(child));
      } else {
        ++open;
      }
    }
    for (Child& child : children) {
      Found inner = child.later.valid() ? child.later.get() : std::move(child.now);
      if (inner.whole) {
        found.entries.emplace_back(std::move(child.path));
        ++closed;
      } else {
        found.entries.insert(found.entries.end(), std::make_move_iterator(inner.entries.begin()),
                             std::make_move_iterator(inner.entries.end()));
        ++open;
      }
    }
    if (!keep && depth > 0 && closed > open) return Whole();
    return found;
  }

 private:
  static Found Whole() {
    Found found;
    found.whole = true;
    return found;
  }

  bool TakeEntry() {
    size_t left = budget_.load();
    while (left > 0 && !budget_.compare_exchange_weak(left, left - 1)) {
    }
    return left > 0;
  }

  // The walk of `path` on a thread of its own while one is spare; an
  // invalid future when none is (the caller walks it itself).
  std::future<Found> Later(const std::string& path, int depth) {
    int spare = spare_threads_.load();
    while (spare > 0 && !spare_threads_.compare_exchange_weak(spare, spare - 1)) {
    }
    if (spare <= 0) return {};
    try {
      return std::async(std::launch::async, [this, path, depth] {
        Found found = Walk(path, false, depth);
        spare_threads_.fetch_add(1);
        return found;
      });
    } catch (const std::system_error&) {
      spare_threads_.fetch_add(1);
      return {};
    }
  }

  const std::vector<std::string> skip_;  // not looked into (the workspace, the empty folders)
  const std::string workspace_;
  const int watch_;  // inotify descriptor: every folder looked into is watched
  std::atomic<bool> watched_all_{true};
  std::atomic<size_t> budget_{kSystemScanEntries};
  std::atomic<int> spare_threads_{kWalkThreads - 1};
};

// The entries of the visible folders `roots` that an ordinary user may not
// read, for a program run as root: root owns most of them, and owning a file
// is enough to read it without any capability (see ClosedToOthers, and
// ClosedWalk::Walk for the folders hidden whole). The `skip` folders (the
// workspace, the empty ones) are not looked into; where the workspace lies
// below a folder others may not enter, all else in that folder is hidden.
// With `watch`, every folder looked into is watched; `watched_all` tells
// whether all could be.
std::vector<fs::path> ClosedEntries(const std::vector<fs::path>& roots,
                                    std::vector<std::string> skip, const fs::path& workspace,
                                    int watch, bool* watched_all) {
  ClosedWalk walk(std::move(skip), workspace.string(), watch);
  std::vector<fs::path> out;
  for (const fs::path& root : roots) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const std::string path = root.string();
    if (walk.Skipped(path)) continue;
    if (walk.HoldsWorkspace(path)) {
      ClosedWalk::Found found = walk.Walk(path, !OpenToOthers(st), 0);
      out.insert(out.end(), found.entries.begin(), found.entries.end());
      continue;
    }
    ClosedWalk::Found found;
    if (ClosedToOthers(st) || (found = walk.Walk(path, false, 0)).whole) {
      out.push_back(root);
    } else {
      out.insert(out.end(), found.entries.begin(), found.entries.end());
    }
  }
  if (watched_all != nullptr) *watched_all = walk.watched_all();
  return out;
}

// Whether anything came on the watch since it was last read (read empty).
bool WatchSawChange(int watch) {
  alignas(struct inotify_event) char buffer[8192];
  bool changed = false;
  for (;;) {
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return changed;
  }
}

// The closed entries of each visible folder as last found, for the whole
// process: walking /usr takes a second or more, a command a few milliseconds.
struct ClosedEntryCache {
  struct Root {
    std::string key;       // what the walk was for
    base::UniqueFd watch;  // inotify, on every folder of the walk
    std::vector<fs::path> entries;
  };
  std::mutex mu;
  std::map<std::string, Root> roots;
};
// How many folders the cache keeps; past it, those the current command does
// not see are let go.
constexpr size_t kCachedRoots = 32;

ClosedEntryCache& SharedClosedEntries() {
  static ClosedEntryCache* cache = new ClosedEntryCache();
  return *cache;
}

}  // namespace

std::vector<fs::path> CachedClosedEntries(const std::vector<fs::path>& roots,
                                          const std::vector<std::string>& skip,
                                          const fs::path& workspace) {
  ClosedEntryCache& cache = SharedClosedEntries();
  std::lock_guard lock(cache.mu);
  if (cache.roots.size() > kCachedRoots) {
    std::erase_if(cache.roots, [&](const auto& entry) {
      return std::find(roots.begin(), roots.end(), fs::path(entry.first)) == roots.end();
    });
  }
  std::vector<fs::path> out;
  for (const fs::path& root : roots) {
    // The walk depends on the skipped folders and the workspace only where
    // they lie in the folder walked.
    std::string key;
    std::vector<std::string> own_skip;
    for (const std::string& path : skip) {
      if (Within(root, fs::path(path))) {
        own_skip.push_back(path);
        key += path + '\n';
      }
    }
    const bool holds_workspace = !workspace.empty() && Within(root, workspace);
    key += '\0';
    if (holds_workspace) key += workspace.string();
    ClosedEntryCache::Root& cached = cache.roots[root.string()];
    if (!cached.watch || cached.key != key || WatchSawChange(cached.watch.get())) {
      base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
      bool watched_all = false;
      cached.entries =
          ClosedEntries({root}, std::move(own_skip), holds_workspace ? workspace : fs::path(),
                        watch ? watch.get() : -1, &watched_all);
      cached.key = std::move(key);
      cached.watch = watch && watched_all ? std::move(watch) : base::UniqueFd();
    }
    out.insert(out.end(), cached.entries.begin(), cached.entries.end());
  }
  return out;
}

}  // namespace quorel::tools
