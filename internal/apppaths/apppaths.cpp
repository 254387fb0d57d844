/*
 * Holds the workspace root and derives the program's folders from it and from the user's
 * environment. Paths are computed anew at each call, so a change of root, XDG_CONFIG_HOME or HOME
 * takes effect at once. Without a user configuration folder, the per-user and per-machine paths
 * fall back to the workspace state folder. Building a path does not touch the disk;
 * MakePrivateFolder creates folders, and MakeUserDir adds the tightening of permissions.
 */
#include "internal/apppaths/apppaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <system_error>

#include "internal/base/beneath.h"

namespace quorel::apppaths {
namespace {

std::shared_mutex& RootMutex() {
  static std::shared_mutex mu;
  return mu;
}

// Callers must hold RootMutex() while they use this reference. The local static is built at first
// use, so a call from another file's static initialiser finds it ready.
std::filesystem::path& StoredRoot() {
  static std::filesystem::path root;
  return root;
}

std::filesystem::path DefaultRoot() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // The current folder may have been deleted or be unreadable; "." keeps the root non-empty even
  // then.
  if (ec || cwd.empty()) return ".";
  std::filesystem::path abs = std::filesystem::absolute(cwd, ec);
  return ec ? cwd : abs.lexically_normal();
}

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

// Lexically normalised, without a trailing separator (except for "/").
std::filesystem::path Clean(const std::filesystem::path& p) {
  // "/a/b/" keeps its trailing separator when normalised and so has no filename; parent_path()
  // then gives "/a/b". "/" has no relative part and stays whole.
  std::filesystem::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace

std::filesystem::path Root() {
  {
    std::shared_lock lock(RootMutex());
    // The copy to return is made while the lock is still held. The default below is not stored, so
    // until SetRoot it follows the process's current folder.
    if (!StoredRoot().empty()) return StoredRoot();
  }
  return DefaultRoot();
}

void SetRoot(std::string_view folder) {
  std::string_view trimmed = TrimSpace(folder);
  if (trimmed.empty()) return;
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(trimmed), ec);
  std::filesystem::path value = ec ? std::filesystem::path(trimmed) : Clean(abs);
  std::unique_lock lock(RootMutex());
  StoredRoot() = std::move(value);
}

std::filesystem::path Dir() { return Clean(Root() / ".quorel"); }

base::Result<> CheckStateFolder(const std::filesystem::path& workspace) {
  base::Result<base::UniqueFd> root = base::OpenFolder(workspace);
  if (!root) return base::Ok();  // the workspace's own errors are reported where it is opened
  base::Result<base::UniqueFd> state = base::OpenBeneath(root->get(), ".quorel", O_PATH);
  // Only a link leading outside is refused; other failures to open, a missing folder among them,
  // pass. O_PATH is enough because the folder is only located, not read.
  if (!state && state.error().Is(base::kLeadsOutside)) {
    std::error_code ec;
    // The target serves the message alone: if it cannot be read, the refusal still stands and
    // shows "?".
    const std::filesystem::path target = std::filesystem::read_symlink(workspace / ".quorel", ec);
    return base::Fail(base::kLeadsOutside,
                      "the workspace's .quorel folder is a link leading out of it (to {}): remove "
                      "the link or open another folder",
                      ec ? std::string("?") : target.string());
  }
  return base::Ok();
}

std::optional<std::filesystem::path> UserConfigDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0' && std::filesystem::path(xdg).is_absolute()) {
    return Clean(xdg);
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return Clean(std::filesystem::path(home) / ".config");
}

std::filesystem::path UserDir() {
  std::optional<std::filesystem::path> config = UserConfigDir();
  if (!config) return Dir();
  return Clean(*config / "quorel");
}

std::filesystem::path MachineDir(std::initializer_list<std::string_view> parts) {
  std::optional<std::filesystem::path> config = UserConfigDir();
  std::filesystem::path base = config ? *config / "quorel" / "machine" : Dir() / "machine";
  // With HOME=/home/u and no XDG_CONFIG_HOME, the parts "a" and "b" give
  // /home/u/.config/quorel/machine/a/b. Parts must be relative, since appending an absolute path
  // replaces everything before it.
  for (std::string_view part : parts) base /= std::filesystem::path(part);
  return Clean(base);
}

base::Result<> MakePrivateFolder(const std::filesystem::path& folder) {
  if (folder.empty()) return base::Ok();
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return base::Ok();
  const std::filesystem::path parent = folder.parent_path();
  // Parents come first, as mkdir makes one level only. The recursion stops at an existing folder,
  // at the empty parent of a relative path, or at "/", which is its own parent.
  if (parent != folder) QUOREL_RETURN_IF_ERROR(MakePrivateFolder(parent));
  // EEXIST is accepted because another process may create the folder between the check above and
  // this call.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail("mkdir {}: {}", folder.string(),
                      std::error_code(errno, std::generic_category()).message());
  }
  return base::Ok();
}

base::Result<std::filesystem::path> MakeUserDir() {
  const std::filesystem::path dir = UserDir();
  QUOREL_RETURN_IF_ERROR(MakePrivateFolder(dir));
  // A folder made by an earlier version (or by hand) may be open to others.
  struct stat st {};
  // 077 covers the group and other bits: 0755 leaves 055 and is tightened, 0700 leaves 0 and is
  // not touched. A folder owned by another user is left as it is, and its path is still returned.
  if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    if (::chmod(dir.c_str(), 0700) != 0) {
      return base::Fail("chmod {}: {}", dir.string(),
                        std::error_code(errno, std::generic_category()).message());
    }
  }
  return dir;
}

}  // namespace quorel::apppaths
