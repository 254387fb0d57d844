#include "internal/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "internal/base/log.h"

extern char** environ;

namespace quorel::base {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr size_t kReadChunk = 64 * 1024;
// After SIGKILL, how long we wait for the members to finish dying and the
// output to close. Output held open longer belongs to a process that left the
// group, which we cannot end; we stop reading it.
constexpr Duration kAfterKill = 500ms;
// Pauses between looks at the process table while waiting for the members of
// a group to go (no descriptor reports that).
constexpr Duration kFirstGroupTick = 5ms;
constexpr Duration kMaxGroupTick = 100ms;
// Pause between exit checks when the kernel offers no pidfd.
constexpr Duration kExitTick = 10ms;
// Reads of a pipe in one go when draining it without waiting.
constexpr int kDrainReads = 16;

// Owns a file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// strerror's text in the lower case of our other messages.
std::string ErrnoText(int err) {
  std::string text = std::system_category().message(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error ErrnoError(int err, std::string text) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return Error(kNotFound, std::move(text));
    case EACCES:
    case EPERM:
      return Error(kPermissionDenied, std::move(text));
    default:
      return Error(std::move(text));
  }
}

Error ContextError(const Context& ctx) {
  Result<> err = ctx.Err();
  return err ? Error(kCancelled) : err.error();
}

// Milliseconds until `until` for poll(), rounded up so a wait never ends early.
int PollTimeout(SteadyTime now, std::optional<SteadyTime> until) {
  if (!until) return -1;
  if (*until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

std::optional<SteadyTime> Earliest(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::string_view EntryName(std::string_view entry) {
  size_t eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// 0 when `path` is a file we may execute, else the reason.
int ExecutableError(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

void SetNonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Keeps a descriptor off 0..2 (taken when the process runs with a standard
// stream closed), so the child's dup2 onto 0..2 never meets it in place and
// leaves it close-on-exec.
Result<> LiftAboveStdio(Fd& fd) {
  if (fd.get() > STDERR_FILENO) return Ok();
  int moved = fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return Fail("dup: {}", ErrnoText(errno));
  fd = Fd(moved);
  return Ok();
}

struct Pipe {
  Fd read;
  Fd write;
};

Result<Pipe> MakePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: {}", ErrnoText(errno));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  QUOREL_RETURN_IF_ERROR(LiftAboveStdio(pipe.read));
  QUOREL_RETURN_IF_ERROR(LiftAboveStdio(pipe.write));
  return pipe;
}

// A started child; the parent's pipe ends are non-blocking.
struct Spawned {
  pid_t pid = -1;
  Fd pidfd;
  Fd in;  // empty when standard input is /dev/null
  Fd out;
  Fd err;
};

Spawned Started(pid_t pid, Fd in, Fd out, Fd err) {
  Spawned child;
  child.pid = pid;
  // Close-on-exec by default; -1 on kernels without it, where exits are polled.
  child.pidfd = Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  child.in = std::move(in);
  child.out = std::move(out);
  child.err = std::move(err);
  if (child.in) SetNonblocking(child.in.get());
  SetNonblocking(child.out.get());
  SetNonblocking(child.err.get());
  return child;
}

class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// A NUL byte would silently end the text where the program sees it ("echo
// first\0echo second" would run "echo first"): refused.
Result<> CheckNoNul(const ProcessOptions& options) {
  for (size_t i = 0; i < options.argv.size(); ++i) {
    if (options.argv[i].find('\0') != std::string::npos) {
      return Fail(kInvalidArgument, "run process: argument {} contains a NUL byte", i);
    }
  }
  if (options.env) {
    for (const std::string& entry : *options.env) {
      if (entry.find('\0') != std::string::npos) {
        return Fail(kInvalidArgument,
                    "run process: the environment variable {} contains a NUL byte",
                    EntryName(std::string_view(entry).substr(0, entry.find('\0'))));
      }
    }
  }
  if (options.dir.native().find('\0') != std::string::npos) {
    return Fail(kInvalidArgument, "run process: the working folder contains a NUL byte");
  }
  return Ok();
}

// What the child started by CloneExec needs. The child shares our memory
// until it execs, so it reads these in place and writes `step` and `err`
// back when a step fails.
struct ChildPlan {
  const char* program = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  const char* dir = nullptr;
  int ruleset = -1;
  int unshare_flags = 0;
  bool run_as = false;
  uid_t uid = 0;
  gid_t gid = 0;
  sock_fprog seccomp{};  // len 0: none
  const int* inherit = nullptr;
  size_t inherit_count = 0;
  // Signals whose disposition the child sets back to the default: the ones
  // we catch (our handlers must never run in a child that shares our
  // memory) and SIGPIPE, which we ignore (`yes | head` relies on it).
  const uint64_t* to_default = nullptr;
  int step = -1;
  int err = 0;
};

enum ChildStep {
  kStepGroup,
  kStepSignals,
  kStepDescriptors,
  kStepFolder,
  kStepNoNewPrivs,
  kStepLandlock,
  kStepExec,
  kStepCapabilities,
  kStepKeep,
  kStepSeccomp,
  kStepUser,
  kStepUnshare,
};

constexpr const char* kChildSteps[] = {
    "set process group", "reset signals", "set up descriptors", "change folder",    "no_new_privs",
    "landlock",          "exec",          "drop capabilities",  "keep descriptors", "seccomp",
    "set user",          "unshare"};

// The kernel's form of a signal action (rt_sigaction), without a restorer:
// the child only ever sets SIG_DFL.
struct KernelSigaction {
  void (*handler)(int);
  unsigned long flags;
  void (*restorer)();
  uint64_t mask;
};

// Gives up every capability for good: the bounding set (so that running a
// program as root brings none back), the ambient and the current sets. A
// process of root without CAP_SYS_PTRACE cannot read the memory or
// /proc/<pid>/environ of a non-dumpable process. Without the privilege to
// shrink the bounding set there is nothing in it to drop. Raw system calls
// only: it runs in the child.
__attribute__((no_sanitize("address", "undefined"))) bool DropCapabilities() {
  for (long cap = 0; cap <= 63; ++cap) {
    if (syscall(SYS_prctl, PR_CAPBSET_DROP, cap, 0L, 0L, 0L) != 0 && errno != EINVAL &&
        errno != EPERM) {
      return false;
    }
  }
  syscall(SYS_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0L, 0L, 0L);
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  return syscall(SYS_capset, &header, data) == 0;
}

// Records the failed step for the parent and ends the child.
[[noreturn]] __attribute__((no_sanitize("address", "undefined"))) void ChildFail(
    ChildPlan& plan, ChildStep step) {
  plan.err = errno;
  plan.step = step;
  syscall(SYS_exit_group, 127);
  __builtin_unreachable();
}

// The child between clone and exec. It runs on its own small stack in our
// memory while the thread that started it waits, and other threads of ours
// keep running: so only raw system calls, no allocation, no locks, no libc
// state and nothing the sanitizers would track.
__attribute__((no_sanitize("address", "undefined"))) int ChildMain(void* raw) {
  ChildPlan& plan = *static_cast<ChildPlan*>(raw);
  if (syscall(SYS_setpgid, 0L, 0L) != 0) ChildFail(plan, kStepGroup);
  KernelSigaction defaults{};
  defaults.handler = SIG_DFL;
  for (int sig = 1; sig <= 64; ++sig) {
    if ((*plan.to_default & (uint64_t{1} << (sig - 1))) == 0) continue;
    if (syscall(SYS_rt_sigaction, sig, &defaults, nullptr, sizeof(uint64_t)) != 0 &&
        errno != EINVAL) {
      ChildFail(plan, kStepSignals);
    }
  }
  if (syscall(SYS_dup2, plan.in_fd, STDIN_FILENO) < 0 ||
      syscall(SYS_dup2, plan.out_fd, STDOUT_FILENO) < 0 ||
      syscall(SYS_dup2, plan.err_fd, STDERR_FILENO) < 0) {
    ChildFail(plan, kStepDescriptors);
  }
  // Everything else closes at exec but the descriptors handed down.
  if (syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, 4 /* CLOSE_RANGE_CLOEXEC */) != 0) {
    for (long other = STDERR_FILENO + 1; other < 4096; ++other) {
      syscall(SYS_fcntl, other, F_SETFD, FD_CLOEXEC);
    }
  }
  for (size_t i = 0; i < plan.inherit_count; ++i) {
    const int fd = plan.inherit[i];
    if (fd <= STDERR_FILENO) continue;
    if (syscall(SYS_fcntl, fd, F_SETFD, 0L) != 0) ChildFail(plan, kStepKeep);
  }
  if (plan.unshare_flags != 0 && syscall(SYS_unshare, static_cast<long>(plan.unshare_flags)) != 0 &&
      errno != EPERM && errno != EINVAL) {
    ChildFail(plan, kStepUnshare);
  }
  if (plan.run_as) {
    // The bounding set goes while the privilege to shrink it is still there;
    // the change of user then clears every other set. Raw calls change this
    // child alone, not the threads of the program that share its memory.
    for (long cap = 0; cap <= 63; ++cap) syscall(SYS_prctl, PR_CAPBSET_DROP, cap, 0L, 0L, 0L);
    const gid_t groups[1] = {plan.gid};
    if (syscall(SYS_setgroups, 1L, groups) != 0 ||
        syscall(SYS_setresgid, static_cast<long>(plan.gid), static_cast<long>(plan.gid),
                static_cast<long>(plan.gid)) != 0 ||
        syscall(SYS_setresuid, static_cast<long>(plan.uid), static_cast<long>(plan.uid),
                static_cast<long>(plan.uid)) != 0) {
      ChildFail(plan, kStepUser);
    }
  }
  if (plan.dir != nullptr && syscall(SYS_chdir, plan.dir) != 0) ChildFail(plan, kStepFolder);
  if (plan.ruleset >= 0) {
    if (!DropCapabilities()) ChildFail(plan, kStepCapabilities);
    if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
      ChildFail(plan, kStepNoNewPrivs);
    }
    if (syscall(SYS_landlock_restrict_self, plan.ruleset, 0L) != 0) {
      ChildFail(plan, kStepLandlock);
    }
  }
  if (plan.seccomp.len > 0) {
    if (syscall(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1L, 0L, 0L, 0L) != 0) {
      ChildFail(plan, kStepNoNewPrivs);
    }
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0L, &plan.seccomp) != 0) {
      ChildFail(plan, kStepSeccomp);
    }
  }
  uint64_t none = 0;
  if (syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none) != 0) {
    ChildFail(plan, kStepSignals);
  }
  syscall(SYS_execve, plan.program, plan.argv, plan.envp);
  ChildFail(plan, kStepExec);
}

// Stack of the cloned child; it only makes system calls.
constexpr size_t kChildStack = 64 * 1024;

// Starts a child that must run code of ours before the program (it keeps
// descriptors beyond the standard ones, gives up its capabilities and puts
// itself under a Landlock ruleset or a seccomp program), which posix_spawn
// cannot. Like
// posix_spawn, the child is a clone sharing our memory (CLONE_VM|CLONE_VFORK)
// rather than a copy of the whole program: this thread waits until the
// program has started or the child has failed. Returns the pid.
Result<pid_t> CloneExec(const std::string& program, ChildPlan plan) {
  void* stack = mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return Fail("start process: stack: {}", ErrnoText(errno));
  // No handler of ours may run in the child before it has reset them, so
  // every signal stays blocked around the clone; the child starts the
  // program with none blocked.
  uint64_t to_default = uint64_t{1} << (SIGPIPE - 1);
  for (int sig = 1; sig <= 64; ++sig) {
    struct sigaction current {};
    if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &current) != 0) continue;
    const bool caught = (current.sa_flags & SA_SIGINFO) != 0 ||
                        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (caught) to_default |= uint64_t{1} << (sig - 1);
  }
  plan.program = program.c_str();
  plan.to_default = &to_default;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = clone(ChildMain, static_cast<char*>(stack) + kChildStack,
                    CLONE_VM | CLONE_VFORK | SIGCHLD, &plan);
  const int clone_err = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  munmap(stack, kChildStack);
  if (pid < 0) return Fail("clone: {}", ErrnoText(clone_err));
  if (plan.step < 0) return pid;  // the program runs
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED) != 0 && errno == EINTR) {
  }
  const int step = plan.step <= kStepUnshare ? plan.step : kStepExec;
  return ErrnoError(plan.err, fmt::format("exec: \"{}\": {}: {}", program, kChildSteps[step],
                                          ErrnoText(plan.err)));
}

