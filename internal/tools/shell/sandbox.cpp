#include "internal/tools/shell/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "internal/apppaths/apppaths.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/child_env.h"
#include "internal/tools/shell/kernel_files.h"
#include "internal/tools/shell/seccomp_filter.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// Credential folders and files of the home folder, hidden from every command
// (a read-only one sees no home folder at all but the workspace). Those under
// .config and .local/share are also looked for under XDG_CONFIG_HOME and
// XDG_DATA_HOME.
constexpr std::array<std::string_view, 26> kHomeCredentials = {
    ".ssh",
    ".gnupg",
    ".aws",
    ".netrc",
    ".git-credentials",
    ".config/git/credentials",
    ".config/gh",
    ".docker",
    ".npmrc",
    ".pgpass",
    ".kube",
    ".config/gcloud",
    ".azure",
    ".password-store",
    ".local/share/keyrings",
    ".mozilla",
    ".config/chromium",
    ".config/google-chrome",
    ".config/google-chrome-beta",
    ".config/google-chrome-unstable",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/opera",
    ".config/yandex-browser",
    ".config/rclone",
};
// Variables of the user's environment that name where a tool keeps its
// credentials, or a configuration that may hold them: a file, a folder, or a
// list of files; of a folder, the `entries` that are the store (none: the
// folder is the store). A read-only command sees none of these places unless
// they lie in a folder it sees (the system's, a toolchain's, the workspace):
// there they are hidden, as they are from approved commands everywhere.
struct StoreVariable {
  std::string_view name;
  bool list = false;  // places separated by ':'
  std::array<std::string_view, 2> entries = {"", ""};
};
constexpr StoreVariable kStoreVariables[] = {
    {"AWS_SHARED_CREDENTIALS_FILE"},
    {"AWS_CONFIG_FILE"},
    {"AWS_WEB_IDENTITY_TOKEN_FILE"},
    {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE"},
    {"AZURE_CONFIG_DIR"},
    {"AZURE_FEDERATED_TOKEN_FILE"},
    {"CLOUDSDK_CONFIG"},
    {"GOOGLE_APPLICATION_CREDENTIALS"},
    {"OCI_CLI_CONFIG_FILE"},
    {"BOTO_CONFIG"},
    {"DOCKER_CONFIG"},
    {"DOCKER_CERT_PATH"},
    {"REGISTRY_AUTH_FILE"},
    {"HELM_REGISTRY_CONFIG"},
    {"KUBECONFIG", true},
    {"GNUPGHOME"},
    {"PASSWORD_STORE_DIR"},
    {"SOPS_AGE_KEY_FILE"},
    {"ANSIBLE_VAULT_PASSWORD_FILE"},
    {"RESTIC_PASSWORD_FILE"},
    {"VAULT_CLIENT_KEY"},
    {"PGSSLKEY"},
    {"KRB5CCNAME"},  // "FILE:…" or "DIR:…" (the type is dropped)
    {"TF_CLI_CONFIG_FILE"},
    {"GH_CONFIG_DIR"},
    {"NPM_CONFIG_USERCONFIG"},
    {"npm_config_userconfig"},  // npm reads its variables in either case
    {"NPM_CONFIG_GLOBALCONFIG"},
    {"npm_config_globalconfig"},
    {"PIP_CONFIG_FILE"},
    {"POETRY_CONFIG_DIR"},
    {"HF_TOKEN_PATH"},
    {"NETRC"},
    {"PGPASSFILE"},
    {"RCLONE_CONFIG"},
    {"GIT_CONFIG_GLOBAL"},
    // The folders of these hold caches or the tool itself; only the files
    // with the tokens are the store.
    {"CARGO_HOME", false, {"credentials", "credentials.toml"}},
    {"GRADLE_USER_HOME", false, {"gradle.properties"}},
    {"HF_HOME", false, {"token", "stored_tokens"}},
    {"COMPOSER_HOME", false, {"auth.json"}},
    {"M2_HOME", false, {"conf/settings.xml"}},
    {"MAVEN_HOME", false, {"conf/settings.xml"}},
};
// Variables named by a prefix and a part of the rest: gcloud's token and
// credential files (CLOUDSDK_AUTH_ACCESS_TOKEN_FILE, …_CREDENTIAL_FILE_OVERRIDE).
constexpr std::pair<std::string_view, std::string_view> kStoreVariablePatterns[] = {
    {"CLOUDSDK_AUTH_", "_FILE"},
};
// The folders of the system's programs and their data that a read-only
// command sees (as links where they are links, as with a merged /usr).
constexpr std::array<std::string_view, 8> kSystemRoots = {"/usr",   "/bin",   "/sbin",   "/lib",
                                                          "/lib32", "/lib64", "/libx32", "/etc"};
// Variables passed to commands that name no toolchain: the private folders
// and the places of the host's sockets, which a read-only command gets empty.
constexpr std::array<std::string_view, 9> kNotToolchainVariables = {
    "HOME",           "SHELL",           "PWD",
    "TMPDIR",         "XDG_CONFIG_HOME", "XDG_DATA_HOME",
    "XDG_STATE_HOME", "XDG_CACHE_HOME",  "XDG_RUNTIME_DIR"};
// Places no toolchain folder may lie in or hold: the homes of all users and
// the kernel's and the host's sockets' folders.
constexpr std::array<std::string_view, 8> kNeverToolchain = {"/home", "/root", "/proc", "/sys",
                                                             "/dev",  "/tmp",  "/run",  "/var/run"};
// Folders where the host's Unix sockets live (X11, tmux, docker, ssh and gpg
// agents, the session bus): a read-only command gets empty read-only ones of
// its own.
constexpr std::array<std::string_view, 2> kScratchFolders = {"/tmp", "/dev/shm"};
constexpr std::array<std::string_view, 2> kSocketFolders = {"/run", "/var/run"};
// Files of the per-user folder that hold secrets: the session database with
// the saved provider keys, and the key that protects stored secrets.
constexpr std::array<std::string_view, 4> kUserSecretFiles = {"quorel.db", "quorel.db-wal",
                                                              "quorel.db-shm", "secret.key"};
// Files of the workspace's state folder whose content makes the system run commands.
constexpr std::array<std::string_view, 3> kCommandConfigs = {"hooks.json", "mcp.json", "cron.json"};
// Entries of a repository's .git folder that make git run programs or look elsewhere.
constexpr std::array<std::string_view, 5> kGitControl = {"config", "config.worktree", "commondir",
                                                         "hooks", "info"};
// Of those, the files a command may not create where they are missing: git
// takes its common folder (config and hooks included) and per-worktree
// configuration from them.
constexpr std::array<std::string_view, 2> kGitCreateDenied = {"commondir", "config.worktree"};
// How many entries of the visible folders are looked at for closed ones (for
// a program run as root); past it, the folder being looked at is hidden whole.
constexpr size_t kSystemScanEntries = 2000000;
// How deep; a folder deeper still is hidden whole.
constexpr int kSystemScanDepth = 64;
// Devices a read-only command may still write to under Landlock.
constexpr std::array<std::string_view, 2> kWritableDevices = {"/dev/null", "/dev/full"};
// How deep and how much of the state folder is searched for secret files.
constexpr int kStateScanDepth = 4;
constexpr size_t kStateScanEntries = 4096;

const base::ContextKey<const Sandbox*> kSandboxKey;
const base::ContextKey<CommandGrant> kGrantKey;

enum class Kind { kMissing, kFile, kFolder, kLink };

Kind KindOf(const fs::path& path, bool follow) {
  struct stat st;
  int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Kind::kMissing;
  if (S_ISLNK(st.st_mode)) return Kind::kLink;
  return S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kFile;
}

bool Exists(const fs::path& path) { return KindOf(path, true) != Kind::kMissing; }

// The path with every link resolved, as the kernel will see it; the path
// itself when that fails.
fs::path Real(const fs::path& path) {
  base::Result<fs::path> resolved = ResolvePath(path);
  return resolved ? *resolved : path;
}

// Whether `path` equals `dir` or lies below it (both absolute and clean).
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

// Secret files below `dir` (relative names from the workspace in `prefix`).
void ScanState(const fs::path& dir, const std::string& prefix, int depth, size_t& budget,
               std::vector<fs::path>& out) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (budget == 0) return;
    --budget;
    fs::path path = dir / name;
    std::string relative = prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    Kind kind = KindOf(path, false);
    if (kind == Kind::kFolder && depth > 0) {
      ScanState(path, relative, depth - 1, budget, out);
    } else if (kind != Kind::kFolder && HoldsSecrets(relative)) {
      out.push_back(path);
    }
  }
}

