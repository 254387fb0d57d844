#pragma once
// The kernel sandbox around every command the model starts (the bash and
// powershell tools; the user's own hook commands run outside it). The command
// screen decides whether to ask the user; the sandbox keeps the promise that
// what runs unasked only reads:
//
//  - always: a PID namespace of its own (the system's /proc/<pid>/environ and
//    memory are out of reach), ended with the system and a few seconds after
//    the command, the credential folders of the homes and XDG folders and the
//    stores the environment names ($DOCKER_CONFIG, $KUBECONFIG, …) hidden,
//    the kernel's writable files (/proc/sys, /proc/sysrq-trigger, …)
//    read-only, no keyrings (a seccomp filter refusing keyctl, add_key,
//    request_key), an allow-list environment (child_env.h);
//  - writable level: /sys read-only, the files that make the system or git
//    run commands read-only (.quorel/hooks.json, mcp.json, cron.json;
//    .git/config, config.worktree, commondir, hooks/, info/), the per-user
//    configuration folder read-only;
//  - read-only level: an allow-list of the file system, all read-only: the
//    workspace (bound at its own path, its parents empty mount points), the
//    system's programs and their data (/usr, /bin, /sbin, /lib*, /etc), the
//    toolchain folders that the passed variables and PATH name, /proc, /dev
//    and /sys; nothing else (no /home, /root, /opt, /srv, /mnt, /var, …).
//    No network, no host sockets (fresh /tmp, /dev/shm, /run and runtime
//    folder; a seccomp filter refusing socket(AF_UNIX)), no home or XDG
//    folder but the workspace, the system's secret files (configuration with
//    keys, databases), the per-user database and key hidden; a program run
//    as root runs them as an unprivileged user (ReadOnlyCommandUser), so the
//    kernel refuses whatever that user may not read.
//
// SANDBOX.md beside this file says it all at more length.
// bubblewrap does this where it can start (user namespaces); else Landlock
// keeps the file rules it can express (see Wrap); else nothing does, and one
// "⚠" line at start-up says so. Thread-safe after construction.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/landlock.h"
#include "internal/base/process.h"
#include "internal/base/result.h"
#include "internal/base/unique_fd.h"

namespace quorel::tools {

enum class SandboxMechanism { kBubblewrap, kLandlock, kNone };
std::string_view MechanismName(SandboxMechanism mechanism);

// What a command may change.
enum class SandboxLevel {
  // It runs without asking because the screen judged it read-only, or in plan mode.
  kReadOnly,
  // The user approved it, or the mode runs everything without asking: the
  // file system as the user has it, less the protected files.
  kWritable,
};

// The places outside the workspace that the rules name. The homes and the
// XDG folders are the user's private folders: a read-only command gets them
// empty (the workspace bound back where it lies in one), every command gets
// their credential entries hidden.
struct SandboxPaths {
  std::filesystem::path home;          // hidden from read-only commands, its credentials from all
  std::filesystem::path account_home;  // the home the password database names, when not `home`
  std::filesystem::path config_home;   // $XDG_CONFIG_HOME (.config/… credentials below it)
  std::filesystem::path data_home;     // $XDG_DATA_HOME (.local/share/… credentials below it)
  std::filesystem::path state_home;    // $XDG_STATE_HOME
  std::filesystem::path cache_home;    // $XDG_CACHE_HOME
  std::filesystem::path user_dir;      // per-user configuration folder
  std::filesystem::path runtime_dir;   // $XDG_RUNTIME_DIR: the session bus lives there
  // The credential and configuration stores the user's environment names,
  // wherever they lie ($DOCKER_CONFIG, $AWS_SHARED_CREDENTIALS_FILE,
  // $KUBECONFIG's files, $CARGO_HOME/credentials.toml, …): hidden like the
  // homes' credential folders.
  std::vector<std::filesystem::path> stores;
  // The program and library folders of the toolchains that the variables
  // passed to commands name (GOROOT, JAVA_HOME whole; of CARGO_HOME,
  // VIRTUAL_ENV, CONDA_PREFIX and the parent of a PATH element `…/bin` only
  // bin, lib, …): read-only commands see them besides the system's folders,
  // unless they lie in a private folder, /home or /root, or hold the
  // workspace.
  std::vector<std::filesystem::path> toolchains;
  // The current user's: $HOME, the password database's home of the process's
  // user, $XDG_CONFIG_HOME, $XDG_DATA_HOME, $XDG_STATE_HOME, $XDG_CACHE_HOME,
  // the program's per-user folder, $XDG_RUNTIME_DIR (each empty when unknown,
  // not absolute, or for account_home the same as home), and the stores that
  // the process's environment names.
  static SandboxPaths ForUser();
};

struct SandboxOptions {
  // Nullopt: bubblewrap when it can start, else Landlock when the kernel
  // offers it, else none. Tests force one.
  std::optional<SandboxMechanism> mechanism;
  std::string bwrap = "bwrap";
  SandboxPaths paths = SandboxPaths::ForUser();
  // The first process of a bubblewrap sandbox (quorel-sandbox-init). Nullopt:
  // the one beside the program, else the one of this build. Where none can be
  // opened, a shell script does its work, a few milliseconds slower.
  std::optional<std::filesystem::path> init;
};

// Folders of the real file system put back, each where it lies, into a
// read-only sandbox after its empty and hidden folders (so one inside the
// hidden home is there again); a missing one is skipped. What they hold is the
// caller's choice (one that holds the home brings the home back), less the
// hidden files and folders, which stay hidden inside them and hide a bind
// that lies inside them.
struct SandboxBinds {
  std::vector<std::filesystem::path> read_only;
  std::vector<std::filesystem::path> writable;
};

// A command made ready to run in the sandbox. Holds what the options borrow
// (a Landlock ruleset), so it must outlive the run.
class SandboxedCommand {
 public:
  explicit SandboxedCommand(base::ProcessOptions options) : options_(std::move(options)) {}
  SandboxedCommand(base::ProcessOptions options, base::LandlockRuleset ruleset);
  // `seccomp` (none: -1) is the program bwrap reads, among options.inherit_fds.
  SandboxedCommand(base::ProcessOptions options, base::UniqueFd seccomp);
  SandboxedCommand(SandboxedCommand&&) = default;
  SandboxedCommand& operator=(SandboxedCommand&&) = default;