Result<Spawned> Spawn(const ProcessOptions& options, bool stdin_pipe) {
  if (options.argv.empty()) return Fail(kInvalidArgument, "run process: empty argv");
  QUOREL_RETURN_IF_ERROR(CheckNoNul(options));
  const std::string& name = options.argv[0];
  std::string program = name;
  if (name.find('/') == std::string::npos) {
    QUOREL_ASSIGN_OR_RETURN(program, LookPath(name, options.env));
  }
  if (!options.dir.empty()) {
    // Checked here for a clear message; the spawn itself reports a race.
    struct stat st;
    int err = stat(options.dir.c_str(), &st) != 0 ? errno : (S_ISDIR(st.st_mode) ? 0 : ENOTDIR);
    if (err != 0) {
      return ErrnoError(err, fmt::format("chdir {}: {}", options.dir.string(), ErrnoText(err)));
    }
  }

  Fd child_in, parent_in;
  if (stdin_pipe) {
    QUOREL_ASSIGN_OR_RETURN(Pipe in, MakePipe());
    child_in = std::move(in.read);
    parent_in = std::move(in.write);
  } else {
    child_in = Fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!child_in) return Fail("open /dev/null: {}", ErrnoText(errno));
    QUOREL_RETURN_IF_ERROR(LiftAboveStdio(child_in));
  }
  QUOREL_ASSIGN_OR_RETURN(Pipe out, MakePipe());
  QUOREL_ASSIGN_OR_RETURN(Pipe err, MakePipe());

  std::vector<char*> argv;
  argv.reserve(options.argv.size() + 1);
  for (const std::string& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (options.env) {
    envp.reserve(options.env->size() + 1);
    for (const std::string& entry : *options.env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  if (options.seccomp_program.size() % sizeof(sock_filter) != 0 ||
      options.seccomp_program.size() / sizeof(sock_filter) > BPF_MAXINSNS) {
    return Fail(kInvalidArgument, "run process: a seccomp program of {} bytes",
                options.seccomp_program.size());
  }
  if (options.landlock_ruleset >= 0 || !options.inherit_fds.empty() ||
      !options.seccomp_program.empty() || options.unshare_flags != 0 || options.run_as) {
    ChildPlan plan;
    plan.argv = argv.data();
    plan.envp = options.env ? envp.data() : environ;
    plan.in_fd = child_in.get();
    plan.out_fd = out.write.get();
    plan.err_fd = err.write.get();
    plan.dir = options.dir.empty() ? nullptr : options.dir.c_str();
    plan.ruleset = options.landlock_ruleset;
    plan.unshare_flags = options.unshare_flags;
    if (options.run_as) {
      plan.run_as = true;
      plan.uid = options.run_as->uid;
      plan.gid = options.run_as->gid;
    }
    plan.seccomp.len =
        static_cast<unsigned short>(options.seccomp_program.size() / sizeof(sock_filter));
    plan.seccomp.filter =
        reinterpret_cast<sock_filter*>(const_cast<char*>(options.seccomp_program.data()));
    plan.inherit = options.inherit_fds.data();
    plan.inherit_count = options.inherit_fds.size();
    QUOREL_ASSIGN_OR_RETURN(pid, CloneExec(program, plan));
    return Started(pid, std::move(parent_in), std::move(out.read), std::move(err.read));
  }

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), child_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO);
  if (!options.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(actions.get(), options.dir.c_str());
  }
  // Descriptors opened without O_CLOEXEC elsewhere in the process stay out too.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

  SpawnAttr attr;
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawnattr_setpgroup(attr.get(), 0);
  // We ignore SIGPIPE; the child must not inherit that (`yes | head` relies on it).
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(attr.get(), &defaults);
  // Threads of ours may block signals; the child starts with none blocked.
  sigset_t mask;
  sigemptyset(&mask);
  posix_spawnattr_setsigmask(attr.get(), &mask);

  int rc = posix_spawn(&pid, program.c_str(), actions.get(), attr.get(), argv.data(),
                       options.env ? envp.data() : environ);
  if (rc != 0) return ErrnoError(rc, fmt::format("exec: \"{}\": {}", name, ErrnoText(rc)));
  return Started(pid, std::move(parent_in), std::move(out.read), std::move(err.read));
}