// `hidden` without the paths that hold the workspace (nothing that holds it
// may vanish from under it) and without those inside another hidden folder
// (hidden with it, and there is no place left in it to hide them again).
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

// The credential folders and files that exist, resolved: those of
// kHomeCredentials below each home, the ".config/…" ones below
// XDG_CONFIG_HOME too and the ".local/share/…" ones below XDG_DATA_HOME,
// and the stores the environment names.
std::vector<fs::path> CredentialPaths(const SandboxPaths& paths, const fs::path& workspace) {
  std::vector<fs::path> hidden;
  auto add = [&](const fs::path& root, std::string_view prefix) {
    if (root.empty()) return;
    for (std::string_view name : kHomeCredentials) {
      if (!name.starts_with(prefix)) continue;
      fs::path path = root / name.substr(prefix.size());
      if (Exists(path)) AddUnique(hidden, Real(path));
    }
  };
  add(paths.home, "");
  add(paths.account_home, "");
  add(paths.config_home, ".config/");
  add(paths.data_home, ".local/share/");
  // Only a file or a folder: a variable naming /dev/null (GIT_CONFIG_GLOBAL
  // often does) names no store, nor does one naming the root.
  for (const fs::path& store : paths.stores) {
    struct stat st;
    if (::stat(store.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) continue;
    if (fs::path real = Real(store); real != "/") AddUnique(hidden, std::move(real));
  }
  return Outermost(std::move(hidden), workspace);
}

// The user's private folders: the homes and the XDG folders (as given; empty
// ones left out).
std::vector<fs::path> PrivateFolders(const SandboxPaths& paths) {
  std::vector<fs::path> out;
  for (const fs::path* path : {&paths.home, &paths.account_home, &paths.config_home,
                               &paths.data_home, &paths.state_home, &paths.cache_home}) {
    if (!path->empty()) out.push_back(*path);
  }
  return out;
}

// The folders a read-only command gets empty (the places of the host's
// sockets, the runtime folder, the private folders), resolved and existing;
// `scratch` tells which of them stay writable. One that lies in another is
// left out (empty with it), unless the workspace, bound back over the
// other, holds it.
struct FreshFolder {
  fs::path path;
  bool scratch = false;
};
std::vector<FreshFolder> FreshFolders(const SandboxPaths& paths, const fs::path& workspace) {
  std::vector<FreshFolder> out;
  auto emptied_with = [&](const fs::path& outer, const fs::path& inner) {
    const bool bound_back = !workspace.empty() && inner != workspace && Within(outer, workspace) &&
                            Within(workspace, inner);
    return Within(outer, inner) && !bound_back;
  };
  auto add = [&](const fs::path& path, bool scratch) {
    if (path.empty() || KindOf(path, true) != Kind::kFolder) return;
    fs::path real = Real(path);
    if (real == "/") return;
    for (const FreshFolder& f : out) {
      if (emptied_with(f.path, real)) return;
    }
    std::erase_if(out, [&](const FreshFolder& f) { return emptied_with(real, f.path); });
    out.push_back({std::move(real), scratch});
  };
  for (std::string_view folder : kScratchFolders) add(fs::path(folder), false);
  for (std::string_view folder : kSocketFolders) add(fs::path(folder), false);
  add(paths.runtime_dir, false);
  for (const fs::path& folder : PrivateFolders(paths)) add(folder, false);
  return out;
}

// What a read-only command sees of the file system besides the workspace:
// the system's folders (links kept as links) and the toolchains' folders,
// resolved, none inside another.
struct SystemEntry {
  fs::path path;
  fs::path link;  // where a link points, as it is written; empty for a folder
};
struct ReadOnlyView {
  std::vector<SystemEntry> system;
  std::vector<fs::path> toolchains;
  // The folders bound: the system's that are no links, and the toolchains'.
  std::vector<fs::path> Folders() const {
    std::vector<fs::path> out;
    for (const SystemEntry& e : system) {
      if (e.link.empty()) out.push_back(e.path);
    }
    out.insert(out.end(), toolchains.begin(), toolchains.end());
    return out;
  }
};

ReadOnlyView ViewFor(const SandboxPaths& paths, const fs::path& workspace,
                     const std::vector<fs::path>& stores) {
  ReadOnlyView view;
  for (std::string_view name : kSystemRoots) {
    const fs::path path(name);
    const Kind kind = KindOf(path, false);
    if (kind == Kind::kFolder) {
      view.system.push_back({path, {}});
    } else if (kind == Kind::kLink) {
      std::error_code ec;
      fs::path target = fs::read_symlink(path, ec);
      if (!ec) view.system.push_back({path, std::move(target)});
    }
  }
  const std::vector<fs::path> system = view.Folders();
  std::vector<fs::path> closed_places;
  for (std::string_view name : kNeverToolchain) closed_places.push_back(Real(fs::path(name)));
  for (const fs::path* folder :
       {&paths.home, &paths.account_home, &paths.config_home, &paths.data_home, &paths.state_home,
        &paths.cache_home, &paths.user_dir, &paths.runtime_dir}) {
    if (!folder->empty()) closed_places.push_back(Real(*folder));
  }
  std::vector<fs::path> toolchains;
  for (const fs::path& named : paths.toolchains) {
    if (named.empty() || !named.is_absolute() || !Exists(named)) continue;
    fs::path real = Real(named);
    auto apart = [&](const fs::path& other) {
      return !Within(other, real) && !Within(real, other);
    };
    if (real == "/" || !std::all_of(closed_places.begin(), closed_places.end(), apart)) continue;
    if (!workspace.empty() && !apart(workspace)) continue;
    if (std::any_of(system.begin(), system.end(),
                    [&](const fs::path& f) { return Within(f, real); }))
      continue;
    if (std::any_of(stores.begin(), stores.end(),
                    [&](const fs::path& h) { return Within(h, real); }))
      continue;
    AddUnique(toolchains, std::move(real));
  }
  for (const fs::path& t : toolchains) {
    const bool inside_other =
        std::any_of(toolchains.begin(), toolchains.end(),
                    [&](const fs::path& o) { return o != t && Within(o, t); });
    if (!inside_other) view.toolchains.push_back(t);
  }
  return view;
}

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

// Everything a read-only command must not see of what it sees, but the
// closed entries of a program run as root (the caller adds them).
std::vector<fs::path> HiddenPaths(const SandboxPaths& paths, const fs::path& workspace,
                                  const std::vector<fs::path>& closed) {
  std::vector<fs::path> hidden;
  if (!workspace.empty()) {
    for (fs::path& path : HiddenWorkspaceFiles(workspace)) AddUnique(hidden, Real(path));
  }
  for (fs::path& path : CredentialPaths(paths, workspace)) AddUnique(hidden, std::move(path));
  if (!paths.user_dir.empty()) {
    for (std::string_view name : kUserSecretFiles) {
      fs::path path = paths.user_dir / name;
      if (Exists(path)) AddUnique(hidden, Real(path));
    }
  }
  if (!paths.runtime_dir.empty() && Exists(paths.runtime_dir)) {
    AddUnique(hidden, Real(paths.runtime_dir));
  }
  for (const fs::path& path : closed) AddUnique(hidden, path);
  return Outermost(std::move(hidden), workspace);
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

// ClosedEntries of each of `roots`, kept from the last walk of that folder
// while inotify saw no change in it (a mode, owner or entry changed, also by
// a later chmod): a change in /sys has /sys walked again, not /usr. Where the
// kernel cannot watch every folder of one, that one is walked anew each time.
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

// What a read-only command sees and what is hidden in it.
struct ReadOnlyPlan {
  ReadOnlyView view;
  std::vector<FreshFolder> fresh;
  std::vector<fs::path> hidden;
};

// `closed`: with the closed entries of a program run as root.
ReadOnlyPlan PlanReadOnly(const SandboxPaths& paths, const fs::path& workspace, bool closed) {
  ReadOnlyPlan plan;
  plan.view = ViewFor(paths, workspace, CredentialPaths(paths, workspace));
  plan.fresh = FreshFolders(paths, workspace);
  std::vector<fs::path> entries;
  if (closed && ::geteuid() == 0) {
    // The caller's binds are its own choice (a toolchain in the home that
    // the build check needs), as they were before.
    std::vector<fs::path> roots = plan.view.Folders();
    if (KindOf("/sys", false) == Kind::kFolder) roots.emplace_back("/sys");
    std::vector<std::string> skip;
    for (const FreshFolder& f : plan.fresh) skip.push_back(f.path.string());
    if (!workspace.empty()) skip.push_back(workspace.string());
    entries = CachedClosedEntries(roots, skip, workspace);
  }
  plan.hidden = HiddenPaths(paths, workspace, entries);
  return plan;
}

}  // namespace

std::vector<fs::path> MissingProtectedFiles(const fs::path& workspace) {
  std::vector<fs::path> out;
  if (workspace.empty()) return out;
  for (std::string_view name : kCommandConfigs) out.push_back(workspace / ".quorel" / name);
  fs::path git = workspace / ".git";
  if (KindOf(git, true) == Kind::kFolder) {
    for (std::string_view name : kGitCreateDenied) out.push_back(git / name);
  }
  std::erase_if(out, [](const fs::path& path) { return KindOf(path, false) != Kind::kMissing; });
  return out;
}

std::vector<fs::path> RemoveCreatedProtectedFiles(const std::vector<fs::path>& missing) {
  std::vector<fs::path> removed;
  for (const fs::path& path : missing) {
    if (KindOf(path, false) == Kind::kMissing) continue;
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) {
      base::Log("sandbox", "cannot remove {} that a command created: {}", path.string(),
                ec.message());
    }
    removed.push_back(path);
  }
  return removed;
}

