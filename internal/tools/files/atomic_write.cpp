/*
 * Replaces a file's content in one step and serialises writers of the same path. Both
 * AtomicWriteFile overloads open the target's folder, directly or beneath a workspace root, and
 * hand its descriptor to AtomicWriteAt, which fills a temporary file there and renames it over the
 * target. Folders must exist by then, so a caller creates them first, and it reads the old mode
 * before the write if the mode is to survive. PathLock shares one process-wide table, and the
 * write functions do not take it themselves: callers hold it around the whole cycle.
 */
#include "internal/tools/files/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "internal/base/beneath.h"
#include "internal/base/errno_error.h"
#include "internal/base/temp_file.h"
#include "internal/tools/files/confine.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

std::string ErrnoText(int err) { return std::strerror(err); }

base::Error StepError(std::string_view step, int err) {
  return base::MakeError("{}: {}", step, ErrnoText(err));
}

// The atomic write into the open folder `dir` as its entry `name`.
base::Result<> AtomicWriteAt(int dir, const std::string& name, std::string_view data, mode_t mode) {
  // What a killed writer left in this folder goes first.
  base::SweepTempFiles(dir);
  // The file starts with mode 0600 and gets `mode` only after its content is complete.
  base::Result<base::TempFile> created = base::CreateTempFile(dir, name, 0600);
  if (!created) return StepError("create temp", base::ErrnoOf(created.error()));
  base::TempFile temp_file = std::move(*created);
  const int fd = temp_file.fd.get();
  const std::string& temp = temp_file.name;

  // `err` is taken by value, so errno is read before unlinkat runs and can overwrite it.
  auto fail = [&](std::string_view step, int err) -> base::Result<> {
    ::unlinkat(dir, temp.c_str(), 0);
    return StepError(step, err);
  };

  const char* p = data.data();
  size_t left = data.size();
  // write may take fewer bytes than asked: with 10 bytes left and 4 taken, `p` moves on by 4 and
  // the loop writes the other 6. Empty data skips the loop and gives an empty file.
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write temp", errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The data must reach storage before the rename; otherwise a crash could leave the target's name
  // on a file with missing content.
  if (::fsync(fd) != 0) return fail("sync temp", errno);
  // fchmod is not filtered by the umask, so the file gets exactly `mode`.
  if (::fchmod(fd, mode) != 0) return fail("chmod temp", errno);
  // Renamed while still open (and locked against sweeps).
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return fail("rename", errno);
  // The new content is in place whether or not this succeeds; it only makes
  // the rename itself durable.
  (void)::fsync(dir);
  return base::Ok();
}

struct LockTable {
  std::mutex mu;
  // One condition variable serves all paths, so a woken waiter has to check its own path again.
  std::condition_variable_any cv;
  // Held paths; an entry exists only while its lock is held.
  std::unordered_map<std::string, bool> held;
};

LockTable& Locks() {
  static LockTable* table = new LockTable();  // never destroyed: used until exit
  return *table;
}

}  // namespace

base::Result<> AtomicWriteFile(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path folder = path.parent_path();
  // A bare name such as "f.txt" has an empty parent, and open fails on an empty path.
  if (folder.empty()) folder = ".";
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened is reported under the same step as a temporary file that cannot
  // be created.
  if (dir < 0) return StepError("create temp", errno);
  base::UniqueFd owned(dir);
  return AtomicWriteAt(dir, path.filename().string(), data, mode);
}

base::Result<> AtomicWriteFile(const ConfinedPath& path, std::string_view data, mode_t mode) {
  base::Result<base::EntryBeneath> entry =
      base::OpenParentBeneath(path.root.get(), path.relative, base::BeneathLinks::kNoLinks);
  if (!entry) return ConfinedError(path, "create temp: ", entry.error());
  return AtomicWriteAt(entry->parent.get(), entry->name, data, mode);
}

