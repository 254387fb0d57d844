#include "internal/agent/build_sandbox.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>
#include <utility>

#include "internal/apppaths/apppaths.h"
#include "internal/base/text.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/path_kind.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;

// Folders a read-only sandbox replaces with empty ones of its own: a bind
// that held one would bring the host's back.
constexpr std::array<std::string_view, 5> kReplacedFolders = {"/tmp", "/run", "/var/run", "/dev",
                                                              "/proc"};
constexpr base::Duration kGoEnvTimeout = std::chrono::seconds(10);

fs::path Resolved(const fs::path& path) {
  base::Result<fs::path> resolved = tools::ResolvePath(path);
  return resolved ? *resolved : path;
}

// Whether `path` is `dir` or lies below it.
bool Holds(const fs::path& dir, const fs::path& path) {
  const fs::path rel = path.lexically_relative(dir);
  if (rel.empty()) return false;
  const std::string text = rel.string();
  return text == "." || (text != ".." && !text.starts_with("../"));
}

// Whether `folder` may be bound into the sandbox: an existing folder that
// holds neither the home (`home`, resolved; may be empty) nor a folder that a
// read-only sandbox replaces.
bool Bindable(const fs::path& folder, const fs::path& home) {
  std::error_code ec;
  if (folder.empty() || !folder.is_absolute() || !fs::is_directory(folder, ec)) return false;
  const fs::path real = Resolved(folder);
  if (real == "/" || (!home.empty() && Holds(real, home))) return false;
  return std::none_of(kReplacedFolders.begin(), kReplacedFolders.end(),
                      [&](std::string_view f) { return Holds(real, Resolved(fs::path(f))); });
}

// The go.work that governs the module at `root`: the nearest one from `root`
// up to `workspace` (both resolved); empty when there is none.
fs::path GoWorkFile(const fs::path& root, const fs::path& workspace) {
  for (fs::path dir = root; Holds(workspace, dir); dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::is_regular_file(dir / "go.work", ec)) return dir / "go.work";
    if (dir == workspace) break;
  }
  return {};
}

// The folder of go's own settings ("go env -w"), as go finds it.
fs::path GoConfigFolder(const std::vector<std::string>& env) {
  if (std::optional<std::string_view> file = base::EnvGet(env, "GOENV"); file && !file->empty()) {
    return fs::path(*file).is_absolute() ? fs::path(*file).parent_path() : fs::path();
  }
  if (std::optional<std::string_view> config = base::EnvGet(env, "XDG_CONFIG_HOME");
      config && fs::path(*config).is_absolute()) {
    return fs::path(*config) / "go";
  }
  std::optional<std::string_view> home = base::EnvGet(env, "HOME");
  return home && fs::path(*home).is_absolute() ? fs::path(*home) / ".config/go" : fs::path();
}

// A fresh private folder named after `pattern` ("…XXXXXX") in `parent`.
base::Result<fs::path> MakeTempFolder(const fs::path& parent, std::string_view pattern) {
  std::string path = (parent / pattern).string();
  if (::mkdtemp(path.data()) == nullptr) {
    return base::Fail("mkdtemp {}: {}", path,
                      std::error_code(errno, std::generic_category()).message());
  }
  return fs::path(path);
}

// Gives `folder` and what it holds to `user` where it is another's: the
// checks run as that user (a program run as root runs read-only commands as
// an unprivileged one) and write their caches there.
base::Result<> HandTo(const fs::path& folder,
                      const std::optional<base::ProcessOptions::Credentials>& user) {
  if (!user) return base::Ok();
  struct stat st;
  if (::lstat(folder.c_str(), &st) != 0) return base::Ok();
  if (st.st_uid == user->uid && st.st_gid == user->gid) return base::Ok();
  std::error_code ec;
  if (::lchown(folder.c_str(), user->uid, user->gid) != 0) {
    return base::Fail("chown {}: {}", folder.string(),
                      std::error_code(errno, std::generic_category()).message());
  }
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    (void)::lchown(it->path().c_str(), user->uid, user->gid);
  }
  return base::Ok();
}

}  // namespace

