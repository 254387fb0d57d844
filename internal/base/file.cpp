#include "internal/base/file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include "internal/base/beneath.h"
#include "internal/base/errno_error.h"
#include "internal/base/temp_file.h"
#include "internal/base/unique_fd.h"

namespace quorel::base {
namespace {

// Symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;

// "<op> <path>: <strerror>", with the sentinel callers branch on.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  return base::ErrnoError(err,
                          fmt::format("{} {}: {}", op, path.string(),
                                      std::error_code(err, std::generic_category()).message()));
}

// "<op> <path>: <reason>" around an error of the beneath functions.
Error BeneathError(std::string_view op, const FileBeneath& file, const Error& cause) {
  if (cause.Is(kLeadsOutside)) {
    return Error(kLeadsOutside,
                 fmt::format("{} {}: {} leads outside {} (through \"..\" or a "
                             "symbolic link) — refused",
                             op, file.Path().string(), file.relative.string(), file.root.string()));
  }
  std::string text = fmt::format("{} {}: {}", op, file.Path().string(), cause.What());
  if (cause.Is(kNotFound)) return Error(kNotFound, std::move(text));
  if (cause.Is(kPermissionDenied)) return Error(kPermissionDenied, std::move(text));
  return Error::WithCause(std::move(text), cause);
}

// Whether the entry lies in one of the program's own folders, where no link
// is followed (StateEntry, InStateFolder, WorkspaceEntry below ".quorel").
bool InOwnFolder(const FileBeneath& file) { return file.links != BeneathLinks::kWithin; }

// Opens the file beneath its folder for `op` (the step named in messages).
// In the program's own folders a file opened to be written or truncated must
// have no other name: a hard link planted there is the file at that other
// name (anywhere on the same file system), which no check for symbolic links
// sees. Such a file is refused before anything is written or truncated.
Result<UniqueFd> OpenEntry(std::string_view op, const FileBeneath& file, int flags, mode_t mode) {
  base::Result<UniqueFd> root = OpenFolder(file.root);
  if (!root) return BeneathError(op, file, root.error());
  const bool writes = (flags & O_ACCMODE) != O_RDONLY || (flags & O_TRUNC) != 0;
  const bool guarded = writes && InOwnFolder(file);
  base::Result<UniqueFd> opened = OpenBeneath(root->get(), file.relative.string(),
                                              guarded ? flags & ~O_TRUNC : flags, mode, file.links);
  if (!opened) return BeneathError(op, file, opened.error());
  if (!guarded) return std::move(*opened);
  struct stat st;
  if (::fstat(opened->get(), &st) != 0) return ErrnoError(op, file.Path(), errno);
  if (!S_ISREG(st.st_mode)) return std::move(*opened);
  if (st.st_nlink > 1) {
    return Error(kLeadsOutside,
                 fmt::format("{} {}: the file is a hard link ({} names, maybe one outside {}) — "
                             "refused; remove it and the program makes a file of its own",
                             op, file.Path().string(), st.st_nlink, file.root.string()));
  }
  if ((flags & O_TRUNC) != 0 && ::ftruncate(opened->get(), 0) != 0) {
    return ErrnoError(op, file.Path(), errno);
  }
  return std::move(*opened);
}

int OpenRetry(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Writes all of `data`; returns 0 or the errno of the failure.
int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Follows symbolic links at the end of `path` until it names something that
// is not a link, or nothing at all (a dangling link names the file it would
// create). Folders along the way are left as they are.
Result<std::filesystem::path> ResolveFinalPath(const std::filesystem::path& path) {
  std::filesystem::path current = path;
  for (int hops = 0;; ++hops) {
    struct stat st;
    if (::lstat(current.c_str(), &st) != 0) {
      if (errno == ENOENT) return current;
      return ErrnoError("write", path, errno);
    }
    if (!S_ISLNK(st.st_mode)) return current;
    if (hops == kMaxLinkHops) return ErrnoError("write", path, ELOOP);
    std::error_code ec;
    std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec) return ErrnoError("write", path, ec.value());
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
}

// Writes `data` as the file `name` of the open folder `dir`, atomically (see
// WriteFileAtomic); `path` names it in messages. A link named `name` is
// replaced, not followed.
Result<> WriteAtomicAt(int dir, const std::string& name, const std::filesystem::path& path,
                       std::string_view data, mode_t mode_if_new) {
  if (name.empty() || name == "." || name == "..") {
    return Fail(kInvalidArgument, "write {}: not a file name", path.string());
  }
  struct stat old;
  bool has_old = ::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!has_old && errno != ENOENT) return ErrnoError("write", path, errno);
  if (has_old && !S_ISREG(old.st_mode)) has_old = false;  // a link or other entry is replaced

  // An existing file's content may be private: keep the temporary file private
  // until it carries the old mode.
  const mode_t create_mode = has_old ? 0600 : (mode_if_new & 07777);
  // What a killed writer left here goes first.
  SweepTempFiles(dir);
  Result<TempFile> created = CreateTempFile(dir, name, create_mode);
  if (!created) return ErrnoError("write", path, ErrnoOf(created.error()));
  TempFile temp = std::move(*created);
  bool renamed = false;
  struct TempRemover {
    int dir;
    const std::string& temp;
    const bool& renamed;
    ~TempRemover() {
      if (!renamed) ::unlinkat(dir, temp.c_str(), 0);
    }
  } remover{dir, temp.name, renamed};

  if (int err = WriteAll(temp.fd.get(), data); err != 0) return ErrnoError("write", path, err);
  if (::fsync(temp.fd.get()) != 0) return ErrnoError("write", path, errno);
  if (has_old) {
    // Best effort: only a privileged writer can give the file back to another
    // owner. Ownership goes first because changing it clears set-id bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(temp.fd.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(temp.fd.get(), old.st_mode & 07777) != 0) return ErrnoError("write", path, errno);
  }
  // Renamed while still open (and locked), so no sweep takes it on the way.
  if (::renameat(dir, temp.name.c_str(), dir, name.c_str()) != 0) {
    return ErrnoError("write", path, errno);
  }
  renamed = true;
  // Synced above: closing cannot lose what was written.
  (void)temp.fd.Close();
  // Some file systems cannot sync folders at all; nothing more can be done there.
  if (::fsync(dir) != 0 && errno != EINVAL && errno != ENOTSUP && errno != EBADF) {
    return ErrnoError("write", path, errno);
  }
  return Ok();
}

