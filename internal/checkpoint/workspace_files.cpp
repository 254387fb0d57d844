/*
 * Removes one path by walking down from the root through open folder descriptors instead of giving
 * the system the whole path. The path is first checked as text, then each folder is opened
 * relative to the one before it, and the last element is unlinked from the folder held open. A
 * link put in place of a folder already passed therefore does not redirect the later steps.
 */
#include "internal/checkpoint/workspace_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace quorel::checkpoint {
namespace {

// Owns one descriptor and closes it once, so copying is forbidden. A negative value means there is
// nothing to close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

std::string Reason(int err) { return std::strerror(err); }

// Joins the first count parts: a, b, c with a count of 2 gives "a/b".
std::string JoinPrefix(const std::vector<std::string_view>& parts, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

}  // namespace

base::Result<Removal> RemoveBelow(const std::filesystem::path& root, std::string_view relative) {
  if (!relative.empty() && relative.back() == '/') relative.remove_suffix(1);
  std::vector<std::string_view> parts;
  bool valid = !relative.empty() && relative.front() != '/';
  // start may equal the size, so a slash still left at the end yields an empty part and the path
  // is refused: "a//" loses one slash, then fails.
  for (size_t start = 0; valid && start <= relative.size();) {
    size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view part = relative.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") valid = false;
    parts.push_back(part);
    start = end + 1;
  }
  if (!valid) return base::Fail(base::kInvalidArgument, "unsafe path");

  // Links are followed here, so the root itself may be one; the rule applies to the folders below
  // it.
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return base::Fail("open {}: {}", root.string(), Reason(errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string name(parts[i]);
    int next = openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
      dir.Reset(next);
      continue;
    }
    // Saved at once, because the fstatat call below may overwrite errno.
    const int err = errno;
    if (err == ENOENT) return Removal{RemoveOutcome::kAlreadyGone, {}};
    struct stat st {};
    // Has to come before the ENOTDIR test, since opening a link this way can give that error too.
    // If b is a link in a/b/c, the result names "a/b".
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return Removal{RemoveOutcome::kBehindSymlink, JoinPrefix(parts, i + 1)};
    }
    // A file now stands where the folder was: the path cannot exist.
    if (err == ENOTDIR) return Removal{RemoveOutcome::kAlreadyGone, {}};
    return base::Fail("{}", Reason(err));
  }

  const std::string leaf(parts.back());
  if (unlinkat(dir.get(), leaf.c_str(), 0) == 0) return Removal{};
  int err = errno;
  // Linux reports EISDIR when unlinkat meets a folder. The second call removes it only if it is
  // empty.
  if (err == EISDIR) {
    if (unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) == 0) return Removal{};
    err = errno;
  }
  if (err == ENOENT || err == ENOTDIR) return Removal{RemoveOutcome::kAlreadyGone, {}};
  return base::Fail("{}", Reason(err));
}

}  // namespace quorel::checkpoint