base::Result<> MakeParentFolders(const ConfinedPath& path) {
  std::string parent = fs::path(path.relative).parent_path().string();
  base::Result<> made = base::MakeFoldersBeneath(path.root.get(), parent, kNewFolderMode,
                                                 base::BeneathLinks::kNoLinks);
  if (!made) return ConfinedError(path, "", made.error());
  return base::Ok();
}

mode_t ExistingModeOr(const ConfinedPath& path, mode_t fallback) {
  base::Result<base::EntryBeneath> entry =
      base::OpenParentBeneath(path.root.get(), path.relative, base::BeneathLinks::kNoLinks);
  if (!entry) return fallback;
  struct stat st;
  // Without following links, a link is seen as a link and fails the regular-file test, so it
  // yields the fallback.
  if (::fstatat(entry->parent.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode)) {
    return fallback;
  }
  // Drops the file type bits and keeps permissions with setuid, setgid and sticky: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

base::Result<> MakeFolders(const fs::path& folder) {
  // Ends the recursion for relative paths: "a/b" goes to "a", then to "".
  if (folder.empty()) return base::Ok();
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return base::Fail("{}: Not a directory", folder.string());
  }
  fs::path parent = folder.parent_path();
  // The root is its own parent, so this test stops the recursion there.
  if (parent != folder) QUOREL_RETURN_IF_ERROR(MakeFolders(parent));
  // EEXIST counts as success because another process may create the folder after the stat above.
  // It also covers a trailing slash: for "a/b/" the recursion makes "a/b" first.
  if (::mkdir(folder.c_str(), kNewFolderMode) != 0 && errno != EEXIST) {
    return base::Fail("{}: {}", folder.string(), ErrnoText(errno));
  }
  return base::Ok();
}

mode_t ExistingModeOr(const fs::path& path, mode_t fallback) {
  struct stat st;
  // stat follows links, so unlike the confined overload this one reports the mode of the file a
  // link leads to.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fallback;
  return st.st_mode & 07777;
}

base::Result<PathLock> PathLock::Acquire(const base::Context& ctx, std::string path) {
  LockTable& table = Locks();
  std::unique_lock lock(table.mu);
  // The wait ends either with the path free and the mutex held, or with the context over, in which
  // case the table is left unchanged.
  if (!ctx.Wait(table.cv, lock, [&] { return !table.held.contains(path); })) {
    base::Result<> err = ctx.Err();
    return err ? base::Error(base::kCancelled) : err.error();
  }
  // Stores a copy, since `path` is moved into the returned lock, whose destructor needs it to
  // erase the entry.
  table.held.emplace(path, true);
  return PathLock(std::move(path));
}

base::Result<std::pair<PathLock, PathLock>> PathLock::AcquirePair(const base::Context& ctx,
                                                                  std::string a, std::string b) {
  // Taking the same path twice would wait on itself. The second lock is an empty one, whose
  // destructor does nothing.
  if (a == b) {
    QUOREL_ASSIGN_OR_RETURN(PathLock only, Acquire(ctx, std::move(a)));
    return std::make_pair(std::move(only), PathLock());
  }
  // A fixed order keeps two movers of the same pair from waiting on each other.
  if (b < a) std::swap(a, b);
  QUOREL_ASSIGN_OR_RETURN(PathLock first, Acquire(ctx, std::move(a)));
  // If this fails, `first` is destroyed on return and its path is released.
  QUOREL_ASSIGN_OR_RETURN(PathLock second, Acquire(ctx, std::move(b)));
  return std::make_pair(std::move(first), std::move(second));
}

PathLock::~PathLock() {
  // False for a moved-from or empty lock, so a path is released once however often its lock is
  // moved.
  if (!held_) return;
  LockTable& table = Locks();
  {
    std::lock_guard lock(table.mu);
    table.held.erase(path_);
  }
  // Waiters for different paths share the variable; waking just one could pick a waiter for
  // another path and leave the right one asleep.
  table.cv.notify_all();
}

}  // namespace quorel::tools