  const base::ProcessOptions& options() const { return options_; }

 private:
  base::ProcessOptions options_;
  std::optional<base::LandlockRuleset> ruleset_;
  base::UniqueFd seccomp_;
};

class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options = {});

  // The process's sandbox, probed on first use, which also logs the outcome
  // once ("[sandbox] …", or "⚠ …" when commands run without one) and makes
  // the process non-dumpable (its memory and environment closed to other
  // processes of the user).
  static const Sandbox& Default();

  SandboxMechanism mechanism() const { return mechanism_; }
  // One line for the diagnostics: the mechanism and what it keeps.
  const std::string& status() const { return status_; }

  // `plain` (argv, environment, working folder set) wrapped to run at `level`
  // for `workspace` (empty: no workspace rules). With bubblewrap the argv
  // becomes bwrap's; with Landlock the options carry a ruleset: at the
  // read-only level every file is read-only and the hidden ones unreadable,
  // TCP is refused (ABI 4 and later); at the writable level the file system
  // stays as it is (Landlock can take no single file out of a writable tree);
  // and the level's seccomp program (seccomp_filter.h). With none, `plain`
  // unchanged. `binds` apply at the read-only level. Errors: a ruleset or
  // filter that cannot be built.
  base::Result<SandboxedCommand> Wrap(base::ProcessOptions plain, SandboxLevel level,
                                      const std::filesystem::path& workspace,
                                      const SandboxBinds& binds = {}) const;

  // `plain` wrapped as by Wrap and run to its end (base::RunProcess). A
  // read-only command that bubblewrap could not start because a file or
  // folder to hide went away meanwhile is wrapped and started again, a few
  // times. Errors: Wrap's ("sandbox: …") and RunProcess's.
  base::Result<base::ProcessResult> Run(const base::Context& ctx, base::ProcessOptions plain,
                                        SandboxLevel level, const std::filesystem::path& workspace,
                                        const SandboxBinds& binds = {}) const;

  // Whether a read-only command for `workspace` sees each of `paths`
  // (absolute; false for another) by the place it reaches that exists (a
  // missing path counts as its nearest existing folder), both as written and
  // with its links resolved: in the workspace (of its state folder the notes
  // only), the system's folders or the toolchains' program and library
  // folders, /proc, the sandbox's small /dev or /sys, and not hidden there
  // (credential stores, private folders, the system's secret files; what the
  // unprivileged user of a program run as root may not read is left to the
  // kernel). It reads the same description as the sandbox itself. What it
  // does not see (the home, /opt, a parent of the workspace) the command
  // screen asks about instead of letting the command fail on a file that
  // seems missing; where the read-only level cannot run for `workspace`
  // (ReadOnlyLevelWorks), nothing is seen. Without a mechanism everything is
  // seen.
  bool ReadOnlySees(const std::vector<std::filesystem::path>& paths,
                    const std::filesystem::path& workspace) const;

  // Whether read-only commands can run for `workspace` (resolved or not): the
  // user they run as (ReadOnlyCommandUser) may read it. When not, each such
  // command is an error and ReadOnlySees sees nothing, so that commands are
  // asked; the log says why, once for each workspace.
  bool ReadOnlyLevelWorks(const std::filesystem::path& workspace) const;

  // The user read-only commands for `workspace` run as where it is not the
  // program's (ReadOnlyCommandUser); nullopt without a mechanism.
  std::optional<base::ProcessOptions::Credentials> ReadOnlyUser(
      const std::filesystem::path& workspace) const;

  // Whether `bwrap` can start a sandbox here (user namespaces), for a
  // program run as root also as the unprivileged user of its read-only
  // commands, with the reason when it cannot.
  static base::Result<> BubblewrapWorks(const std::string& bwrap = "bwrap");

 private:
  base::Result<SandboxedCommand> WrapBubblewrap(base::ProcessOptions plain, SandboxLevel level,
                                                const std::filesystem::path& workspace,
                                                const SandboxBinds& binds) const;
  base::Result<SandboxedCommand> WrapLandlock(base::ProcessOptions plain, SandboxLevel level,
                                              const std::filesystem::path& workspace,
                                              const SandboxBinds& binds) const;

  SandboxOptions options_;
  SandboxMechanism mechanism_ = SandboxMechanism::kNone;
  std::string status_;
  // The init program, open for the process's life: commands start it through
  // /proc/self/fd, which reaches it wherever the sandbox hides its folder.
  base::UniqueFd init_;
};