namespace {

// The files that keep their content whatever a command may change.
std::vector<fs::path> ProtectedPaths(const SandboxPaths& paths, const fs::path& workspace) {
  std::vector<fs::path> out;
  if (!workspace.empty()) {
    for (std::string_view name : kCommandConfigs) {
      fs::path path = workspace / ".quorel" / name;
      if (Exists(path)) AddUnique(out, Real(path));
    }
    fs::path git = workspace / ".git";
    Kind kind = KindOf(git, true);
    if (kind == Kind::kFolder) {
      for (std::string_view name : kGitControl) {
        fs::path path = git / name;
        if (Exists(path)) AddUnique(out, Real(path));
      }
    } else if (kind == Kind::kFile) {
      AddUnique(out, Real(git));  // "gitdir: …" names the repository git obeys
    }
  }
  if (!paths.user_dir.empty() && Exists(paths.user_dir)) AddUnique(out, Real(paths.user_dir));
  return out;
}

// Folders made mount points of their own, so that a command can neither
// rename nor remove them to put other files in their place.
std::vector<fs::path> PinnedFolders(const fs::path& workspace) {
  std::vector<fs::path> out;
  if (workspace.empty()) return out;
  out.push_back(workspace);
  for (std::string_view name : {".quorel", ".git"}) {
    fs::path path = workspace / name;
    if (KindOf(path, true) == Kind::kFolder) AddUnique(out, Real(path));
  }
  return out;
}

// Read rights for all of `dir` but the hidden paths: a folder with nothing
// hidden below it gets one rule, one that holds something hidden is opened
// up entry by entry. Links get no rule of their own (what they lead to is
// judged where it lies).
void CoverReadable(const fs::path& dir, const std::vector<fs::path>& hidden,
                   std::vector<fs::path>& grants) {
  bool holds_hidden = false;
  for (const fs::path& h : hidden) {
    if (h == dir) return;
    if (Within(dir, h)) holds_hidden = true;
  }
  if (!holds_hidden) {
    grants.push_back(dir);
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = dir / name;
    Kind kind = KindOf(path, false);
    if (kind == Kind::kLink || kind == Kind::kMissing) continue;
    if (kind == Kind::kFolder) {
      CoverReadable(path, hidden, grants);
    } else if (std::find(hidden.begin(), hidden.end(), path) == hidden.end()) {
      grants.push_back(path);
    }
  }
}

// The sandbox's first process runs the command inside its PID namespace,
// whose processes all end when that first one does: after the command exits,
// it keeps the namespace up while another process of it still holds the output
// open (late output of a background job), for at most `wait`, then exits with
// the command's status. quorel-sandbox-init does this; where it cannot be
// opened, the shell script below does the same. When nothing but the
// namespace's first process and the script is left (the common case), the
// script ends at once, without starting a single program.
constexpr std::string_view kLingerScript = R"(
exec 3>&2 2>/dev/null 4<&0
"$@" 2>&3 3>&- <&4 4<&- &
wait $!
rc=$?
exec 2>&3 3>&- 4<&-
left=
for p in /proc/[0-9]*; do
  case ${p#/proc/} in 1|$$) ;; *) left=1; break ;; esac
done
[ -n "$left" ] || exit $rc
o=$(readlink /proc/$$/fd/1 2>/dev/null | tr -cd 0-9)
e=$(readlink /proc/$$/fd/2 2>/dev/null | tr -cd 0-9)
exec >/dev/null 2>&1 </dev/null
[ -n "$o$e" ] || exit $rc
n=0
while held=$(find /proc/[0-9]*/fd \( -path /proc/1/fd -o -path "/proc/$$/fd" \) -prune -o \
    \( -lname "pipe:?${o:-x}?" -o -lname "pipe:?${e:-x}?" \) -print -quit 2>/dev/null) &&
    [ -n "$held" ] && [ $n -lt ROUNDS ]; do
  n=$((n + 1))
  sleep 0.05
done
exit $rc
)";

// How often a read-only command is started in all when bwrap keeps finding
// a file or folder it was to hide gone.
constexpr int kStartsOnVanishedEntries = 4;

// Whether bwrap ended before the command started because a path it was to
// mount over had gone by then: what is hidden may go away between the listing
// and the mount (another program's folder under /var/tmp), and bwrap can make
// no mount point in the read-only tree.
bool EndedOnVanishedEntry(const base::ProcessResult& run) {
  if (run.end != base::ProcessEnd::kExited || run.exit_code != 1 || !run.out.empty()) return false;
  const std::string_view err = run.err;
  if (err.empty() || err.find('\n') != err.size() - 1) return false;
  for (std::string_view prefix : {"bwrap: Can't create file at ", "bwrap: Can't mkdir "}) {
    if (!err.starts_with(prefix)) continue;
    const std::string_view rest = err.substr(prefix.size());
    const size_t reason = rest.rfind(": ");
    return reason != std::string_view::npos &&
           KindOf(fs::path(rest.substr(0, reason)), false) == Kind::kMissing;
  }
  return false;
}

// `init`: the open init program, or -1 for the script.
std::vector<std::string> LingerCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds wait, int init) {
  std::vector<std::string> out;
  if (init >= 0) {
    out = {fmt::format("/proc/self/fd/{}", init), std::to_string(wait.count()), "--"};
  } else {
    std::string script(kLingerScript);
    const std::string mark = "ROUNDS";
    script.replace(script.find(mark), mark.size(), std::to_string(wait.count() / 50));
    out = {"/bin/sh", "-c", std::move(script), "sh"};
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// The init program `chosen`, else the one beside the program, else the one
// this build made; an invalid descriptor when none is a program file.
base::UniqueFd OpenInit(const std::optional<fs::path>& chosen) {
  std::vector<fs::path> candidates;
  if (chosen) {
    candidates.push_back(*chosen);
  } else {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) candidates.push_back(exe.parent_path() / "quorel-sandbox-init");
#ifdef QUOREL_SANDBOX_INIT_FILE
    candidates.emplace_back(QUOREL_SANDBOX_INIT_FILE);
#endif
  }
  for (const fs::path& path : candidates) {
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR) != 0) {
      return fd;
    }
  }
  return {};
}