struct ExitInfo {
  int code = -1;
  int signal = 0;
};

ExitInfo ToExitInfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {info.si_status, 0};
  if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED) return {-1, info.si_status};
  return {};
}

// The child's exit if it has happened, leaving it unreaped: as a zombie it
// keeps its id, which is also its group's, from being reused while we may
// still signal the group.
std::optional<ExitInfo> PeekExit(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno == EINTR) continue;
    // ECHILD: reaped behind our back (SIGCHLD ignored process-wide); the status is lost.
    return ExitInfo{};
  }
  if (info.si_pid == 0) return std::nullopt;
  return ToExitInfo(info);
}

// Reaps an exited child.
std::optional<ExitInfo> Reap(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, pid, &info, WEXITED) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return ToExitInfo(info);
}

void SignalGroup(pid_t pgid, int sig) {
  kill(-pgid, sig);
  // A stopped member only acts on SIGTERM once it runs again.
  if (sig == SIGTERM) kill(-pgid, SIGCONT);
}

// Whether the group still has a member that is not a zombie. kill() counts
// zombies, and an orphan's zombie lasts as long as whoever adopted it lets it,
// so the process table decides.
bool GroupHasLiveMembers(pid_t pgid) {
  if (kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return true;
  while (dirent* entry = readdir(proc.get())) {
    const char* name = entry->d_name;
    if (!std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::string path = fmt::format("/proc/{}/stat", name);
    Fd stat_fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!stat_fd) continue;
    char buf[512];
    ssize_t n = read(stat_fd.get(), buf, sizeof buf - 1);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (comm) state ppid pgrp ..."; comm may itself hold ')'.
    const char* paren = std::strrchr(buf, ')');
    if (paren == nullptr) continue;
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (std::sscanf(paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Keeps the first `cap` bytes of a stream, dropping the rest.
struct Capture {
  std::string data;
  size_t cap = 0;
  bool truncated = false;

  void Add(const char* bytes, size_t n) {
    size_t room = cap - std::min(cap, data.size());
    if (n > room) truncated = true;
    data.append(bytes, std::min(n, room));
  }
};

// One run of RunProcess: feeds standard input, reads both outputs, watches the
// child, the context and the deadlines in one poll loop.
class RunLoop {
 public:
  RunLoop(const Context& ctx, const ProcessOptions& options, Spawned child, SteadyTime start)
      : ctx_(ctx), options_(options), child_(std::move(child)), start_(start), buf_(kReadChunk) {
    out_.cap = options.stdout_cap;
    err_.cap = options.stderr_cap;
    if (options.timeout) deadline_ = start + *options.timeout;
  }

  ProcessResult Run() {
    ContextFd ctx_fd(ctx_);
    Duration group_tick = kFirstGroupTick;
    for (;;) {
      SteadyTime now = SteadyClock::now();
      if (!exit_) {
        exit_ = PeekExit(child_.pid);
        if (exit_) {
          exit_time_ = now;
          child_.in.Reset();
        }
      }
      bool pipes_open = child_.out || child_.err;
      if (exit_ && !terminating_ && !pipes_open) {
        if (!options_.end_group_on_exit || !GroupHasLiveMembers(child_.pid)) break;
        Terminate(now, ProcessEnd::kExited);
      }

      if (!terminating_) {
        if (Result<> ended = ctx_.Err(); !ended) {
          Terminate(now, ended.error().Is(kDeadlineExceeded) ? ProcessEnd::kTimedOut
                                                             : ProcessEnd::kCancelled);
        } else if (deadline_ && now >= *deadline_) {
          Terminate(now, ProcessEnd::kTimedOut);
        } else if (exit_ && now >= exit_time_ + options_.wait_delay) {
          Terminate(now, ProcessEnd::kExited);
        }
      }
      if (terminating_ && !killed_ && now >= kill_at_) {
        SignalGroup(child_.pid, SIGKILL);
        killed_ = true;
        killed_time_ = now;
      }

      // Once the child is gone, the run ends when its group is gone as well
      // (no member left running, output closed).
      bool watch_group = false;
      if (terminating_ && exit_) {
        bool settled = !pipes_open && !GroupHasLiveMembers(child_.pid);
        if (settled || (killed_ && now >= killed_time_ + kAfterKill)) break;
        watch_group = !pipes_open;
      }

      std::optional<SteadyTime> wake;
      if (!terminating_) {
        wake = Earliest(deadline_, ctx_.Deadline());
        if (exit_) wake = Earliest(wake, exit_time_ + options_.wait_delay);
      } else if (!killed_) {
        wake = kill_at_;
      } else if (exit_) {
        wake = killed_time_ + kAfterKill;
      }
      if (watch_group) {
        wake = Earliest(wake, now + group_tick);
        group_tick = std::min(group_tick * 2, kMaxGroupTick);
      }
      if (!exit_ && !child_.pidfd) wake = Earliest(wake, now + kExitTick);

      Wait(now, wake, ctx_fd.fd());
    }
    Finish();
    return MakeResult();
  }

 private:
  // Starts ending the group. `why` is the run's end unless the child has
  // already exited by itself, in which case its own status stands.
  void Terminate(SteadyTime now, ProcessEnd why) {
    if (exit_) {
      descendants_killed_ = true;
    } else {
      end_ = why;
    }
    terminating_ = true;
    kill_at_ = now + options_.kill_grace;
    child_.in.Reset();
    SignalGroup(child_.pid, SIGTERM);
  }

  void Wait(SteadyTime now, std::optional<SteadyTime> wake, int ctx_fd) {
    pollfd fds[5];
    int count = 0;
    int in_index = -1, out_index = -1, err_index = -1;
    if (child_.in) {
      in_index = count;
      fds[count++] = {child_.in.get(), POLLOUT, 0};
    }
    if (child_.out) {
      out_index = count;
      fds[count++] = {child_.out.get(), POLLIN, 0};
    }
    if (child_.err) {
      err_index = count;
      fds[count++] = {child_.err.get(), POLLIN, 0};
    }
    if (!exit_ && child_.pidfd) fds[count++] = {child_.pidfd.get(), POLLIN, 0};
    if (!terminating_) fds[count++] = {ctx_fd, POLLIN, 0};

    int rc = poll(fds, count, PollTimeout(now, wake));
    if (rc < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(kExitTick);
      return;
    }
    if (in_index >= 0 && fds[in_index].revents != 0) WriteStdin();
    if (out_index >= 0 && fds[out_index].revents != 0) ReadOnce(child_.out, out_);
    if (err_index >= 0 && fds[err_index].revents != 0) ReadOnce(child_.err, err_);
  }

  void WriteStdin() {
    const std::string& data = options_.stdin_data;
    while (stdin_written_ < data.size()) {
      ssize_t n =
          write(child_.in.get(), data.data() + stdin_written_, data.size() - stdin_written_);
      if (n > 0) {
        stdin_written_ += static_cast<size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && errno == EAGAIN) {
        return;
      } else {
        break;  // EPIPE: the child stopped reading, which is its own business
      }
    }
    child_.in.Reset();
  }

  // Returns false once nothing more is there now.
  bool ReadOnce(Fd& fd, Capture& capture) {
    ssize_t n = read(fd.get(), buf_.data(), buf_.size());
    if (n > 0) {
      capture.Add(buf_.data(), static_cast<size_t>(n));
      return true;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    fd.Reset();
    return false;
  }

  void Finish() {
    // What is already in the pipes still counts; a writer outside the group
    // may never stop, so this is bounded.
    for (Fd* fd : {&child_.out, &child_.err}) {
      Capture& capture = fd == &child_.out ? out_ : err_;
      for (int i = 0; i < kDrainReads && *fd && ReadOnce(*fd, capture); ++i) {
      }
      fd->Reset();
    }
    child_.in.Reset();
    Reap(child_.pid);
  }

  ProcessResult MakeResult() {
    ProcessResult result;
    result.exit_code = exit_->code;
    result.signal = exit_->signal;
    if (end_) {
      result.end = *end_;
    } else {
      result.end = exit_->signal != 0 ? ProcessEnd::kSignaled : ProcessEnd::kExited;
    }
    result.out = std::move(out_.data);
    result.err = std::move(err_.data);
    result.out_truncated = out_.truncated;
    result.err_truncated = err_.truncated;
    result.descendants_killed = descendants_killed_;
    result.elapsed = SteadyClock::now() - start_;
    return result;
  }

  const Context& ctx_;
  const ProcessOptions& options_;
  Spawned child_;
  const SteadyTime start_;
  std::optional<SteadyTime> deadline_;
  std::vector<char> buf_;
  size_t stdin_written_ = 0;
  Capture out_;
  Capture err_;

  std::optional<ExitInfo> exit_;
  SteadyTime exit_time_{};
  std::optional<ProcessEnd> end_;
  bool descendants_killed_ = false;
  bool terminating_ = false;
  SteadyTime kill_at_{};
  bool killed_ = false;
  SteadyTime killed_time_{};
};

void Notify(int event_fd) {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(event_fd, &one, sizeof one);
}

}  // namespace

void IgnoreSigpipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = SIG_IGN;
    sigemptyset(&action.sa_mask);
    sigaction(SIGPIPE, &action, nullptr);
  });
}

std::vector<std::string> Environ() {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  return env;
}

std::vector<std::string> EnvWithout(std::vector<std::string> env,
                                    const std::function<bool(std::string_view name)>& drop) {
  std::erase_if(env, [&](const std::string& entry) { return drop(EntryName(entry)); });
  return env;
}

std::vector<std::string> EnvWithout(std::vector<std::string> env,
                                    std::span<const std::string_view> names) {
  return EnvWithout(std::move(env), [&](std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  });
}

std::vector<std::string> EnvSet(std::vector<std::string> env, std::string_view name,
                                std::string_view value) {
  std::string setting = fmt::format("{}={}", name, value);
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  bool placed = false;
  for (std::string& entry : env) {
    if (EntryName(entry) != name) {
      out.push_back(std::move(entry));
    } else if (!placed) {
      out.push_back(setting);
      placed = true;
    }
  }
  if (!placed) out.push_back(std::move(setting));
  return out;
}

std::optional<std::string_view> EnvGet(const std::vector<std::string>& env, std::string_view name) {
  for (const std::string& entry : env) {
    std::string_view view = entry;
    if (view.size() > name.size() && view[name.size()] == '=' && view.starts_with(name)) {
      return view.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

Result<std::string> LookPath(std::string_view name,
                             const std::optional<std::vector<std::string>>& env) {
  std::string program(name);
  if (program.find('/') != std::string::npos) {
    if (int err = ExecutableError(program); err != 0) {
      return ErrnoError(err, fmt::format("exec: \"{}\": {}", name, ErrnoText(err)));
    }
    return program;
  }
  std::optional<std::string_view> path;
  if (env) path = EnvGet(*env, "PATH");
  if (!path) {
    const char* own = std::getenv("PATH");
    path = own != nullptr ? own : "";
  }
  if (!program.empty()) {
    std::string_view rest = *path;
    while (!rest.empty()) {
      size_t colon = rest.find(':');
      std::string_view folder = rest.substr(0, colon);
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      // Empty and relative entries would find programs in whatever folder we
      // happen to be in.
      if (folder.empty() || folder[0] != '/') continue;
      std::string candidate = fmt::format("{}/{}", folder, program);
      if (ExecutableError(candidate) == 0) return candidate;
    }
  }
  return Fail(kNotFound, "exec: \"{}\": executable file not found in $PATH", name);
}

Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options) {
  IgnoreSigpipe();
  SteadyTime start = SteadyClock::now();
  if (Result<> ended = ctx.Err(); !ended) {
    ProcessResult result;
    result.end =
        ended.error().Is(kDeadlineExceeded) ? ProcessEnd::kTimedOut : ProcessEnd::kCancelled;
    return result;
  }
  QUOREL_ASSIGN_OR_RETURN(Spawned child, Spawn(options, !options.stdin_data.empty()));
  RunLoop loop(ctx, options, std::move(child), start);
  return loop.Run();
}

// ChildProcess

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(const ProcessOptions& options) {
  IgnoreSigpipe();
  Fd stdin_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd stop_wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stdin_wake || !stop_wake) return Fail("eventfd: {}", ErrnoText(errno));
  QUOREL_ASSIGN_OR_RETURN(Spawned child, Spawn(options, /*stdin_pipe=*/true));
  auto process =
      std::make_unique<ChildProcess>(Token{}, child.pid, child.pidfd.Release(), child.in.Release(),
                                     child.out.Release(), child.err.Release(), stdin_wake.Release(),
                                     stop_wake.Release(), options.stderr_cap, options.kill_grace);
  try {
    process->err_reader_ = std::thread([raw = process.get()] { raw->ReadStderr(); });
  } catch (const std::system_error& e) {
    return Fail("start stderr reader: {}", e.what());  // the destructor ends the child
  }
  return process;
}

ChildProcess::ChildProcess(Token, pid_t pid, int pidfd, int stdin_fd, int stdout_fd, int stderr_fd,
                           int stdin_wake, int stop_wake, size_t stderr_cap, Duration kill_grace)
    : pid_(pid),
      pidfd_(pidfd),
      stdin_fd_(stdin_fd),
      stdout_fd_(stdout_fd),
      stderr_fd_(stderr_fd),
      stdin_wake_(stdin_wake),
      stop_wake_(stop_wake),
      stderr_cap_(stderr_cap),
      kill_grace_(kill_grace) {}

ChildProcess::~ChildProcess() {
  Terminate(kill_grace_);
  Notify(stop_wake_);
  if (err_reader_.joinable()) err_reader_.join();
  for (int fd : {pidfd_, stdin_fd_, stdout_fd_, stderr_fd_, stdin_wake_, stop_wake_}) {
    if (fd >= 0) close(fd);
  }
}

Result<> ChildProcess::Write(const Context& ctx, std::string_view data) {
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return !writing_ || stdin_closed_; })) return ContextError(ctx);
    if (stdin_closed_) return Fail(kClosed, "write to process {}: standard input closed", pid_);
    writing_ = true;
  }
  Result<> result = Ok();
  std::optional<ContextFd> ctx_fd;
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = write(stdin_fd_, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      if (!ctx_fd) ctx_fd.emplace(ctx);
      pollfd fds[3] = {
          {stdin_fd_, POLLOUT, 0}, {ctx_fd->fd(), POLLIN, 0}, {stdin_wake_, POLLIN, 0}};
      int rc = poll(fds, 3, PollTimeout(SteadyClock::now(), ctx.Deadline()));
      if (ctx.Done()) {
        result = ContextError(ctx);
        break;
      }
      if (rc > 0 && (fds[2].revents & POLLIN) != 0) {
        result = Fail(kClosed, "write to process {}: standard input closed", pid_);
        break;
      }
      continue;
    }
    int err = n < 0 ? errno : EIO;
    result = err == EPIPE ? Fail(kClosed, "write to process {}: {}", pid_, ErrnoText(err))
                          : Fail("write to process {}: {}", pid_, ErrnoText(err));
    break;
  }
  {
    std::lock_guard lock(mu_);
    writing_ = false;
  }
  cv_.notify_all();
  return result;
}

