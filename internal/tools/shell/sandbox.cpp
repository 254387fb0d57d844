#include "internal/tools/shell/sandbox.h"

#include <dirent.h>
#include <pwd.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "internal/apppaths/apppaths.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/shell/credential_stores.h"
#include "internal/tools/shell/first_process.h"
#include "internal/tools/shell/kernel_files.h"
#include "internal/tools/shell/path_kind.h"
#include "internal/tools/shell/seccomp_filter.h"
#include "internal/tools/shell/visible_set.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// Files of the workspace's state folder whose content makes the system run commands.
constexpr std::array<std::string_view, 3> kCommandConfigs = {"hooks.json", "mcp.json", "cron.json"};
// Entries of a repository's .git folder that make git run programs or look elsewhere.
constexpr std::array<std::string_view, 5> kGitControl = {"config", "config.worktree", "commondir",
                                                         "hooks", "info"};
// Of those, the files a command may not create where they are missing: git
// takes its common folder (config and hooks included) and per-worktree
// configuration from them.
constexpr std::array<std::string_view, 2> kGitCreateDenied = {"commondir", "config.worktree"};
// The unprivileged user and group (nobody, nogroup) a program run as root runs
// read-only commands as, unless the workspace belongs to another user.
constexpr uid_t kNobody = 65534;
// Devices a read-only command may still write to under Landlock.
constexpr std::array<std::string_view, 2> kWritableDevices = {"/dev/null", "/dev/full"};

const base::ContextKey<const Sandbox*> kSandboxKey;
const base::ContextKey<CommandGrant> kGrantKey;

}  // namespace

std::vector<fs::path> MissingProtectedFiles(const fs::path& workspace) {
  std::vector<fs::path> out;
  if (workspace.empty()) return out;
  for (std::string_view name : kCommandConfigs) out.push_back(workspace / ".quorel" / name);
  fs::path git = workspace / ".git";
  if (KindOf(git, true) == PathKind::kFolder) {
    for (std::string_view name : kGitCreateDenied) out.push_back(git / name);
  }
  std::erase_if(out,
                [](const fs::path& path) { return KindOf(path, false) != PathKind::kMissing; });
  return out;
}