base::Result<> ProbeBubblewrap(const std::string& bwrap) {
  base::ProcessOptions probe;
  probe.argv = {bwrap,
                "--unshare-user-try",
                "--cap-drop",
                "ALL",
                "--unshare-pid",
                "--unshare-net",
                "--die-with-parent",
                "--new-session",
                "--ro-bind",
                "/",
                "/",
                "--dev",
                "/dev",
                "--proc",
                "/proc",
                "true"};
  probe.stderr_cap = 4096;
  probe.timeout = std::chrono::seconds(10);
  base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), probe);
  if (!run) return std::unexpected(run.error());
  if (run->end != base::ProcessEnd::kExited || run->exit_code != 0) {
    std::string why(base::TrimSpace(run->err));
    if (why.empty()) why = fmt::format("exit code {}", run->exit_code);
    return base::Fail(base::kUnavailable, "bwrap cannot start a sandbox: {}", why);
  }
  return base::Ok();
}

}  // namespace

std::string_view MechanismName(SandboxMechanism mechanism) {
  switch (mechanism) {
    case SandboxMechanism::kBubblewrap:
      return "bubblewrap";
    case SandboxMechanism::kLandlock:
      return "landlock";
    case SandboxMechanism::kNone:
      return "none";
  }
  return "none";
}