void ChildProcess::CloseStdin() {
  std::unique_lock lock(mu_);
  if (stdin_closed_) return;
  stdin_closed_ = true;
  Notify(stdin_wake_);
  cv_.wait(lock, [&] { return !writing_; });
  close(stdin_fd_);
  stdin_fd_ = -1;
}

Result<std::string> ChildProcess::ReadLine(const Context& ctx, size_t max_line) {
  QUOREL_RETURN_IF_ERROR(ctx.Err());
  {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return !reading_; })) return ContextError(ctx);
    reading_ = true;
  }
  Result<std::string> line = NextLine(ctx, max_line);
  {
    std::lock_guard lock(mu_);
    reading_ = false;
  }
  cv_.notify_all();
  return line;
}

Result<std::string> ChildProcess::NextLine(const Context& ctx, size_t max_line) {
  auto too_long = [&] {
    return Fail(kInvalidArgument, "read from process {}: line longer than {} bytes", pid_,
                max_line);
  };
  auto take = [&](size_t end, size_t next) -> Result<std::string> {
    std::string line = line_buf_.substr(line_pos_, end - line_pos_);
    line_pos_ = line_scan_ = next;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > max_line) return too_long();
    return line;
  };
  std::optional<ContextFd> ctx_fd;
  for (;;) {
    if (skipping_) {
      size_t newline = line_buf_.find('\n', line_pos_);
      if (newline == std::string::npos) {
        line_pos_ = line_scan_ = line_buf_.size();
      } else {
        line_pos_ = line_scan_ = newline + 1;
        skipping_ = false;
      }
    }
    if (!skipping_) {
      size_t newline = line_buf_.find('\n', std::max(line_pos_, line_scan_));
      if (newline != std::string::npos) return take(newline, newline + 1);
      line_scan_ = line_buf_.size();
      // One byte more than max_line may still be the "\r" of a line that fits.
      if (line_buf_.size() - line_pos_ > max_line + 1) {
        skipping_ = true;
        line_pos_ = line_scan_ = line_buf_.size();
        return too_long();
      }
    }
    if (stdout_eof_) {
      if (skipping_ || line_pos_ == line_buf_.size()) {
        skipping_ = false;
        return Fail(kClosed, "read from process {}: end of output", pid_);
      }
      return take(line_buf_.size(), line_buf_.size());
    }

    // Drop what was consumed, then read more.
    line_buf_.erase(0, line_pos_);
    line_scan_ -= line_pos_;
    line_pos_ = 0;
    size_t old_size = line_buf_.size();
    line_buf_.resize(old_size + kReadChunk);
    ssize_t n = read(stdout_fd_, line_buf_.data() + old_size, kReadChunk);
    int err = errno;
    line_buf_.resize(old_size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) continue;
    if (n == 0) {
      stdout_eof_ = true;
      continue;
    }
    if (err == EINTR) continue;
    if (err != EAGAIN) {
      stdout_eof_ = true;
      return Fail("read from process {}: {}", pid_, ErrnoText(err));
    }
    if (!ctx_fd) ctx_fd.emplace(ctx);
    pollfd fds[2] = {{stdout_fd_, POLLIN, 0}, {ctx_fd->fd(), POLLIN, 0}};
    poll(fds, 2, PollTimeout(SteadyClock::now(), ctx.Deadline()));
    if (ctx.Done()) return ContextError(ctx);
  }
}