// Reads a whole opened file (see ReadFile); `path` names it in messages.
Result<std::string> ReadOpened(UniqueFd file, const std::filesystem::path& path, size_t max_bytes) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return ErrnoError("read", path, errno);
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    return Fail("read {}: not a regular file", path.string());
  }
  if (S_ISDIR(st.st_mode)) return ErrnoError("read", path, EISDIR);
  auto too_large = [&] {
    return Fail(kTooLarge, "read {}: file is larger than {} bytes", path.string(), max_bytes);
  };
  if (S_ISREG(st.st_mode) && static_cast<uintmax_t>(st.st_size) > max_bytes) return too_large();
  int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);

  // The size is only a hint: the file may grow while read, and files under
  // /proc report zero. One byte past the cap tells "too large" from "exactly full".
  const size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
  size_t hint = S_ISREG(st.st_mode) ? static_cast<size_t>(st.st_size) : 0;
  std::string out(std::min(hint, max_bytes) + 1, '\0');
  size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used >= limit) return too_large();
      out.resize(std::min(std::max(out.size() * 2, size_t{4096}), limit));
    }
    ssize_t n = ::read(file.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path, errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > max_bytes) return too_large();
  out.resize(used);
  return out;
}

// Appends to an opened file (see AppendLine); `path` names it in messages.
Result<> AppendOpened(UniqueFd file, const std::filesystem::path& path, std::string_view line) {
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return ErrnoError("append", path, errno);
  std::string record;
  record.reserve(line.size() + 2);
  if (st.st_size > 0) {
    char last = '\n';
    ssize_t n;
    do {
      n = ::pread(file.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return ErrnoError("append", path, errno);
    if (n == 1 && last != '\n') record.push_back('\n');
  }
  record.append(line);
  record.push_back('\n');
  if (int err = WriteAll(file.get(), record); err != 0) return ErrnoError("append", path, err);
  if (int err = file.Close(); err != 0) return ErrnoError("append", path, err);
  return Ok();
}

Result<> CheckLine(const std::filesystem::path& path, std::string_view line) {
  if (line.find('\n') != std::string_view::npos) {
    return Fail(kInvalidArgument, "append {}: line contains a line break", path.string());
  }
  return Ok();
}

}  // namespace

Result<> WriteFileAtomic(const std::filesystem::path& path, std::string_view data,
                         mode_t mode_if_new) {
  QUOREL_ASSIGN_OR_RETURN(std::filesystem::path target, ResolveFinalPath(path));
  std::string base = target.filename().string();
  if (base.empty() || base == "." || base == "..") {
    return Fail(kInvalidArgument, "write {}: not a file name", path.string());
  }
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return ErrnoError("write", path, errno);
  return WriteAtomicAt(dir.get(), base, path, data, mode_if_new);
}

Result<> WriteFileAtomic(const FileBeneath& file, std::string_view data, mode_t mode_if_new) {
  const std::filesystem::path path = file.Path();
  base::Result<UniqueFd> root = OpenFolder(file.root);
  if (!root) return BeneathError("write", file, root.error());
  base::Result<EntryBeneath> entry =
      OpenParentBeneath(root->get(), file.relative.string(), file.links);
  if (!entry) return BeneathError("write", file, entry.error());
  return WriteAtomicAt(entry->parent.get(), entry->name, path, data, mode_if_new);
}

Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  // Non-blocking so that opening a pipe cannot hang; cleared for the read.
  UniqueFd file(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file) return ErrnoError("read", path, errno);
  return ReadOpened(std::move(file), path, max_bytes);
}