SandboxPaths SandboxPaths::ForUser() {
  auto absolute = [](const char* value) {
    return value != nullptr && value[0] == '/' ? fs::path(value).lexically_normal() : fs::path();
  };
  SandboxPaths paths;
  paths.home = absolute(std::getenv("HOME"));
  // $HOME may point elsewhere than the user's own home, which then still holds
  // the user's files.
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    if (fs::path account = absolute(found->pw_dir); account != paths.home) {
      paths.account_home = std::move(account);
    }
  }
  paths.config_home = absolute(std::getenv("XDG_CONFIG_HOME"));
  paths.data_home = absolute(std::getenv("XDG_DATA_HOME"));
  paths.state_home = absolute(std::getenv("XDG_STATE_HOME"));
  paths.cache_home = absolute(std::getenv("XDG_CACHE_HOME"));
  // Without a user configuration folder the per-user folder is the
  // workspace's own state folder, which the rules already cover.
  if (apppaths::UserConfigDir()) paths.user_dir = apppaths::UserDir();
  paths.runtime_dir = absolute(std::getenv("XDG_RUNTIME_DIR"));
  auto add_stores = [&](const StoreVariable& variable, std::string_view places) {
    while (!places.empty()) {
      const size_t end = variable.list ? std::min(places.find(':'), places.size()) : places.size();
      std::string_view place_text = places.substr(0, end);
      places.remove_prefix(std::min(end + 1, places.size()));
      // Kerberos names its cache with a type ("FILE:/tmp/krb5cc_0").
      for (std::string_view type : {"FILE:", "DIR:"}) {
        if (place_text.starts_with(type)) place_text.remove_prefix(type.size());
      }
      const fs::path place = absolute(std::string(place_text).c_str());
      if (place.empty()) continue;
      if (variable.entries[0].empty()) {
        AddUnique(paths.stores, place);
        continue;
      }
      for (std::string_view entry : variable.entries) {
        if (!entry.empty()) AddUnique(paths.stores, place / entry);
      }
    }
  };
  for (const StoreVariable& variable : kStoreVariables) {
    const char* value = std::getenv(std::string(variable.name).c_str());
    if (value != nullptr) add_stores(variable, value);
  }
  for (const std::string& entry : base::Environ()) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, eq);
    for (const auto& [prefix, part] : kStoreVariablePatterns) {
      if (name.starts_with(prefix) &&
          name.substr(prefix.size()).find(part) != std::string_view::npos) {
        add_stores({name}, std::string_view(entry).substr(eq + 1));
      }
    }
  }
  // The toolchains' folders: what the passed variables name, and of each
  // PATH element `…/bin` (or sbin) its parent (the toolchain's root, which
  // holds its libraries), unless that is a top folder such as /opt.
  for (std::string_view name : CommandPathVariables()) {
    if (std::find(kNotToolchainVariables.begin(), kNotToolchainVariables.end(), name) !=
        kNotToolchainVariables.end()) {
      continue;
    }
    if (fs::path place = absolute(std::getenv(std::string(name).c_str())); !place.empty()) {
      AddUnique(paths.toolchains, std::move(place));
    }
  }
  for (std::string_view name : CommandPathListVariables()) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const size_t end = std::min(list.find(':'), list.size());
      fs::path place = absolute(std::string(list.substr(0, end)).c_str());
      list.remove_prefix(std::min(end + 1, list.size()));
      if (place.empty()) continue;
      while (place.has_relative_path() && !place.has_filename()) place = place.parent_path();
      if (name == "PATH" && (place.filename() == "bin" || place.filename() == "sbin") &&
          place.parent_path().has_relative_path() &&
          place.parent_path().parent_path() != place.root_path()) {
        place = place.parent_path();
      }
      AddUnique(paths.toolchains, std::move(place));
    }
  }
  return paths;
}