void ChildProcess::PollExitLocked() {
  if (exited_) return;
  if (std::optional<ExitInfo> exit = PeekExit(pid_)) {
    exited_ = true;
    status_ = exit->signal != 0 ? 128 + exit->signal : exit->code;
  }
}

void ChildProcess::ReapLocked() {
  if (reaped_) return;
  std::optional<ExitInfo> exit = Reap(pid_);
  reaped_ = true;
  if (!exited_) {
    exited_ = true;
    status_ = !exit ? -1 : exit->signal != 0 ? 128 + exit->signal : exit->code;
  }
}

Result<int> ChildProcess::Wait(const Context& ctx) {
  std::optional<ContextFd> ctx_fd;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      PollExitLocked();
      if (exited_) return status_;
    }
    if (ctx.Done()) return ContextError(ctx);
    if (!ctx_fd) ctx_fd.emplace(ctx);
    SteadyTime now = SteadyClock::now();
    std::optional<SteadyTime> wake = ctx.Deadline();
    if (pidfd_ < 0) wake = Earliest(wake, now + kExitTick);
    pollfd fds[2] = {{ctx_fd->fd(), POLLIN, 0}, {pidfd_, POLLIN, 0}};
    poll(fds, pidfd_ >= 0 ? 2 : 1, PollTimeout(now, wake));
  }
}

