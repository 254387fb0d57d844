#pragma once
// The one runner of child processes (git, shells, hooks, MCP servers, Python
// modules): explicit argv and environment, capped output, deadline and
// cancellation ending the whole process group, always reaped.

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::base {

struct ProcessOptions {
  // argv[0] names the program; without a '/' it is looked up on the PATH of
  // `env` when that sets PATH, else on the process's own PATH (LookPath).
  // With a '/', a relative name is taken relative to `dir`.
  std::vector<std::string> argv;
  // "K=V" entries given to the child; nullopt inherits the process's environment.
  std::optional<std::vector<std::string>> env;
  // Working folder of the child; empty keeps the current one.
  std::filesystem::path dir;
  // Written to the child's standard input, which is then closed (a child that
  // stops reading is not an error). Empty: standard input is /dev/null.
  std::string stdin_data;
  // Bytes of each output stream kept; the rest is read and thrown away, so a
  // flood neither blocks the child nor grows memory.
  size_t stdout_cap = 1 << 20;
  size_t stderr_cap = 1 << 20;
  // Deadline of the whole run, counted from the start (besides the context's).
  std::optional<Duration> timeout;
  // On deadline or cancellation the group gets SIGTERM, then SIGKILL after this.
  Duration kill_grace = std::chrono::seconds(2);
  // How long the output is still read after the child itself has exited while
  // something it started keeps the output open. When that runs out, the
  // child's process group is ended like on a deadline (ProcessResult::
  // descendants_killed). Shells running commands for the model use seconds.
  Duration wait_delay = std::chrono::milliseconds(250);
  // When the child has exited by itself and its output is closed, processes
  // it left running in its group are ended as well (descendants_killed), so
  // nothing it started outlives the run even when it no longer holds the
  // output. A member that left the group (setsid) is not reached.
  bool end_group_on_exit = false;
  // A Landlock ruleset (LandlockRuleset::fd()) that the child puts itself
  // under, with no_new_privs and without any capability, just before the
  // program starts; -1 for none. Borrowed: it must stay open for the call. A
  // child that cannot apply it does not start (the error names the step).
  int landlock_ruleset = -1;
  // A seccomp program (classic BPF, struct sock_filter after struct
  // sock_filter, as seccomp_export_bpf writes it) that the child puts itself
  // under, with no_new_privs, right before the program starts (after the
  // Landlock ruleset); empty for none. Borrowed: it must stay alive for the
  // call. A child that cannot apply it does not start.
  std::string_view seccomp_program;
  // Descriptors the child keeps open at the same numbers (their close-on-exec
  // flag cleared in the child). Borrowed: they must stay open for the call.
  std::vector<int> inherit_fds;
  // Namespaces (CLONE_NEW* flags) the child leaves first, where it has the
  // privilege to (a process of root): one without it keeps the process's.
  // 0: none.
  int unshare_flags = 0;
  // The user and group the child runs as, with no supplementary group and no
  // capability, before the Landlock ruleset and the seccomp program apply and
  // before it enters `dir`. Only a process of root can change them; a child
  // that cannot does not start. Nullopt: the process's own.
  struct Credentials {
    uid_t uid = 0;
    gid_t gid = 0;
  };
  std::optional<Credentials> run_as;
};

enum class ProcessEnd {
  kExited,     // the child exited by itself (exit_code)
  kSignaled,   // a signal from elsewhere ended the child (signal)
  kTimedOut,   // options.timeout or the context's deadline ended the run
  kCancelled,  // the context was cancelled
};

struct ProcessResult {
  ProcessEnd end = ProcessEnd::kExited;
  // The child's own status, whatever `end` is: exit_code is -1 unless it
  // exited; signal is 0 unless a signal ended it.
  int exit_code = -1;
  int signal = 0;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  // The child exited, but processes it started still held the output open
  // after wait_delay (or when the context ended), so the group was ended.
  bool descendants_killed = false;
  Duration elapsed{};
};

// Runs a program to its end and returns what it printed. Blocks; wakes at
// once when `ctx` ends. The error is only for a program that could not be
// started: not found on PATH (kNotFound, "exec: \"name\": executable file not
// found in $PATH"), not executable (kPermissionDenied), a missing working
// folder, an empty argv (kInvalidArgument). A deadline or cancellation is a
// result (kTimedOut / kCancelled) with the output read so far; when `ctx` has
// already ended, nothing is started and that result is returned at once.
// An argument, environment entry or working folder holding a NUL byte is
// refused (kInvalidArgument) rather than cut where the program would see it.
//
// The child runs in a process group of its own, gets only standard input,
// output and error (every other descriptor is closed, but those of
// inherit_fds), SIGPIPE at its default
// and an empty signal mask. Ending the run means SIGTERM to the whole group,
// kill_grace for every member to go, then SIGKILL to the group; the call
// returns once the child is reaped and nothing of its group runs any more
// (after SIGKILL this wait is short and bounded: output held by a process that
// left the group is no longer read). After the child exits by itself, the
// output is read until every holder closes it, for at most wait_delay, then
// the group is ended (its status stays the result); processes it left behind
// that no longer hold the output are left running. Thread-safe.
Result<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& options);