SandboxedCommand::SandboxedCommand(base::ProcessOptions options, base::LandlockRuleset ruleset)
    : options_(std::move(options)), ruleset_(std::move(ruleset)) {
  options_.landlock_ruleset = ruleset_->fd();
}

SandboxedCommand::SandboxedCommand(base::ProcessOptions options, base::UniqueFd seccomp)
    : options_(std::move(options)), seccomp_(std::move(seccomp)) {}

base::Result<> Sandbox::BubblewrapWorks(const std::string& bwrap) {
  base::Result<std::string> found = base::LookPath(bwrap);
  if (!found) {
    return base::Fail(base::kUnavailable, "bwrap cannot start a sandbox: {}", found.error().What());
  }
  return ProbeBubblewrap(*found);
}

Sandbox::Sandbox(SandboxOptions options) : options_(std::move(options)) {
  if (options_.mechanism) {
    mechanism_ = *options_.mechanism;
    status_ = fmt::format("{} (выбран явно)", MechanismName(mechanism_));
    if (mechanism_ == SandboxMechanism::kBubblewrap) init_ = OpenInit(options_.init);
    return;
  }
  base::Result<> bwrap = BubblewrapWorks(options_.bwrap);
  if (bwrap) {
    mechanism_ = SandboxMechanism::kBubblewrap;
    init_ = OpenInit(options_.init);
    status_ =
        "bubblewrap: свои номера процессов, папки с учётными данными скрыты, файлы ядра только "
        "для чтения, без связок ключей; команды только для чтения видят лишь рабочую папку и папки "
        "системы и инструментов, только для чтения, без сети и сокетов компьютера, секреты "
        "скрыты";
    return;
  }
  if (int abi = base::LandlockAbi(); abi > 0) {
    mechanism_ = SandboxMechanism::kLandlock;
    status_ = fmt::format(
        "landlock ABI {} ({}): без связок ключей; команды только для чтения читают лишь рабочую "
        "папку и папки системы и инструментов, ничего не пишут, секреты скрыты, "
        "без Unix-сокетов{}; разрешённые команды: файлы и сеть не ограничены",
        abi, bwrap.error().What(),
        abi >= 4 ? ", без TCP" : " (сеть открыта: ядро не умеет её закрыть)");
    return;
  }
  mechanism_ = SandboxMechanism::kNone;
  status_ = fmt::format("нет: {}; ядро не предлагает Landlock", bwrap.error().What());
}

const Sandbox& Sandbox::Default() {
  static const Sandbox* sandbox = [] {
    // Other processes of the user (a command of the model among them) may
    // not read our memory or /proc/<pid>/environ.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    auto* made = new Sandbox();
    // A program run as root looks through the visible folders for what
    // others may not read before its first read-only command; begun here,
    // that first command seldom waits for it.
    if (::geteuid() == 0 && made->mechanism() != SandboxMechanism::kNone) {
      std::thread([paths = made->options_.paths] {
        (void)PlanReadOnly(paths, fs::path(), true);
      }).detach();
    }
    if (made->mechanism() == SandboxMechanism::kNone) {
      base::LogLine(fmt::format(
          "⚠ команды модели выполняются без песочницы ({}): только проверка команд не даёт "
          "командам «только для чтения» писать",
          made->status()));
    } else {
      base::Log("sandbox", "команды модели выполняются в песочнице {}", made->status());
    }
    return made;
  }();
  return *sandbox;
}

std::string SandboxStatus() { return Sandbox::Default().status(); }

base::Result<SandboxedCommand> Sandbox::Wrap(base::ProcessOptions plain, SandboxLevel level,
                                             const fs::path& workspace,
                                             const SandboxBinds& binds) const {
  fs::path ws = workspace.empty() ? fs::path() : Real(workspace);
  switch (mechanism_) {
    case SandboxMechanism::kBubblewrap:
      return WrapBubblewrap(std::move(plain), level, ws, binds);
    case SandboxMechanism::kLandlock:
      return WrapLandlock(std::move(plain), level, ws, binds);
    case SandboxMechanism::kNone:
      break;
  }
  return SandboxedCommand(std::move(plain));
}

bool Sandbox::ReadOnlySees(const std::vector<fs::path>& paths, const fs::path& workspace) const {
  if (mechanism_ == SandboxMechanism::kNone) return true;
  const fs::path ws = workspace.empty() ? fs::path() : Real(workspace);
  const ReadOnlyPlan plan = PlanReadOnly(options_.paths, ws, false);
  std::vector<fs::path> places = plan.view.Folders();
  for (const SystemEntry& entry : plan.view.system) places.push_back(entry.path);
  for (std::string_view kernel : {"/proc", "/dev", "/sys"}) places.emplace_back(kernel);
  if (!ws.empty()) places.push_back(ws);
  auto sees = [&](const fs::path& p) {
    if (p == "/") return true;
    if (std::none_of(places.begin(), places.end(), [&](const fs::path& v) { return Within(v, p); }))
      return false;
    const bool in_workspace = !ws.empty() && Within(ws, p);
    for (const FreshFolder& f : plan.fresh) {
      if (Within(f.path, p) && !(in_workspace && !Within(ws, f.path))) return false;
    }
    return std::none_of(plan.hidden.begin(), plan.hidden.end(),
                        [&](const fs::path& h) { return Within(h, p); });
  };
  return std::all_of(paths.begin(), paths.end(), [&](const fs::path& path) {
    if (!path.is_absolute()) return false;
    const fs::path lexical = path.lexically_normal();
    return sees(lexical) && sees(Real(lexical));
  });
}

base::Result<base::ProcessResult> Sandbox::Run(const base::Context& ctx, base::ProcessOptions plain,
                                               SandboxLevel level, const fs::path& workspace,
                                               const SandboxBinds& binds) const {
  for (int start = 1;; ++start) {
    base::Result<SandboxedCommand> wrapped = Wrap(plain, level, workspace, binds);
    if (!wrapped)
      return base::Error::WithCause("sandbox: " + wrapped.error().What(), wrapped.error());
    base::Result<base::ProcessResult> run = base::RunProcess(ctx, wrapped->options());
    if (!run || mechanism_ != SandboxMechanism::kBubblewrap || level != SandboxLevel::kReadOnly ||
        start == kStartsOnVanishedEntries || !EndedOnVanishedEntry(*run)) {
      return run;
    }
  }
}

