/*
 * Opens, creates, lists and removes files by paths relative to an open folder descriptor, refusing
 * paths that lead outside it. OpenBeneath is the core: it asks the kernel's openat2 where that
 * works and otherwise walks the path one element at a time. The calls that make or remove entries
 * use it to get the parent's descriptor, then act on a single name there, so swapping a parent for
 * a link afterwards does not redirect them. The folder passed in stays the caller's to close.
 */
#include "internal/base/beneath.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/errno_error.h"

namespace quorel::base {
namespace {

// openat2 gives up with EAGAIN when a rename elsewhere raced the lookup; a
// few more tries settle it.
constexpr int kRaceRetries = 16;

std::atomic<bool> force_walk{false};

Error SystemError(int err) { return ErrnoError(err, std::strerror(err)); }

Error OutsideError() {
  return Error(kLeadsOutside,
               "leads outside its folder (through \"..\" or a symbolic link) — refused");
}

// Goes straight to the kernel and returns a descriptor, or -1 with errno set, which callers must
// read before another call changes it.
long Openat2(int dirfd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// Probes once by opening the current folder and keeps the answer for the life of the process. An
// error other than the two below still shows that the call exists.
bool KernelHasOpenat2() {
  static const bool available = [] {
    long fd = Openat2(AT_FDCWD, ".", O_PATH | O_CLOEXEC, 0, RESOLVE_BENEATH);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    // ENOSYS on old kernels; EPERM where a seccomp filter forbids it.
    return errno != ENOSYS && errno != EPERM;
  }();
  return available;
}

// The elements of a relative path, "" and "." dropped.
std::vector<std::string> Elements(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (!element.empty() && element != ".") out.emplace_back(element);
    start = end + 1;
  }
  return out;
}

int OpenRetry(int dirfd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Whether `name` in `dirfd` is a symbolic link (a failed open with
// O_NOFOLLOW reports one as ELOOP or ENOTDIR).
bool IsLink(int dirfd, const char* name) {
  struct stat st;
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// One element at a time, following no link at all.
Result<UniqueFd> Walk(int folder, const std::vector<std::string>& elements, int flags,
                      mode_t mode) {
  UniqueFd current;
  // Starts as the caller's descriptor, which `current` does not own; later it names the folder
  // held by `current`.
  int at = folder;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    const std::string& element = elements[i];
    if (element == "..") return OutsideError();
    int fd = OpenRetry(at, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      // ENOTDIR also comes from a plain file in the middle of the path, so the link check
      // separates a refusal from an ordinary error.
      if ((err == ELOOP || err == ENOTDIR) && IsLink(at, element.c_str())) return OutsideError();
      return SystemError(err);
    }
    current = UniqueFd(fd);
    at = current.get();
  }
  const std::string last = elements.empty() ? "." : elements.back();
  if (last == "..") return OutsideError();
  int fd = OpenRetry(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) {
    int err = errno;
    if ((err == ELOOP || err == ENOTDIR) && IsLink(at, last.c_str())) return OutsideError();
    return SystemError(err);
  }
  UniqueFd opened(fd);
  if ((flags & O_PATH) != 0) {
    // With O_PATH, O_NOFOLLOW opens a link itself instead of failing.
    struct stat st;
    if (::fstat(opened.get(), &st) == 0 && S_ISLNK(st.st_mode)) return OutsideError();
  }
  return opened;
}

}  // namespace

bool BeneathUsesOpenat2() { return !force_walk.load() && KernelHasOpenat2(); }

void ForceBeneathWalkForTesting(bool force) { force_walk.store(force); }

// No containment applies here: links in `path` are followed, and a relative one starts at the
// current folder. The result can serve as `folder` for the calls below.
Result<UniqueFd> OpenFolder(const std::filesystem::path& path) {
  int fd = OpenRetry(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SystemError(errno);
  return UniqueFd(fd);
}

Result<UniqueFd> OpenBeneath(int folder, std::string_view relative, int flags, mode_t mode,
                             BeneathLinks links) {
  // Elements drops a leading slash, so without this check the walk would open "/etc" as "etc"
  // inside the folder.
  if (!relative.empty() && relative.front() == '/') return OutsideError();
  // The system calls take C strings and would stop at the NUL, opening "a" when given "a", NUL,
  // "b".
  if (relative.find('\0') != std::string_view::npos) {
    return Fail(kInvalidArgument, "path contains a NUL byte");
  }
  std::vector<std::string> elements = Elements(relative);
  // For "a/b/c", "a" is opened under kWithin, then "b/c" beneath its descriptor under kNoLinks.
  // The second step is confined to "a", so "a/../b" is refused even though it would stay within
  // `folder`.
  if (links == BeneathLinks::kBelowFirstNone) {
    if (elements.size() <= 1)
      return OpenBeneath(folder, relative, flags, mode, BeneathLinks::kWithin);
    QUOREL_ASSIGN_OR_RETURN(
        UniqueFd first,
        OpenBeneath(folder, elements.front(), O_PATH | O_DIRECTORY, 0, BeneathLinks::kWithin));
    std::string rest;
    for (size_t i = 1; i < elements.size(); ++i) {
      if (!rest.empty()) rest += '/';
      rest += elements[i];
    }
    return OpenBeneath(first.get(), rest, flags, mode, BeneathLinks::kNoLinks);
  }
  if (!BeneathUsesOpenat2()) return Walk(folder, elements, flags, mode);

  // openat2 reports an empty path as missing, so the folder itself is asked for as ".". Other
  // paths go in as written, and the kernel resolves any ".." in them.
  std::string path = elements.empty() ? "." : std::string(relative);
  uint64_t resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == BeneathLinks::kNoLinks) resolve |= RESOLVE_NO_SYMLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = Openat2(folder, path.c_str(), flags | O_CLOEXEC, mode, resolve);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    int err = errno;
    // Attempts count from 0, so a lookup that keeps being disturbed is made 17 times, the first
    // plus 16 retries, before its error is returned.
    if ((err == EAGAIN || err == EINTR) && attempt < kRaceRetries) continue;
    // EXDEV: resolution would leave the folder. ELOOP: a link where none may
    // be (or a loop of them).
    if (err == EXDEV || (err == ELOOP && links == BeneathLinks::kNoLinks)) return OutsideError();
    return SystemError(err);
  }
}

// Splits "a/b/c" into an open descriptor for "a/b" and the name "c". The last element is not
// looked up, so it may be missing or be a link; `links` governs the parent alone.
Result<EntryBeneath> OpenParentBeneath(int folder, std::string_view relative, BeneathLinks links) {
  if (!relative.empty() && relative.front() == '/') return OutsideError();
  std::vector<std::string> elements = Elements(relative);
  if (elements.empty()) return Fail(kInvalidArgument, "the folder itself is no file name");
  std::string name = std::move(elements.back());
  if (name == "..") return OutsideError();
  elements.pop_back();
  std::string parent;
  for (const std::string& element : elements) {
    if (!parent.empty()) parent += '/';
    parent += element;
  }
  QUOREL_ASSIGN_OR_RETURN(UniqueFd dir,
                          OpenBeneath(folder, parent, O_RDONLY | O_DIRECTORY, 0, links));
  return EntryBeneath{std::move(dir), std::move(name)};
}

Result<> MakeFoldersBeneath(int folder, std::string_view relative, mode_t mode,
                            BeneathLinks links) {
  if (!relative.empty() && relative.front() == '/') return OutsideError();
  std::string done;
  for (const std::string& element : Elements(relative)) {
    if (element == "..") return OutsideError();
    QUOREL_ASSIGN_OR_RETURN(UniqueFd parent,
                            OpenBeneath(folder, done, O_PATH | O_DIRECTORY, 0, links));
    // EEXIST is accepted whatever holds the name; the O_DIRECTORY open below then rejects a plain
    // file. `mode` applies to folders made here, less the umask, and those already made stay if a
    // later element fails.
    if (::mkdirat(parent.get(), element.c_str(), mode) != 0 && errno != EEXIST) {
      return SystemError(errno);
    }
    if (!done.empty()) done += '/';
    done += element;
    // The element must now be a folder beneath `folder` (a link to one inside is fine).
    QUOREL_RETURN_IF_ERROR(OpenBeneath(folder, done, O_PATH | O_DIRECTORY, 0, links));
  }
  return Ok();
}

Result<std::vector<std::string>> ListFolder(int folder) {
  // fdopendir takes the descriptor over: list through a copy.
  const int listing = ::dup(folder);
  if (listing < 0) return SystemError(errno);
  // The copy shares its read position with `folder`, so without the rewind a second listing would
  // begin where the first ended.
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    const int err = errno;
    ::close(listing);
    return SystemError(err);
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

Result<std::vector<FolderEntry>> ListFolderEntries(int folder) {
  QUOREL_ASSIGN_OR_RETURN(std::vector<std::string> names, ListFolder(folder));
  std::vector<FolderEntry> out;
  out.reserve(names.size());
  for (std::string& name : names) {
    FolderEntry e{.name = std::move(name)};
    if (::fstatat(folder, e.name.c_str(), &e.st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was removed between the listing and this call, so it is left out instead of
      // failing the whole list.
      if (errno == ENOENT) continue;
      return SystemError(errno);
    }
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// Deep enough for any tree we write; a deeper one is left with an error
// rather than risk the stack.
constexpr int kMaxRemoveDepth = 64;

// Tries a plain unlink first, which removes files and also links themselves without touching their
// targets. EISDIR or EPERM suggests a folder, which is emptied depth first and then removed.
// Entries already deleted stay deleted if a later one fails.
Result<> RemoveEntryAt(int parent, const std::string& name, int depth) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return Ok();
  if (errno != EISDIR && errno != EPERM) return SystemError(errno);
  if (depth >= kMaxRemoveDepth) return Fail(kInvalidArgument, "folder tree too deep to remove");
  // O_NOFOLLOW: a folder swapped for a link now fails here instead of being walked.
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Ok() : SystemError(errno);
  UniqueFd dir(fd);
  // All names are read before the first removal, so deleting entries cannot disturb the reading of
  // the folder.
  QUOREL_ASSIGN_OR_RETURN(std::vector<std::string> names, ListFolder(dir.get()));
  for (const std::string& n : names) QUOREL_RETURN_IF_ERROR(RemoveEntryAt(dir.get(), n, depth + 1));
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return SystemError(errno);
  }
  return Ok();
}

}  // namespace

Result<> RemoveTreeBeneath(int folder, std::string_view relative, BeneathLinks links) {
  Result<EntryBeneath> entry = OpenParentBeneath(folder, relative, links);
  // A parent that is not found leaves nothing to remove, which counts as success, just as a
  // missing last element does in RemoveEntryAt.
  if (!entry) return entry.error().Is(kNotFound) ? Ok() : entry.error();
  return RemoveEntryAt(entry->parent.get(), entry->name, 0);
}

}  // namespace quorel::base