bool ChildProcess::Running() {
  std::lock_guard lock(mu_);
  PollExitLocked();
  return !exited_;
}

void ChildProcess::Terminate(Duration grace) {
  std::lock_guard terminating(terminate_mu_);
  bool exited;
  {
    std::lock_guard lock(mu_);
    if (reaped_) return;
    PollExitLocked();
    exited = exited_;
  }
  // The child stays unreaped until the end, so its id (the group's) cannot be
  // taken by another process while we signal the group.
  if (!exited || GroupHasLiveMembers(pid_)) {
    SignalGroup(pid_, SIGTERM);
    if (!WaitForGroup(SteadyClock::now() + grace, /*child_must_go=*/false)) {
      SignalGroup(pid_, SIGKILL);
      WaitForGroup(SteadyClock::now() + kAfterKill, /*child_must_go=*/true);
    }
  }
  std::lock_guard lock(mu_);
  ReapLocked();
}

bool ChildProcess::WaitForGroup(SteadyTime until, bool child_must_go) {
  Duration tick = kFirstGroupTick;
  for (;;) {
    bool exited;
    {
      std::lock_guard lock(mu_);
      PollExitLocked();
      exited = exited_;
    }
    if (exited && !GroupHasLiveMembers(pid_)) return true;
    SteadyTime now = SteadyClock::now();
    bool late = now >= until;
    if (late && (exited || !child_must_go)) return false;
    if (!exited && pidfd_ >= 0) {
      pollfd fd = {pidfd_, POLLIN, 0};
      poll(&fd, 1, late ? -1 : PollTimeout(now, until));
    } else {
      std::this_thread::sleep_for(late ? tick : std::min<Duration>(tick, until - now));
      tick = std::min(tick * 2, kMaxGroupTick);
    }
  }
}