base::Result<BuildSandbox> BuildSandbox::Make(fs::path workspace, std::vector<std::string> env,
                                              const Options& options) {
  BuildSandbox box(std::move(workspace), std::move(env));
  const std::optional<base::ProcessOptions::Credentials>& user = options.user;
  if (std::optional<std::string_view> home = base::EnvGet(box.env_, "HOME");
      home && fs::path(*home).is_absolute()) {
    box.home_ = Resolved(fs::path(*home));
  }
  box.module_cache_option_ = options.module_cache;
  // A cache folder the checks' user cannot reach cannot be bound for them: a
  // fresh one in the shared temporary folder instead.
  if (!options.cache_dir.empty() &&
      (!user || tools::UserReads(Resolved(options.cache_dir).parent_path(), user->uid, user->gid))) {
    QUOREL_RETURN_IF_ERROR(apppaths::MakePrivateFolder(options.cache_dir / "tmp"));
    box.cache_ = Resolved(options.cache_dir);
    QUOREL_ASSIGN_OR_RETURN(box.tmp_, MakeTempFolder(box.cache_ / "tmp", "check-XXXXXX"));
  } else {
    std::error_code ec;
    const fs::path system_tmp = fs::temp_directory_path(ec);
    if (ec) return base::Fail("no temporary folder: {}", ec.message());
    QUOREL_ASSIGN_OR_RETURN(fs::path fresh,
                            MakeTempFolder(system_tmp, "quorel-build-check-XXXXXX"));
    box.cache_ = Resolved(fresh);
    box.fresh_cache_ = true;
    box.tmp_ = box.cache_ / "tmp";
    QUOREL_RETURN_IF_ERROR(apppaths::MakePrivateFolder(box.tmp_));
  }
  for (const fs::path& folder : {box.cache_, box.cache_ / "tmp", box.tmp_}) {
    QUOREL_RETURN_IF_ERROR(HandTo(folder, user));
  }
  return box;
}

BuildSandbox::BuildSandbox(BuildSandbox&& other) noexcept
    : workspace_(std::move(other.workspace_)),
      env_(std::move(other.env_)),
      home_(std::move(other.home_)),
      module_cache_option_(std::move(other.module_cache_option_)),
      cache_(std::move(other.cache_)),
      tmp_(std::move(other.tmp_)),
      fresh_cache_(other.fresh_cache_),
      go_(std::move(other.go_)),
      module_cache_(std::move(other.module_cache_)),
      go_binds_(std::move(other.go_binds_)) {
  other.tmp_.clear();
  other.cache_.clear();
}

BuildSandbox::~BuildSandbox() {
  const fs::path& made = fresh_cache_ ? cache_ : tmp_;
  if (made.empty()) return;
  std::error_code ec;
  fs::remove_all(made, ec);
}

void BuildSandbox::UseGo(const base::Context& ctx, const std::string& go) {
  go_ = go;
  go_binds_ = {};
  // The installation the program lies in (GOROOT/bin/go), or the folder of
  // the version manager whose shim it is; either may lie in the home.
  const fs::path installation = Resolved(fs::path(go)).parent_path().parent_path();
  if (Bindable(installation, home_)) go_binds_.read_only.push_back(installation);
  // Asked in the sandbox too, with go's own settings to read: a "go" from the
  // PATH may be one that a command wrote.
  tools::SandboxBinds ask = go_binds_;
  if (const fs::path config = GoConfigFolder(env_); Bindable(config, home_)) {
    ask.read_only.push_back(config);
  }
  base::Result<base::ProcessResult> run =
      RunSandboxed(ctx, {go, "env", "GOROOT", "GOMODCACHE"},
                   base::EnvSet(env_, "GOTOOLCHAIN", "local"), "/", kGoEnvTimeout, ask);
  fs::path goroot;
  fs::path modules;
  if (run && run->end == base::ProcessEnd::kExited && run->exit_code == 0) {
    // One line for each variable asked, in order.
    std::string_view out = run->out;
    for (fs::path* into : {&goroot, &modules}) {
      const size_t nl = std::min(out.find('\n'), out.size());
      const fs::path path(base::TrimSpace(out.substr(0, nl)));
      if (path.is_absolute()) *into = path.lexically_normal();
      out.remove_prefix(std::min(nl + 1, out.size()));
    }
  }
  // The toolchain itself rather than a wrapper from the PATH.
  if (!goroot.empty() && ::access((goroot / "bin" / "go").c_str(), X_OK) == 0) {
    go_ = (goroot / "bin" / "go").string();
    if (Bindable(goroot, home_)) go_binds_.read_only.push_back(goroot);
  }
  if (module_cache_option_) modules = *module_cache_option_;
  module_cache_ = Bindable(modules, home_) ? Resolved(modules) : fs::path();
  if (!module_cache_.empty()) go_binds_.read_only.push_back(module_cache_);
  go_binds_.writable.push_back(cache_);
}

