/*
 * Creates locked temporary files beside their final names and removes those whose writers are
 * gone. The two sides agree through flock: a writer locks its file right after creating it, and
 * RemoveLeftover must win the same lock before it unlinks. Since a lock belongs to the open file
 * and not to its name, each side also checks, once it holds the lock, that the name still leads to
 * that file. The sweeps differ only in how they find candidates; IsTempFileName picks the names
 * and RemoveLeftover decides.
 */
#include "internal/base/temp_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "internal/base/beneath.h"
#include "internal/base/errno_error.h"
#include "internal/base/random.h"

namespace quorel::base {
namespace {

constexpr size_t kRandomBytes = 6;
constexpr int kMaxAttempts = 16;
constexpr std::string_view kTmp = ".tmp-";

std::string SystemText(int err) { return std::error_code(err, std::generic_category()).message(); }

bool AllOf(std::string_view text, std::string_view set) {
  return !text.empty() && text.find_first_not_of(set) == std::string_view::npos;
}
bool Hex(std::string_view text, size_t digits) {
  return text.size() == digits && AllOf(text, "0123456789abcdef");
}

// The final name cut so that ".<name>.tmp-<hex>" fits in one path element,
// never inside a UTF-8 character.
std::string_view TempBase(std::string_view name) {
  // With NAME_MAX at 255 this is 255 - (1 + 5 + 12) = 237 bytes.
  constexpr size_t kMax = NAME_MAX - (1 + kTmp.size() + 2 * kRandomBytes);
  if (name.size() <= kMax) return name;
  // Steps back from a continuation byte (10xxxxxx) to the start of its character. With 120
  // two-byte letters, byte 237 is the second half of one, so the cut moves to 236 and 118 whole
  // letters stay.
  size_t cut = kMax;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  return name.substr(0, cut);
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes `name` from `dir` when it is a leftover (see SweepTempFiles).
bool RemoveLeftover(int dir, const std::string& name) {
  // O_NONBLOCK keeps a FIFO under such a name from blocking the open, and O_NOFOLLOW makes a
  // symbolic link fail here; whatever else opens is judged by fstat below.
  const int raw = ::openat(dir, name.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return false;
  UniqueFd fd(raw);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return false;
  }
  // A writer holds its file locked while it is open.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Between the open and the lock another sweep may have removed the name and a writer taken it
  // again; unlinking by name would then delete a different file.
  struct stat now;
  if (::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(st, now)) {
    return false;
  }
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

size_t SweepTree(int dir, int depth) {
  // At depth 0 only this folder is swept, so depth 3 covers the folder and three levels below it.
  if (depth <= 0) return SweepTempFiles(dir);
  // One listing serves both the leftovers and the folders below.
  Result<std::vector<FolderEntry>> entries = ListFolderEntries(dir);
  if (!entries) return 0;
  size_t removed = 0;
  for (const FolderEntry& e : *entries) {
    if (IsTempFileName(e.name)) {
      if (RemoveLeftover(dir, e.name)) ++removed;
      // A matching name is never descended into, even when it is a folder.
      continue;
    }
    if (!S_ISDIR(e.st.st_mode)) continue;
    Result<UniqueFd> sub =
        OpenBeneath(dir, e.name, O_RDONLY | O_DIRECTORY, 0, BeneathLinks::kNoLinks);
    if (sub) removed += SweepTree(sub->get(), depth - 1);
  }
  return removed;
}

}  // namespace

Result<TempFile> CreateTempFile(int dir, std::string_view name, mode_t mode) {
  const std::string_view base = TempBase(name);
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    TempFile temp;
    temp.name = fmt::format(".{}{}{}", base, kTmp, RandomHex(kRandomBytes));
    int raw;
    do {
      raw = ::openat(dir, temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     mode & 07777);
    } while (raw < 0 && errno == EINTR);
    if (raw < 0) {
      if (errno == EEXIST) continue;
      // Saved first, since building the message may change errno.
      const int err = errno;
      return ErrnoError(err, SystemText(err));
    }
    temp.fd = UniqueFd(raw);
    // Locked before anything is written. A sweep that took the file first
    // removes it: then a new name is drawn.
    if (::flock(temp.fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat mine;
    struct stat named;
    if (::fstat(temp.fd.get(), &mine) != 0 ||
        ::fstatat(dir, temp.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !SameFile(mine, named)) {
      continue;
    }
    return temp;
  }
  return ErrnoError(EEXIST, SystemText(EEXIST));
}

bool IsTempFileName(std::string_view name) {
  if (!name.starts_with('.')) return false;
  if (name.starts_with(".docx-save-")) return Hex(name.substr(11), 12);
  if (name.starts_with(".quorel-") && name.ends_with(".tmp") && name.size() == 8 + 16 + 4) {
    return Hex(name.substr(8, 16), 16);
  }
  // The last marker counts, as the final name may contain one itself: ".a.tmp-b.tmp-0123456789ab"
  // is judged by the digits at its end.
  const size_t tmp = name.rfind(kTmp);
  if (tmp == std::string_view::npos || tmp < 2) return false;  // ".<at least one>.tmp-"
  const std::string_view suffix = name.substr(tmp + kTmp.size());
  if (Hex(suffix, 2 * kRandomBytes)) return true;
  // "<pid>-<n>"
  const size_t dash = suffix.find('-');
  return dash != std::string_view::npos && AllOf(suffix.substr(0, dash), "0123456789") &&
         AllOf(suffix.substr(dash + 1), "0123456789");
}

size_t SweepTempFiles(int dir) {
  // The folder opened anew to be listed: `dir` may have been opened only
  // as a path.
  const int raw = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return 0;
  const UniqueFd listed(raw);
  Result<std::vector<std::string>> names = ListFolder(listed.get());
  if (!names) return 0;
  size_t removed = 0;
  for (const std::string& name : *names) {
    if (IsTempFileName(name) && RemoveLeftover(dir, name)) ++removed;
  }
  return removed;
}

size_t SweepTempFiles(const FileBeneath& folder) {
  Result<UniqueFd> dir = OpenFile(folder, O_RDONLY | O_DIRECTORY);
  return dir ? SweepTempFiles(dir->get()) : 0;
}

size_t SweepTempFileTree(const FileBeneath& folder, int depth) {
  Result<UniqueFd> dir = OpenFile(folder, O_RDONLY | O_DIRECTORY);
  return dir ? SweepTree(dir->get(), depth) : 0;
}

}  // namespace quorel::base
