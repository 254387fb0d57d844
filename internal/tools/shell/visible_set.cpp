#include "internal/tools/shell/visible_set.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/tools/files/confine.h"
#include "internal/tools/shell/child_env.h"
#include "internal/tools/shell/closed_entries.h"
#include "internal/tools/shell/credential_stores.h"
#include "internal/tools/shell/path_kind.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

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
// How deep and how much of the state folder is searched for secret files.
constexpr int kStateScanDepth = 4;
constexpr size_t kStateScanEntries = 4096;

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
    PathKind kind = KindOf(path, false);
    if (kind == PathKind::kFolder && depth > 0) {
      ScanState(path, relative, depth - 1, budget, out);
    } else if (kind != PathKind::kFolder && HoldsSecrets(relative)) {
      out.push_back(path);
    }
  }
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
std::vector<FreshFolder> FreshFolders(const SandboxPaths& paths, const fs::path& workspace) {
  std::vector<FreshFolder> out;
  auto emptied_with = [&](const fs::path& outer, const fs::path& inner) {
    const bool bound_back = !workspace.empty() && inner != workspace && Within(outer, workspace) &&
                            Within(workspace, inner);
    return Within(outer, inner) && !bound_back;
  };
  auto add = [&](const fs::path& path, bool scratch) {
    if (path.empty() || KindOf(path, true) != PathKind::kFolder) return;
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

ReadOnlyView ViewFor(const SandboxPaths& paths, const fs::path& workspace,
                     const std::vector<fs::path>& stores) {
  ReadOnlyView view;
  for (std::string_view name : kSystemRoots) {
    const fs::path path(name);
    const PathKind kind = KindOf(path, false);
    if (kind == PathKind::kFolder) {
      view.system.push_back({path, {}});
    } else if (kind == PathKind::kLink) {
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

}  // namespace

ReadOnlyPlan PlanReadOnly(const SandboxPaths& paths, const fs::path& workspace, bool closed) {
  ReadOnlyPlan plan;
  plan.view = ViewFor(paths, workspace, CredentialPaths(paths, workspace));
  plan.fresh = FreshFolders(paths, workspace);
  std::vector<fs::path> entries;
  if (closed && ::geteuid() == 0) {
    // The caller's binds are its own choice (a toolchain in the home that
    // the build check needs), as they were before.
    std::vector<fs::path> roots = plan.view.Folders();
    if (KindOf("/sys", false) == PathKind::kFolder) roots.emplace_back("/sys");
    std::vector<std::string> skip;
    for (const FreshFolder& f : plan.fresh) skip.push_back(f.path.string());
    if (!workspace.empty()) skip.push_back(workspace.string());
    entries = CachedClosedEntries(roots, skip, workspace);
  }
  plan.hidden = HiddenPaths(paths, workspace, entries);
  return plan;
}

bool ReadOnlyPlanSees(const SandboxPaths& sandbox_paths, const std::vector<fs::path>& paths,
                      const fs::path& workspace) {
  const fs::path& ws = workspace;
  const ReadOnlyPlan plan = PlanReadOnly(sandbox_paths, ws, false);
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

std::vector<fs::path> ToolchainsFromEnvironment() {
  std::vector<fs::path> toolchains;
  // The toolchains' folders: what the passed variables name, and of each
  // PATH element `…/bin` (or sbin) its parent (the toolchain's root, which
  // holds its libraries), unless that is a top folder such as /opt.
  for (std::string_view name : CommandPathVariables()) {
    if (std::find(kNotToolchainVariables.begin(), kNotToolchainVariables.end(), name) !=
        kNotToolchainVariables.end()) {
      continue;
    }
    if (fs::path place = AbsoluteOrEmpty(std::getenv(std::string(name).c_str())); !place.empty()) {
      AddUnique(toolchains, std::move(place));
    }
  }
  for (std::string_view name : CommandPathListVariables()) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) continue;
    std::string_view list = value;
    while (!list.empty()) {
      const size_t end = std::min(list.find(':'), list.size());
      fs::path place = AbsoluteOrEmpty(std::string(list.substr(0, end)).c_str());
      list.remove_prefix(std::min(end + 1, list.size()));
      if (place.empty()) continue;
      while (place.has_relative_path() && !place.has_filename()) place = place.parent_path();
      if (name == "PATH" && (place.filename() == "bin" || place.filename() == "sbin") &&
          place.parent_path().has_relative_path() &&
          place.parent_path().parent_path() != place.root_path()) {
        place = place.parent_path();
      }
      AddUnique(toolchains, std::move(place));
    }
  }
  return toolchains;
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
      if (KindOf(path, true) == PathKind::kFolder) {
        ScanState(path, ".quorel", kStateScanDepth, budget, out);
      }
    } else if (KindOf(path, false) != PathKind::kFolder && HoldsSecrets(name)) {
      out.push_back(path);
    }
  }
  return out;
}

}  // namespace quorel::tools