base::Result<SandboxedCommand> Sandbox::WrapBubblewrap(base::ProcessOptions plain,
                                                       SandboxLevel level,
                                                       const fs::path& workspace,
                                                       const SandboxBinds& binds) const {
  // The init program (or the script) is the namespace's first process itself:
  // bubblewrap's own reaper would cost a process per command.
  std::vector<std::string> argv = {
      options_.bwrap,  "--unshare-user-try", "--cap-drop",        "ALL",
      "--unshare-pid", "--as-pid-1",         "--die-with-parent", "--new-session"};
  auto add = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) argv.emplace_back(w);
  };
  auto hide = [&](const fs::path& path) {
    const Kind kind = KindOf(path, false);
    // What went away since it was listed needs no hiding, and bwrap could
    // make no mount point for it in the read-only tree.
    if (kind == Kind::kMissing) return;
    if (kind == Kind::kFolder) {
      add({"--tmpfs", path.string(), "--remount-ro", path.string()});
    } else {
      // A device bound without device access: opening it is refused.
      add({"--ro-bind", "/dev/null", path.string()});
    }
  };
  if (level == SandboxLevel::kReadOnly) {
    // An allow-list: bubblewrap's new root holds nothing but what is bound
    // here, and the folders made for the mount points (the workspace's
    // parents among them) stay empty.
    const ReadOnlyPlan plan = PlanReadOnly(options_.paths, workspace, true);
    add({"--unshare-net"});
    for (const SystemEntry& entry : plan.view.system) {
      if (entry.link.empty()) {
        add({"--ro-bind", entry.path.string(), entry.path.string()});
      } else {
        add({"--symlink", entry.link.string(), entry.path.string()});
      }
    }
    for (const fs::path& path : plan.view.toolchains) {
      add({"--ro-bind", path.string(), path.string()});
    }
    add({"--dev", "/dev", "--proc", "/proc"});
    if (KindOf("/sys", false) == Kind::kFolder) add({"--ro-bind", "/sys", "/sys"});
    // Empty folders over the private folders and the places of the host's
    // sockets; the workspace is bound after them (back where it lies in one of
    // them), and those that lie in the workspace are emptied after it.
    const std::vector<FreshFolder>& fresh = plan.fresh;
    auto in_workspace = [&](const FreshFolder& f) {
      return !workspace.empty() && f.path != workspace && Within(workspace, f.path);
    };
    for (const FreshFolder& folder : fresh) {
      if (!in_workspace(folder)) add({"--tmpfs", folder.path.string()});
    }
    if (!workspace.empty()) add({"--ro-bind", workspace.string(), workspace.string()});
    // The caller's folders, before the empty ones turn read-only (their mount
    // points are made in them); what they hold of the hidden paths is hidden below.
    std::vector<fs::path> bound;
    for (const auto& [list, option] :
         {std::pair(&binds.read_only, "--ro-bind-try"), std::pair(&binds.writable, "--bind-try")}) {
      for (const fs::path& path : *list) {
        bound.push_back(Real(path));
        add({option, bound.back().string(), bound.back().string()});
      }
    }
    for (const FreshFolder& folder : fresh) {
      if (in_workspace(folder)) add({"--tmpfs", folder.path.string()});
    }
    for (const FreshFolder& folder : fresh) {
      if (!folder.scratch) add({"--remount-ro", folder.path.string()});
    }
    // What is visible of the secret files and folders is hidden one by one:
    // what lies outside the folders bound needs no hiding, nor what an empty
    // folder holds, unless the workspace bound back over it holds it.
    std::vector<fs::path> visible = plan.view.Folders();
    visible.insert(visible.end(), bound.begin(), bound.end());
    if (!workspace.empty()) visible.push_back(workspace);
    visible.emplace_back("/sys");
    for (const fs::path& path : plan.hidden) {
      if (std::none_of(visible.begin(), visible.end(),
                       [&](const fs::path& v) { return Within(v, path); })) {
        continue;
      }
      const bool gone = std::any_of(fresh.begin(), fresh.end(), [&](const FreshFolder& f) {
        const bool bound_back =
            !workspace.empty() && Within(f.path, workspace) && Within(workspace, path);
        return Within(f.path, path) && !bound_back;
      });
      const bool rebound = std::any_of(bound.begin(), bound.end(), [&](const fs::path& b) {
        return Within(b, path) || Within(path, b);
      });
      if (!gone || rebound) hide(path);
    }
    // Nothing more is made in the new root: it turns read-only.
    add({"--remount-ro", "/"});
  } else {
    add({"--bind", "/", "/", "--dev-bind", "/dev", "/dev", "--proc", "/proc"});
    for (const fs::path& path : PinnedFolders(workspace))
      add({"--bind", path.string(), path.string()});
    for (const fs::path& path : ProtectedPaths(options_.paths, workspace)) {
      add({"--ro-bind", path.string(), path.string()});
    }
    for (const fs::path& path : CredentialPaths(options_.paths, workspace)) hide(path);
  }
  // The kernel's own files of the fresh /proc, which root writes without any
  // capability: read-only (/proc/sys, …) or unreadable (/proc/keys). Last,
  // as each bind reads the table of mounts.
  for (const fs::path& entry : WritableProcEntries()) {
    add({"--ro-bind", entry.string(), entry.string()});
  }
  for (const fs::path& entry : UnreadableProcEntries()) hide(entry);
  // At the writable level /sys as it is, but read-only: root writes much of it
  // without a capability (the read-only level has it so already). Its many
  // mounts come last.
  if (level == SandboxLevel::kWritable && KindOf("/sys", false) == Kind::kFolder) {
    add({"--ro-bind", "/sys", "/sys"});
  }
  // No keyrings at either level; the read-only level's program also refuses
  // Unix sockets.
  QUOREL_ASSIGN_OR_RETURN(base::UniqueFd filter, SeccompProgramDescriptor(level));
  add({"--seccomp", std::to_string(filter.get())});
  fs::path dir = !plain.dir.empty() ? plain.dir : workspace;
  if (!dir.empty()) add({"--chdir", Real(dir).string()});
  argv.emplace_back("--");
  std::vector<std::string> command = LingerCommand(
      plain.argv, std::chrono::duration_cast<std::chrono::milliseconds>(plain.wait_delay),
      init_.get());
  argv.insert(argv.end(), command.begin(), command.end());
  plain.argv = std::move(argv);
  if (filter) plain.inherit_fds.push_back(filter.get());
  if (init_) plain.inherit_fds.push_back(init_.get());
  return SandboxedCommand(std::move(plain), std::move(filter));
}

