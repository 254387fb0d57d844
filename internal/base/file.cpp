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

#include "internal/base/random.h"

namespace quorel::base {
namespace {

// Symbolic links followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;
// Attempts at a fresh temporary name before giving up.
constexpr int kMaxTempAttempts = 8;
// Random part of a temporary file name, in bytes (twice as many hex digits).
constexpr size_t kTempRandomBytes = 6;

// "<op> <path>: <strerror>", with the sentinel callers branch on.
Error ErrnoError(std::string_view op, const std::filesystem::path& path, int err) {
  std::string text = fmt::format("{} {}: {}", op, path.string(),
                                 std::error_code(err, std::generic_category()).message());
  switch (err) {
    case ENOENT:
      return Error(kNotFound, std::move(text));
    case EACCES:
    case EPERM:
      return Error(kPermissionDenied, std::move(text));
    default:
      return Error(std::move(text));
  }
}

class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's errno (0 on success): on some file systems
  // a failed write only shows up here.
  int Close() {
    int fd = std::exchange(fd_, -1);
    if (fd < 0 || ::close(fd) == 0) return 0;
    return errno;
  }

 private:
  int fd_;
};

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

// The base name cut so that ".<base>.tmp-<hex>" fits in one path component,
// without splitting a UTF-8 sequence.
std::string TempBase(std::string base) {
  constexpr size_t kOverhead = 1 + 5 + 2 * kTempRandomBytes;  // ".", ".tmp-", hex
  constexpr size_t kMax = NAME_MAX - kOverhead;
  if (base.size() <= kMax) return base;
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(base[cut]) & 0xC0) == 0x80) --cut;
  base.resize(cut);
  return base;
}

int SyncFolder(const std::filesystem::path& folder) {
  UniqueFd dir(OpenRetry(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return errno;
  // Some file systems cannot sync folders at all; nothing more can be done there.
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) return errno;
  return 0;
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

  struct stat old;
  bool has_old = ::stat(target.c_str(), &old) == 0;
  if (!has_old && errno != ENOENT) return ErrnoError("write", path, errno);

  // An existing file's content may be private: keep the temporary file private
  // until it carries the old mode.
  mode_t create_mode = has_old ? 0600 : (mode_if_new & 07777);
  std::string temp_base = TempBase(base);
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kMaxTempAttempts && fd < 0; ++attempt) {
    temp = folder / fmt::format(".{}.tmp-{}", temp_base, RandomHex(kTempRandomBytes));
    fd = OpenRetry(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
    if (fd < 0 && errno != EEXIST) return ErrnoError("write", path, errno);
  }
  if (fd < 0) return ErrnoError("write", path, EEXIST);
  UniqueFd file(fd);
  bool renamed = false;
  struct TempRemover {
    const std::filesystem::path& temp;
    const bool& renamed;
    ~TempRemover() {
      if (!renamed) ::unlink(temp.c_str());
    }
  } remover{temp, renamed};

  if (int err = WriteAll(file.get(), data); err != 0) return ErrnoError("write", path, err);
  if (::fsync(file.get()) != 0) return ErrnoError("write", path, errno);
  if (has_old) {
    // Best effort: only a privileged writer can give the file back to another
    // owner. Ownership goes first because changing it clears set-id bits.
    if (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) {
      [[maybe_unused]] int ignored = ::fchown(file.get(), old.st_uid, old.st_gid);
    }
    if (::fchmod(file.get(), old.st_mode & 07777) != 0) return ErrnoError("write", path, errno);
  }
  if (int err = file.Close(); err != 0) return ErrnoError("write", path, err);
  if (::rename(temp.c_str(), target.c_str()) != 0) return ErrnoError("write", path, errno);
  renamed = true;
  if (int err = SyncFolder(folder); err != 0) return ErrnoError("write", path, err);
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path, size_t max_bytes) {
  // Non-blocking so that opening a pipe cannot hang; cleared below for the read.
  UniqueFd file(OpenRetry(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return ErrnoError("read", path, errno);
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

Result<> AppendLine(const std::filesystem::path& path, std::string_view line, mode_t mode_if_new) {
  if (line.find('\n') != std::string_view::npos) {
    return Fail(kInvalidArgument, "append {}: line contains a line break", path.string());
  }
  UniqueFd file(OpenRetry(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, mode_if_new));
  if (file.get() < 0) return ErrnoError("append", path, errno);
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

bool Exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

}  // namespace quorel::base