std::vector<fs::path> RemoveCreatedProtectedFiles(const std::vector<fs::path>& missing) {
  std::vector<fs::path> removed;
  for (const fs::path& path : missing) {
    if (KindOf(path, false) == PathKind::kMissing) continue;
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
    PathKind kind = KindOf(git, true);
    if (kind == PathKind::kFolder) {
      for (std::string_view name : kGitControl) {
        fs::path path = git / name;
        if (Exists(path)) AddUnique(out, Real(path));
      }
    } else if (kind == PathKind::kFile) {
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
    if (KindOf(path, true) == PathKind::kFolder) AddUnique(out, Real(path));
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
    PathKind kind = KindOf(path, false);
    if (kind == PathKind::kLink || kind == PathKind::kMissing) continue;
    if (kind == PathKind::kFolder) {
      CoverReadable(path, hidden, grants);
    } else if (std::find(hidden.begin(), hidden.end(), path) == hidden.end()) {
      grants.push_back(path);
    }
  }
}

// How often a read-only command is started in all when bwrap keeps finding
// a file or folder it was to hide gone.
constexpr int kStartsOnVanishedEntries = 4;

// Whether bwrap ended before the command started because a path it was to
// mount over had gone by then: what is bound may go away between the plan and
// the mount (a note of `.quorel` removed meanwhile), and bwrap can make no
// mount point in the read-only tree.
bool EndedOnVanishedEntry(const base::ProcessResult& run) {
  if (run.end != base::ProcessEnd::kExited || run.exit_code != 1 || !run.out.empty()) return false;
  const std::string_view err = run.err;
  if (err.empty() || err.find('\n') != err.size() - 1) return false;
  for (std::string_view prefix : {"bwrap: Can't create file at ", "bwrap: Can't mkdir "}) {
    if (!err.starts_with(prefix)) continue;
    const std::string_view rest = err.substr(prefix.size());
    const size_t reason = rest.rfind(": ");
    return reason != std::string_view::npos &&
           KindOf(fs::path(rest.substr(0, reason)), false) == PathKind::kMissing;
  }
  return false;
}

// `env` (the process's when nullopt) with git told to trust the
// repositories the command sees although another user owns them: a read-only
// command of a program run as root runs as an unprivileged user, and the
// repository is root's. Given as configuration of the command line (the
// GIT_CONFIG_COUNT entries, after any the environment holds), the only place
// besides the system's and the user's files that git takes it from.
std::vector<std::string> TrustingRepositories(std::optional<std::vector<std::string>> env) {
  std::vector<std::string> out = env ? std::move(*env) : base::Environ();
  int count = 0;
  if (std::optional<std::string_view> given = base::EnvGet(out, "GIT_CONFIG_COUNT")) {
    count = std::max(0, std::atoi(std::string(*given).c_str()));
  }
  out = base::EnvSet(std::move(out), fmt::format("GIT_CONFIG_KEY_{}", count), "safe.directory");
  out = base::EnvSet(std::move(out), fmt::format("GIT_CONFIG_VALUE_{}", count), "*");
  return base::EnvSet(std::move(out), "GIT_CONFIG_COUNT", std::to_string(count + 1));
}

// Whether bwrap starts a sandbox like the commands' own, as `run_as` (in a
// user namespace it must make) or as this process.
base::Result<> ProbeBubblewrap(const std::string& bwrap,
                               std::optional<base::ProcessOptions::Credentials> run_as) {
  base::ProcessOptions probe;
  probe.argv = {bwrap,
                run_as ? "--unshare-user" : "--unshare-user-try",
                "--unshare-ipc",
                "--unshare-uts",
                "--unshare-cgroup-try",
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
  probe.run_as = run_as;
  probe.stderr_cap = 4096;
  probe.timeout = std::chrono::seconds(10);
  base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), probe);
  if (!run) return std::unexpected(run.error());
  if (run->end != base::ProcessEnd::kExited || run->exit_code != 0) {
    std::string why(base::TrimSpace(run->err));
    if (why.empty()) why = fmt::format("exit code {}", run->exit_code);
    if (run_as) {
      return base::Fail(base::kUnavailable, "bwrap cannot start a sandbox for user {}: {}",
                        run_as->uid, why);
    }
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
  SandboxPaths paths;
  paths.home = AbsoluteOrEmpty(std::getenv("HOME"));
  // $HOME may point elsewhere than the user's own home, which then still holds
  // the user's files.
  struct passwd entry;
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    if (fs::path account = AbsoluteOrEmpty(found->pw_dir); account != paths.home) {
      paths.account_home = std::move(account);
    }
  }
  paths.config_home = AbsoluteOrEmpty(std::getenv("XDG_CONFIG_HOME"));
  paths.data_home = AbsoluteOrEmpty(std::getenv("XDG_DATA_HOME"));
  paths.state_home = AbsoluteOrEmpty(std::getenv("XDG_STATE_HOME"));
  paths.cache_home = AbsoluteOrEmpty(std::getenv("XDG_CACHE_HOME"));
  // Without a user configuration folder the per-user folder is the
  // workspace's own state folder, which the rules already cover.
  if (apppaths::UserConfigDir()) paths.user_dir = apppaths::UserDir();
  paths.runtime_dir = AbsoluteOrEmpty(std::getenv("XDG_RUNTIME_DIR"));
  paths.stores = StoresFromEnvironment();
  paths.toolchains = ToolchainsFromEnvironment();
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
  QUOREL_RETURN_IF_ERROR(ProbeBubblewrap(*found, std::nullopt));
  // A program run as root starts the read-only commands' bwrap as an
  // unprivileged user, whom the host may not let make a user namespace.
  if (::geteuid() == 0) {
    return ProbeBubblewrap(*found,
                           base::ProcessOptions::Credentials{.uid = kNobody, .gid = kNobody});
  }
  return base::Ok();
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
  if (level == SandboxLevel::kReadOnly && !ReadOnlyLevelWorks(ws)) {
    return base::Fail(base::kPermissionDenied,
                      "read-only commands cannot run in {}: the unprivileged user they run as "
                      "cannot read it",
                      ws.string());
  }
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

std::optional<base::ProcessOptions::Credentials> ReadOnlyCommandUser(const fs::path& workspace) {
  if (::geteuid() != 0) return std::nullopt;
  base::ProcessOptions::Credentials user{.uid = kNobody, .gid = kNobody};
  struct stat st;
  if (!workspace.empty() && ::stat(workspace.c_str(), &st) == 0 && st.st_uid != 0) {
    user = {.uid = st.st_uid, .gid = st.st_gid};
    struct passwd entry;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(st.st_uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
      user.gid = found->pw_gid;
    }
  }
  return user;
}

std::optional<base::ProcessOptions::Credentials> Sandbox::ReadOnlyUser(
    const fs::path& workspace) const {
  if (mechanism_ == SandboxMechanism::kNone) return std::nullopt;
  return ReadOnlyCommandUser(workspace.empty() ? fs::path() : Real(workspace));
}

bool Sandbox::ReadOnlyLevelWorks(const fs::path& workspace) const {
  if (mechanism_ == SandboxMechanism::kNone || workspace.empty()) return true;
  const fs::path ws = Real(workspace);
  const std::optional<base::ProcessOptions::Credentials> user = ReadOnlyCommandUser(ws);
  if (!user || UserReads(ws, user->uid, user->gid)) return true;
  static std::mutex mu;
  static std::set<fs::path>* told = new std::set<fs::path>();
  std::lock_guard lock(mu);
  if (told->insert(ws).second) {
    base::Log("sandbox",
              "команды только для чтения в {} спрашивают разрешение: программа запущена от root, "
              "а такие команды выполняются от пользователя {}:{}, которому эта папка (или папка "
              "над ней) закрыта",
              ws.string(), user->uid, user->gid);
  }
  return false;
}

bool Sandbox::ReadOnlySees(const std::vector<fs::path>& paths, const fs::path& workspace) const {
  if (mechanism_ == SandboxMechanism::kNone) return true;
  if (!ReadOnlyLevelWorks(workspace)) return false;
  const fs::path ws = workspace.empty() ? fs::path() : Real(workspace);
  return ReadOnlyPlanSees(options_.paths, paths, ws);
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
  // Every namespace bubblewrap offers is the command's own: the host's SysV
  // objects, POSIX queues, host name and cgroups are out of its reach.
  std::vector<std::string> argv = {options_.bwrap,
                                   "--unshare-user-try",
                                   "--unshare-ipc",
                                   "--unshare-uts",
                                   "--unshare-cgroup-try",
                                   "--cap-drop",
                                   "ALL",
                                   "--unshare-pid",
                                   "--as-pid-1",
                                   "--die-with-parent",
                                   "--new-session"};
  auto add = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words) argv.emplace_back(w);
  };
  auto hide = [&](const fs::path& path) {
    const PathKind kind = KindOf(path, false);
    // What went away since it was listed needs no hiding, and bwrap could
    // make no mount point for it in the read-only tree.
    if (kind == PathKind::kMissing) return;
    if (kind == PathKind::kFolder) {
      add({"--tmpfs", path.string(), "--remount-ro", path.string()});
    } else {
      // A device bound without device access: opening it is refused.
      add({"--ro-bind", "/dev/null", path.string()});
    }
  };
  // A program run as root runs read-only commands as an unprivileged user:
  // bubblewrap starts as that user, in a user namespace of its own, and the
  // kernel refuses the command whatever that user may not read.
  const std::optional<base::ProcessOptions::Credentials> user =
      level == SandboxLevel::kReadOnly ? ReadOnlyCommandUser(workspace) : std::nullopt;
  if (user) {
    argv[1] = "--unshare-user";
    plain.run_as = user;
    plain.env = TrustingRepositories(std::move(plain.env));
  }
  if (level == SandboxLevel::kReadOnly) {
    // An allow-list: bubblewrap's new root holds nothing but what is bound
    // here, and the folders made for the mount points (the workspace's
    // parents among them) stay empty.
    const ReadOnlyPlan plan = PlanReadOnly(options_.paths, workspace);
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
    // The kernel's folders as the plan names them; bubblewrap's own /dev
    // holds just the plan's devices.
    add({"--dev", "/dev"});
    for (const fs::path& kernel : plan.kernel) {
      if (kernel == "/proc") {
        add({"--proc", "/proc"});
      } else {
        add({"--ro-bind", kernel.string(), kernel.string()});
      }
    }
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
    // Of the state folder only the notes: an allow-list, whatever else it holds.
    if (!plan.state.empty()) {
      add({"--tmpfs", plan.state.string()});
      for (const fs::path& note : plan.notes) add({"--ro-bind", note.string(), note.string()});
      add({"--remount-ro", plan.state.string()});
    }
    // The caller's folders, before the empty ones turn read-only (their mount
    // points are made in them); what they hold of the hidden paths is hidden below.
    std::vector<fs::path> bound;
    for (const auto& [list, option] :
         {std::pair(&binds.read_only, "--ro-bind-try"), std::pair(&binds.writable, "--bind-try")}) {
      for (const fs::path& path : *list) {
        const fs::path real = Real(path);
        // What the command's user cannot reach bubblewrap cannot bind either.
        if (user && !UserReads(real, user->uid, user->gid)) continue;
        bound.push_back(real);
        add({option, real.string(), real.string()});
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
    std::vector<fs::path> visible = plan.Places(workspace);
    visible.insert(visible.end(), bound.begin(), bound.end());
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
    // The host's queue folder shows the host's POSIX queues: one of the
    // command's own instead.
    if (KindOf("/dev/mqueue", false) == PathKind::kFolder) add({"--mqueue", "/dev/mqueue"});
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
  if (level == SandboxLevel::kWritable && KindOf("/sys", false) == PathKind::kFolder) {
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
    const ReadOnlyPlan plan = PlanReadOnly(options_.paths, workspace);
    // The state folder is unreadable but for its notes, granted one by one.
    std::vector<fs::path> hidden = plan.hidden;
    if (!plan.state.empty()) hidden.push_back(plan.state);
    // As with bubblewrap, a program run as root runs the command as an
    // unprivileged user.
    plain.run_as = ReadOnlyCommandUser(workspace);
    if (plain.run_as) plain.env = TrustingRepositories(std::move(plain.env));
    std::vector<fs::path> grants;
    for (const fs::path& place : plan.Places(workspace)) {
      // Links get no rule (what they lead to is judged where it lies), nor
      // the fresh folders (unreadable here rather than empty).
      const PathKind kind = KindOf(place, false);
      if (kind == PathKind::kLink || kind == PathKind::kMissing ||
          (place != workspace &&
           std::any_of(plan.fresh.begin(), plan.fresh.end(),
                       [&](const FreshFolder& f) { return Within(f.path, place); }))) {
        continue;
      }
      if (std::none_of(hidden.begin(), hidden.end(),
                       [&](const fs::path& h) { return h != place && Within(h, place); })) {
        CoverReadable(place, hidden, grants);
      }
    }
    for (const fs::path& note : plan.notes) {
      if (std::none_of(hidden.begin(), hidden.end(),
                       [&](const fs::path& h) { return h != plan.state && Within(h, note); })) {
        CoverReadable(note, hidden, grants);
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
  // The namespaces a process of root may leave by itself (one without the
  // privilege keeps the host's): IPC, host name, cgroups, and at the
  // read-only level the network.
  plain.unshare_flags =
      CLONE_NEWIPC | CLONE_NEWUTS | CLONE_NEWCGROUP | (read_only ? CLONE_NEWNET : 0);
  if (plain.dir.empty() && !workspace.empty()) plain.dir = workspace;
  return SandboxedCommand(std::move(plain), std::move(ruleset));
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
