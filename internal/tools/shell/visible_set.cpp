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
#include "internal/tools/shell/credential_stores.h"
#include "internal/tools/shell/path_kind.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// The folders of the system's programs and their data that a read-only
// command sees (as links where they are links, as with a merged /usr).
constexpr std::array<std::string_view, 8> kSystemRoots = {"/usr",   "/bin",   "/sbin",   "/lib",
                                                          "/lib32", "/lib64", "/libx32", "/etc"};
// What a toolchain shows a read-only command: the folders that running it
// needs, its programs and libraries, never a user's configuration or cache
// folder (GRADLE_USER_HOME, GOMODCACHE, GOCACHE, CCACHE_DIR, NVM_DIR, …),
// nor the user's own code that a search path names (PYTHONPATH, NODE_PATH,
// LD_LIBRARY_PATH, …), nor what lies beside a program folder.
// Installations, shown whole: each is the toolchain itself.
constexpr std::array<std::string_view, 10> kInstallationVariables = {
    "GOROOT",      "JAVA_HOME",    "JDK_HOME",         "MAVEN_HOME",  "M2_HOME",
    "GRADLE_HOME", "ANDROID_HOME", "ANDROID_SDK_ROOT", "DOTNET_ROOT", "RUSTUP_HOME"};
// Prefixes that hold programs and libraries beside the user's configuration
// (a virtual environment's pip.conf, conda's .condarc, cargo's config.toml):
// only their program and library folders (kPrefixParts) are shown.
constexpr std::array<std::string_view, 3> kPrefixVariables = {"VIRTUAL_ENV", "CONDA_PREFIX",
                                                              "CARGO_HOME"};
// The program and library folders of a prefix, and a virtual environment's
// pyvenv.cfg, which tells its python where its libraries are.
constexpr std::array<std::string_view, 7> kPrefixParts = {"bin",   "sbin",    "lib",       "lib32",
                                                          "lib64", "libexec", "pyvenv.cfg"};
// Places no toolchain folder may lie in or hold: the homes of all users and
// the kernel's and the host's sockets' folders.
constexpr std::array<std::string_view, 8> kNeverToolchain = {"/home", "/root", "/proc", "/sys",
                                                             "/dev",  "/tmp",  "/run",  "/var/run"};
// Folders where the host's Unix sockets live (X11, tmux, docker, ssh and gpg
// agents, the session bus): a read-only command gets empty read-only ones of
// its own.
constexpr std::array<std::string_view, 2> kScratchFolders = {"/tmp", "/dev/shm"};
constexpr std::array<std::string_view, 2> kSocketFolders = {"/run", "/var/run"};
// The entries of bubblewrap's small /dev (`--dev`), the one a read-only
// command has: the harmless devices, the terminal ones and the links to the
// descriptors. No disk, no other device, none of the host's /dev folders.
constexpr std::array<std::string_view, 14> kDevices = {
    "null", "zero",   "full",  "random", "urandom", "tty",  "console",
    "pts",  "ptmx",   "fd",    "stdin",  "stdout",  "stderr", "shm"};
// Files of the per-user folder that hold secrets: the session database with
// the saved provider keys, and the key that protects stored secrets.
constexpr std::array<std::string_view, 4> kUserSecretFiles = {"quorel.db", "quorel.db-wal",
                                                              "quorel.db-shm", "secret.key"};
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

// Everything a read-only command must not see of what it sees.
std::vector<fs::path> HiddenPaths(const SandboxPaths& paths, const fs::path& workspace) {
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
  return Outermost(std::move(hidden), workspace);
}

}  // namespace

std::vector<fs::path> ReadOnlyPlan::Places(const fs::path& workspace) const {
  std::vector<fs::path> places = view.Folders();
  for (const SystemEntry& entry : view.system) {
    if (!entry.link.empty()) places.push_back(entry.path);
  }
  places.insert(places.end(), kernel.begin(), kernel.end());
  places.insert(places.end(), devices.begin(), devices.end());
  if (!workspace.empty()) places.push_back(workspace);
  return places;
}

const std::vector<std::string>& StateNotes() {
  static const std::vector<std::string> notes = {"plan.md", "rules.md",  "todo.json",
                                                  "memory",  "skills",    "modules-active.md"};
  return notes;
}