std::string ChildProcess::StderrTail() {
  std::lock_guard lock(err_mu_);
  if (!err_eof_) DrainStderrLocked();
  if (err_tail_.size() <= stderr_cap_) return err_tail_;
  return err_tail_.substr(err_tail_.size() - stderr_cap_);
}

void ChildProcess::DrainStderrLocked() {
  for (int i = 0; i < kDrainReads; ++i) {
    size_t old_size = err_tail_.size();
    err_tail_.resize(old_size + kReadChunk);
    ssize_t n = read(stderr_fd_, err_tail_.data() + old_size, kReadChunk);
    int err = errno;
    err_tail_.resize(old_size + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    // Trimmed in steps of at least stderr_cap_ so each byte moves once or twice.
    if (err_tail_.size() > 2 * stderr_cap_) err_tail_.erase(0, err_tail_.size() - stderr_cap_);
    if (n > 0) continue;
    if (n < 0 && err == EINTR) continue;
    if (n == 0 || err != EAGAIN) err_eof_ = true;
    return;
  }
}

void ChildProcess::ReadStderr() {
  try {
    pollfd fds[2] = {{stderr_fd_, POLLIN, 0}, {stop_wake_, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        Log("process", "stderr of {}: poll: {}", pid_, ErrnoText(errno));
        return;
      }
      if ((fds[1].revents & POLLIN) != 0) return;
      std::lock_guard lock(err_mu_);
      DrainStderrLocked();
      if (err_eof_) return;
    }
  } catch (const std::exception& e) {
    Log("process", "stderr of {}: {}", pid_, e.what());
  }
}

}  // namespace quorel::base