std::vector<std::string> BuildSandbox::GoEnvironment(const fs::path& root) const {
  std::vector<std::string> env = env_;
  const fs::path work = GoWorkFile(root, Resolved(workspace_));
  std::error_code ec;
  const bool vendored = work.empty() && fs::is_regular_file(root / "vendor" / "modules.txt", ec);
  const std::pair<std::string_view, std::string> settings[] = {
      {"GOTOOLCHAIN", "local"},
      // Modules come from the module cache or the vendor folder, never from
      // elsewhere, and go.mod and go.sum stay as they are.
      {"GOPROXY", "off"},
      {"GOSUMDB", "off"},
      {"GOFLAGS", vendored ? "-mod=vendor" : "-mod=readonly"},
      {"GOWORK", work.empty() ? "off" : work.string()},
      // The same build whatever of the home the sandbox leaves visible.
      {"GOENV", "off"},
      {"GOCACHE", (cache_ / "go-build").string()},
      {"GOMODCACHE", module_cache_.empty() ? (tmp_ / "mod").string() : module_cache_.string()},
      {"GOTMPDIR", tmp_.string()},
      {"TMPDIR", tmp_.string()},
  };
  for (const auto& [name, value] : settings) env = base::EnvSet(std::move(env), name, value);
  return env;
}

base::Result<base::ProcessResult> BuildSandbox::RunGoBuild(const base::Context& ctx,
                                                           const fs::path& root,
                                                           base::Duration timeout) const {
  std::error_code ec;
  const bool module = fs::is_regular_file(root / "go.mod", ec);
  // The executables are discarded: a check never leaves files in the workspace.
  return RunSandboxed(ctx, {go_, "build", "-o", "/dev/null", module ? "./..." : "."},
                      GoEnvironment(root), root, timeout, go_binds_);
}

base::Result<base::ProcessResult> BuildSandbox::RunNodeCheck(const base::Context& ctx,
                                                             const std::string& node,
                                                             const std::string& script,
                                                             base::Duration timeout) const {
  // The runtime's own folder, which may lie in the home (a version manager's).
  const fs::path real = Resolved(fs::path(node));
  tools::SandboxBinds binds;
  if (Bindable(real.parent_path(), home_)) binds.read_only.push_back(real.parent_path());
  return RunSandboxed(ctx, {real.string(), "--check", script}, env_, workspace_, timeout, binds);
}

base::Result<base::ProcessResult> BuildSandbox::RunSandboxed(
    const base::Context& ctx, std::vector<std::string> argv, std::vector<std::string> env,
    const fs::path& dir, base::Duration timeout, const tools::SandboxBinds& binds) const {
  base::ProcessOptions options;
  options.argv = std::move(argv);
  options.env = std::move(env);
  options.dir = dir;
  options.timeout = timeout;
  const tools::Sandbox& sandbox = tools::SandboxFromContext(ctx);
  return sandbox.Run(ctx, std::move(options), tools::SandboxLevel::kReadOnly, workspace_, binds);
}

}  // namespace quorel::agent