ReadOnlyPlan PlanReadOnly(const SandboxPaths& paths, const fs::path& workspace) {
  ReadOnlyPlan plan;
  plan.view = ViewFor(paths, workspace, CredentialPaths(paths, workspace));
  plan.fresh = FreshFolders(paths, workspace);
  plan.hidden = HiddenPaths(paths, workspace);
  for (std::string_view kernel : {"/proc", "/sys"}) {
    if (KindOf(fs::path(kernel), false) == PathKind::kFolder) plan.kernel.emplace_back(kernel);
  }
  for (std::string_view device : kDevices) plan.devices.push_back(fs::path("/dev") / device);
  if (!workspace.empty()) {
    const fs::path state = workspace / ".quorel";
    const std::vector<fs::path> folders = plan.view.Folders();
    const fs::path real = Real(state);
    // Only where the command would see it (a link may lead anywhere).
    if (KindOf(state, true) == PathKind::kFolder &&
        (Within(workspace, real) || std::any_of(folders.begin(), folders.end(), [&](const fs::path& f) {
           return Within(f, real);
         }))) {
      plan.state = real;
      for (const std::string& name : StateNotes()) {
        const fs::path note = plan.state / name;
        const PathKind kind = KindOf(note, false);
        if (kind == PathKind::kFile || kind == PathKind::kFolder) plan.notes.push_back(note);
      }
      // What lies in the state folder but outside the notes is gone with it.
      std::erase_if(plan.hidden, [&](const fs::path& h) {
        return Within(plan.state, h) &&
               std::none_of(plan.notes.begin(), plan.notes.end(),
                            [&](const fs::path& n) { return Within(n, h); });
      });
    }
  }
  return plan;
}

bool ReadOnlyPlanSees(const SandboxPaths& sandbox_paths, const std::vector<fs::path>& paths,
                      const fs::path& workspace) {
  const fs::path& ws = workspace;
  const ReadOnlyPlan plan = PlanReadOnly(sandbox_paths, ws);
  const std::vector<fs::path> places = plan.Places(ws);
  auto sees = [&](const fs::path& p) {
    if (p == "/" || p == "/dev") return true;
    if (std::none_of(places.begin(), places.end(), [&](const fs::path& v) { return Within(v, p); }))
      return false;
    if (!plan.state.empty() && Within(plan.state, p) &&
        std::none_of(plan.notes.begin(), plan.notes.end(),
                     [&](const fs::path& n) { return Within(n, p); })) {
      return false;
    }
    const bool in_workspace = !ws.empty() && Within(ws, p);
    for (const FreshFolder& f : plan.fresh) {
      if (Within(f.path, p) && !(in_workspace && !Within(ws, f.path))) return false;
    }
    return std::none_of(plan.hidden.begin(), plan.hidden.end(),
                        [&](const fs::path& h) { return Within(h, p); });
  };
  // A name counts by the place it reaches that exists: a word that only looks
  // like a path ("/api/v1/users") names none but the root, while one below
  // a folder the command does not see names that folder.
  auto existing = [](fs::path p) {
    while (p.has_relative_path() && KindOf(p, false) == PathKind::kMissing) p = p.parent_path();
    return p;
  };
  return std::all_of(paths.begin(), paths.end(), [&](const fs::path& path) {
    if (!path.is_absolute()) return false;
    fs::path lexical = path.lexically_normal();
    while (lexical.has_relative_path() && !lexical.has_filename()) lexical = lexical.parent_path();
    const fs::path reached = existing(lexical);
    return sees(reached) && sees(Real(reached));
  });
}

std::vector<fs::path> ToolchainsFromEnvironment() {
  std::vector<fs::path> toolchains;
  auto add_prefix = [&](const fs::path& prefix) {
    for (std::string_view part : kPrefixParts) AddUnique(toolchains, prefix / part);
  };
  for (std::string_view name : kInstallationVariables) {
    if (fs::path place = AbsoluteOrEmpty(std::getenv(std::string(name).c_str())); !place.empty()) {
      AddUnique(toolchains, std::move(place));
    }
  }
  for (std::string_view name : kPrefixVariables) {
    if (fs::path place = AbsoluteOrEmpty(std::getenv(std::string(name).c_str())); !place.empty()) {
      add_prefix(place);
    }
  }
  if (fs::path bin = AbsoluteOrEmpty(std::getenv("GOBIN")); !bin.empty()) {
    AddUnique(toolchains, std::move(bin));
  }
  // Of each PATH element its own folder, and where it is a prefix's `bin` (or
  // `sbin`), the prefix's library folders beside it, unless the prefix is a
  // top folder such as /opt; never the rest of the prefix.
  const char* value = std::getenv("PATH");
  std::string_view list = value != nullptr ? value : "";
  while (!list.empty()) {
    const size_t end = std::min(list.find(':'), list.size());
    fs::path place = AbsoluteOrEmpty(std::string(list.substr(0, end)).c_str());
    list.remove_prefix(std::min(end + 1, list.size()));
    if (place.empty()) continue;
    while (place.has_relative_path() && !place.has_filename()) place = place.parent_path();
    if ((place.filename() == "bin" || place.filename() == "sbin") &&
        place.parent_path().has_relative_path() &&
        place.parent_path().parent_path() != place.root_path()) {
      add_prefix(place.parent_path());
    }
    AddUnique(toolchains, std::move(place));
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
    if (KindOf(path, false) != PathKind::kFolder && HoldsSecrets(name)) out.push_back(path);
  }
  return out;
}

}  // namespace quorel::tools