base::Result<SandboxedCommand> Sandbox::WrapLandlock(base::ProcessOptions plain, SandboxLevel level,
                                                     const fs::path& workspace,
                                                     const SandboxBinds& binds) const {
  const bool read_only = level == SandboxLevel::kReadOnly;
  QUOREL_ASSIGN_OR_RETURN(base::LandlockRuleset ruleset,
                          base::LandlockRuleset::Create({.deny_tcp = read_only}));
  if (read_only) {
    // The same allow-list as with bubblewrap: the system's and the
    // toolchains' folders, the kernel's, and the workspace, less what is
    // hidden in them. The workspace's parents can be passed, not listed.
    const ReadOnlyPlan plan = PlanReadOnly(options_.paths, workspace, true);
    const std::vector<fs::path>& hidden = plan.hidden;
    std::vector<fs::path> grants;
    std::vector<fs::path> places = plan.view.Folders();
    for (std::string_view kernel : {"/proc", "/dev", "/sys"}) {
      if (KindOf(fs::path(kernel), false) == Kind::kFolder) places.emplace_back(kernel);
    }
    if (!workspace.empty()) places.push_back(workspace);
    for (const fs::path& place : places) {
      if (std::none_of(hidden.begin(), hidden.end(),
                       [&](const fs::path& h) { return h != place && Within(h, place); })) {
        CoverReadable(place, hidden, grants);
      }
    }
    // The caller's folders, less what is hidden in them; none inside a hidden one.
    std::vector<fs::path> writable;
    for (const auto& [list, into] :
         {std::pair(&binds.read_only, &grants), std::pair(&binds.writable, &writable)}) {
      for (const fs::path& path : *list) {
        const fs::path real = Real(path);
        if (std::none_of(hidden.begin(), hidden.end(),
                         [&](const fs::path& h) { return Within(h, real); })) {
          CoverReadable(real, hidden, *into);
        }
      }
    }
    for (const fs::path& path : grants) {
      base::Result<> allowed = ruleset.Allow(path, base::LandlockAccess::kRead);
      // A file that went away since it was listed needs no rule.
      if (!allowed && !allowed.error().Is(base::kNotFound)) return std::unexpected(allowed.error());
    }
    for (const fs::path& path : writable) {
      base::Result<> allowed = ruleset.Allow(path, base::LandlockAccess::kReadWrite);
      if (!allowed && !allowed.error().Is(base::kNotFound)) return std::unexpected(allowed.error());
    }
    for (std::string_view device : kWritableDevices) {
      if (Exists(fs::path(device))) {
        QUOREL_RETURN_IF_ERROR(ruleset.Allow(fs::path(device), base::LandlockAccess::kReadWrite));
      }
    }
  } else {
    QUOREL_RETURN_IF_ERROR(ruleset.Allow("/", base::LandlockAccess::kReadWrite));
  }
  // No keyrings; at the read-only level no Unix sockets either (bubblewrap's programs).
  const base::Result<std::string>& program = SeccompProgram(level);
  if (!program) return std::unexpected(program.error());
  plain.seccomp_program = *program;
  if (plain.dir.empty() && !workspace.empty()) plain.dir = workspace;
  return SandboxedCommand(std::move(plain), std::move(ruleset));
}

std::vector<fs::path> HiddenWorkspaceFiles(const fs::path& workspace) {
  std::vector<fs::path> out;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(workspace.c_str()), ::closedir);
  if (!listing) return out;
  while (dirent* entry = ::readdir(listing.get())) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = workspace / name;
    if (name == ".quorel") {
      size_t budget = kStateScanEntries;
      if (KindOf(path, true) == Kind::kFolder) {
        ScanState(path, ".quorel", kStateScanDepth, budget, out);
      }
    } else if (KindOf(path, false) != Kind::kFolder && HoldsSecrets(name)) {
      out.push_back(path);
    }
  }
  return out;
}

base::Context WithSandbox(const base::Context& ctx, const Sandbox* sandbox) {
  return base::WithValue(ctx, kSandboxKey, sandbox);
}

const Sandbox& SandboxFromContext(const base::Context& ctx) {
  const Sandbox* const* sandbox = ctx.Value(kSandboxKey);
  if (sandbox != nullptr && *sandbox != nullptr) return **sandbox;
  return Sandbox::Default();
}

base::Context WithCommandGrant(const base::Context& ctx, CommandGrant grant) {
  return base::WithValue(ctx, kGrantKey, std::move(grant));
}

const CommandGrant* CommandGrantFromContext(const base::Context& ctx) {
  return ctx.Value(kGrantKey);
}

SandboxLevel SandboxLevelFor(const base::Context& ctx) {
  const CommandGrant* grant = ctx.Value(kGrantKey);
  if (grant == nullptr) return SandboxLevel::kReadOnly;
  if (grant->approved) return SandboxLevel::kWritable;
  if (grant->mode == permissions::kModeBypass || grant->mode == permissions::kModeEdit) {
    return SandboxLevel::kWritable;
  }
  return SandboxLevel::kReadOnly;
}

}  // namespace quorel::tools