// The user a read-only command for `workspace` runs as, for a program run as
// root: the workspace's owner when that is not root (with the group the
// password database gives it, else the workspace's), else nobody
// (65534:65534). Nullopt for a program run as another user, whose commands
// run as that user.
std::optional<base::ProcessOptions::Credentials> ReadOnlyCommandUser(
    const std::filesystem::path& workspace);

// The status line of the process's sandbox, for the diagnostics.
std::string SandboxStatus();

// The sandbox the shell tools use for a call; Sandbox::Default() when none is set.
base::Context WithSandbox(const base::Context& ctx, const Sandbox* sandbox);
const Sandbox& SandboxFromContext(const base::Context& ctx);

// What the permission step decided for a call: the session's work mode and
// whether the user was asked and agreed.
struct CommandGrant {
  std::string mode;
  bool approved = false;
};
base::Context WithCommandGrant(const base::Context& ctx, CommandGrant grant);
// The grant of the call; null when the context holds none.
const CommandGrant* CommandGrantFromContext(const base::Context& ctx);
// Writable when the user approved the call or the mode runs everything
// without asking ("bypass", "edit"); read-only otherwise, and also when the
// context holds no grant (a call that no permission step saw).
SandboxLevel SandboxLevelFor(const base::Context& ctx);

// The files that make the system or git run programs and that no command may
// create (.quorel/hooks.json, mcp.json, cron.json; .git/commondir and
// config.worktree of a .git folder), those of them missing now. Existing ones
// are bound read-only; these are removed again after a writable command made
// them (RemoveCreatedProtectedFiles), once nothing of the command runs.
std::vector<std::filesystem::path> MissingProtectedFiles(const std::filesystem::path& workspace);
// Removes those of `missing` that exist now and returns them.
std::vector<std::filesystem::path> RemoveCreatedProtectedFiles(
    const std::vector<std::filesystem::path>& missing);

// The existing files of the workspace root that a read-only command must not
// see: the system's secret files there (its state folder .quorel is shown
// only in part, by an allow-list: StateNotes in visible_set.h).
std::vector<std::filesystem::path> HiddenWorkspaceFiles(const std::filesystem::path& workspace);

}  // namespace quorel::tools