// Finds a program like a shell does. A name with a '/' is checked as it is;
// otherwise the absolute folders of PATH (from `env` when it sets PATH, else
// the process's) are searched for an executable file (not a folder). Empty and
// relative PATH entries are skipped, so nothing is ever found in the current
// folder by accident. kNotFound: "exec: \"name\": executable file not found in $PATH".
Result<std::string> LookPath(std::string_view name,
                             const std::optional<std::vector<std::string>>& env = std::nullopt);

// The process's environment as "K=V" entries.
std::vector<std::string> Environ();
// `env` without the entries whose name is one of `names` (exact, case-sensitive).
std::vector<std::string> EnvWithout(std::vector<std::string> env,
                                    std::span<const std::string_view> names);
// `env` without the entries whose name `drop` accepts.
std::vector<std::string> EnvWithout(std::vector<std::string> env,
                                    const std::function<bool(std::string_view name)>& drop);
// `env` with NAME=value: replaces the first entry of that name (dropping any
// later duplicates) or appends one.
std::vector<std::string> EnvSet(std::vector<std::string> env, std::string_view name,
                                std::string_view value);
// The value of `name` in `env` as the child's getenv would see it (the first entry).
std::optional<std::string_view> EnvGet(const std::vector<std::string>& env, std::string_view name);

// Makes writes to a closed pipe or socket fail with EPIPE instead of killing
// the process. Process-wide and idempotent; children get SIGPIPE back.
void IgnoreSigpipe();

// A long-lived child (an MCP server, a language module) in its own process
// group, with its standard input and output kept open for line exchange and
// its standard error kept as a capped tail by an internal reader thread.
//
// Thread-safety: every member may be called from any thread while the object
// lives. Writes are serialized (each one whole) and so are ReadLine calls; one
// thread may ReadLine while another Writes, Waits or Terminates. CloseStdin
// wakes a blocked Write, which then fails with kClosed. The destructor must not
// run alongside any other call.
class ChildProcess {
  struct Token {};

 public:
  // Starts the child from argv, env, dir, stderr_cap and kill_grace (used by
  // the destructor); stdin_data, stdout_cap, timeout and wait_delay do not
  // apply (each call is bounded by its own context). Errors as RunProcess.
  static Result<std::unique_ptr<ChildProcess>> Start(const ProcessOptions& options);

  ChildProcess(Token, pid_t pid, int pidfd, int stdin_fd, int stdout_fd, int stderr_fd,
               int stdin_wake, int stop_wake, size_t stderr_cap, Duration kill_grace);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Writes all of `data` to the child's standard input. kClosed when the child
  // no longer reads it (gone, EPIPE) or after CloseStdin; the context's error
  // when it ends first, in which case part of `data` may have been written.
  Result<> Write(const Context& ctx, std::string_view data);
  // The next line of the child's standard output without its "\n" (and a
  // trailing "\r"); a last line without "\n" is returned as well. kClosed at
  // the end of output. A line longer than `max_line` bytes is an error
  // (kInvalidArgument) and is skipped to its end; the next call reads the line
  // after it. When the context ends first its error is returned and nothing
  // read is lost.
  Result<std::string> ReadLine(const Context& ctx, size_t max_line);
  // Closes the child's standard input (it sees end of input). Idempotent.
  void CloseStdin();
  // Waits for the child to exit: its exit code, or 128+signal when a signal
  // ended it. The context's error when it ends first.
  Result<int> Wait(const Context& ctx);
  // Ends the group: SIGTERM, up to `grace` for every member to go, SIGKILL,
  // then reaps the child. Blocks up to `grace` (plus the kill). Idempotent.
  void Terminate(Duration grace);
  // Whether the child has not exited yet.
  bool Running();
  // The child's id, which is also its process group's.
  int pid() const { return pid_; }
  // The last stderr_cap bytes the child wrote to standard error so far.
  std::string StderrTail();

 private:
  void ReadStderr();
  // Reads what standard error has now, without waiting; err_mu_ held.
  void DrainStderrLocked();
  // Records the child's exit if it has happened (without reaping); mu_ held.
  void PollExitLocked();
  // Reaps the exited child once; mu_ held.
  void ReapLocked();
  // Waits until the child has exited and nothing of its group is left
  // running (true), or until `until` (false); past `until` the child alone is
  // still waited for when `child_must_go`.
  bool WaitForGroup(SteadyTime until, bool child_must_go);
  Result<std::string> NextLine(const Context& ctx, size_t max_line);

  const pid_t pid_;
  // Readable once the child exits; -1 when the kernel offers no pidfd.
  const int pidfd_;
  int stdin_fd_;
  const int stdout_fd_;
  const int stderr_fd_;
  // eventfds: CloseStdin wakes a blocked Write; the destructor stops the reader.
  const int stdin_wake_;
  const int stop_wake_;
  const size_t stderr_cap_;
  const Duration kill_grace_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool writing_ = false;
  bool reading_ = false;
  bool stdin_closed_ = false;
  bool exited_ = false;
  bool reaped_ = false;
  int status_ = -1;  // exit code, or 128+signal

  // Owned by the caller that holds the reading_ gate: unread output is
  // line_buf_[line_pos_, size()), with no "\n" before line_scan_.
  std::string line_buf_;
  size_t line_pos_ = 0;
  size_t line_scan_ = 0;
  bool skipping_ = false;
  bool stdout_eof_ = false;

  std::mutex terminate_mu_;

  std::mutex err_mu_;
  std::string err_tail_;
  bool err_eof_ = false;
  std::thread err_reader_;
};

}  // namespace quorel::base