Result<std::string> ReadFile(const FileBeneath& file, size_t max_bytes) {
  base::Result<UniqueFd> root = OpenFolder(file.root);
  if (!root) return BeneathError("read", file, root.error());
  base::Result<UniqueFd> opened =
      OpenBeneath(root->get(), file.relative.string(), O_RDONLY | O_NONBLOCK, 0, file.links);
  if (!opened) return BeneathError("read", file, opened.error());
  return ReadOpened(std::move(*opened), file.Path(), max_bytes);
}

Result<> AppendLine(const std::filesystem::path& path, std::string_view line, mode_t mode_if_new) {
  QUOREL_RETURN_IF_ERROR(CheckLine(path, line));
  UniqueFd file(OpenRetry(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode_if_new));
  if (!file) return ErrnoError("append", path, errno);
  return AppendOpened(std::move(file), path, line);
}

Result<> AppendLine(const FileBeneath& file, std::string_view line, mode_t mode_if_new) {
  QUOREL_RETURN_IF_ERROR(CheckLine(file.Path(), line));
  QUOREL_ASSIGN_OR_RETURN(UniqueFd opened,
                          OpenEntry("append", file, O_RDWR | O_APPEND | O_CREAT, mode_if_new));
  return AppendOpened(std::move(opened), file.Path(), line);
}

Result<> MakeFolders(const FileBeneath& folder, mode_t mode) {
  base::Result<UniqueFd> root = OpenFolder(folder.root);
  if (!root) return BeneathError("mkdir", folder, root.error());
  base::Result<> made =
      MakeFoldersBeneath(root->get(), folder.relative.string(), mode, folder.links);
  if (!made) return BeneathError("mkdir", folder, made.error());
  return Ok();
}

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

FileBeneath InStateFolder(const std::filesystem::path& path) {
  std::filesystem::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  // The nearest ".quorel" above the entry roots it.
  std::filesystem::path root;
  std::filesystem::path below;
  for (const std::filesystem::path& element : clean) {
    below /= element;
    if (element == ".quorel") {
      root /= below;
      below.clear();
    }
  }
  if (!root.empty() && !below.empty()) return StateEntry(root, below);
  std::filesystem::path parent = clean.parent_path();
  if (parent.empty()) parent = ".";
  return StateEntry(parent, clean.filename());
}

FileBeneath WorkspaceEntry(const std::filesystem::path& workspace,
                           const std::filesystem::path& relative) {
  const std::filesystem::path clean = relative.lexically_normal();
  const bool in_state = clean.begin() != clean.end() && *clean.begin() == ".quorel";
  return FileBeneath{workspace, relative,
                     in_state ? BeneathLinks::kBelowFirstNone : BeneathLinks::kWithin};
}

bool Exists(const FileBeneath& file) {
  base::Result<UniqueFd> root = OpenFolder(file.root);
  if (!root) return false;
  base::Result<EntryBeneath> entry =
      OpenParentBeneath(root->get(), file.relative.string(), file.links);
  if (!entry) return false;
  struct stat st;
  return ::fstatat(entry->parent.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<UniqueFd> OpenFile(const FileBeneath& file, int flags, mode_t mode) {
  return OpenEntry("open", file, flags, mode);
}

Result<> RemoveFile(const FileBeneath& file) {
  base::Result<UniqueFd> root = OpenFolder(file.root);
  if (!root) {
    if (root.error().Is(kNotFound)) return Ok();
    return BeneathError("remove", file, root.error());
  }
  base::Result<EntryBeneath> entry =
      OpenParentBeneath(root->get(), file.relative.string(), file.links);
  if (!entry) {
    if (entry.error().Is(kNotFound)) return Ok();
    return BeneathError("remove", file, entry.error());
  }
  if (::unlinkat(entry->parent.get(), entry->name.c_str(), 0) != 0 && errno != ENOENT) {
    return ErrnoError("remove", file.Path(), errno);
  }
  return Ok();
}

Result<> RemoveTree(const FileBeneath& folder) {
  base::Result<UniqueFd> root = OpenFolder(folder.root);
  if (!root) {
    if (root.error().Is(kNotFound)) return Ok();
    return BeneathError("remove", folder, root.error());
  }
  base::Result<> removed = RemoveTreeBeneath(root->get(), folder.relative.string(), folder.links);
  if (!removed) return BeneathError("remove", folder, removed.error());
  return Ok();
}

Result<std::vector<FolderEntry>> ListEntries(const FileBeneath& folder) {
  base::Result<UniqueFd> root = OpenFolder(folder.root);
  if (!root) return BeneathError("list", folder, root.error());
  base::Result<UniqueFd> dir =
      OpenBeneath(root->get(), folder.relative.string(), O_RDONLY | O_DIRECTORY, 0, folder.links);
  if (!dir) return BeneathError("list", folder, dir.error());
  base::Result<std::vector<FolderEntry>> entries = ListFolderEntries(dir->get());
  if (!entries) return BeneathError("list", folder, entries.error());
  return std::move(*entries);
}

std::chrono::system_clock::time_point ModTime(const FolderEntry& entry) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(entry.st.st_mtim.tv_sec) +
          std::chrono::nanoseconds(entry.st.st_mtim.tv_nsec)));
}

}  // namespace quorel::base
