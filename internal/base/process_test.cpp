/*
 * Runs real programs such as sh, cat and sleep to check one-shot runs, long-lived children, the
 * program search and the environment helpers. The one-shot tests mostly build options around a
 * shell script, run them to the end and compare how the run ended, its codes and its captured
 * output. The tests of long-lived children start one, exchange lines with it and check how reads,
 * writes and waits end. Tests about ending a process group have the shell print its own pid, which
 * is also the group's number, and then look that group up in /proc. Several tests depend on order:
 * a child must have reached a known point, seen through a file or a line it wrote, before the test
 * acts on it.
 */
#include "internal/base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::base {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// The script becomes argv[2], which is why an error about the script text speaks of argument 2.
ProcessOptions Sh(std::string script) {
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", std::move(script)};
  return options;
}

// A run that could not start is recorded as a failure but does not stop the test: the caller goes
// on with a default ProcessResult. Tests that expect a start error therefore call RunProcess
// themselves.
ProcessResult MustRun(const ProcessOptions& options, const Context& ctx = Context::Background()) {
  Result<ProcessResult> result = RunProcess(ctx, options);
  EXPECT_TRUE(result.has_value()) << result.error().What();
  return result.has_value() ? *std::move(result) : ProcessResult{};
}

// Members of a process group that are still running (zombies left to an
// adopting parent do not count).
std::vector<pid_t> LiveGroupMembers(pid_t pgid) {
  std::vector<pid_t> members;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return members;
  while (dirent* entry = readdir(proc)) {
    // Only entries that begin with a digit are processes; /proc also holds files such as meminfo.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string path = std::string("/proc/") + entry->d_name + "/stat";
    // The "e" opens the file close-on-exec. A process may end between readdir and here, so a file
    // that is gone is skipped.
    FILE* file = std::fopen(path.c_str(), "re");
    if (file == nullptr) continue;
    char buf[512] = {};
    size_t n = std::fread(buf, 1, sizeof buf - 1, file);
    std::fclose(file);
    buf[n] = '\0';
    // The command name stands in parentheses and may itself contain spaces or ')', so parsing
    // starts after the last one. For "42 (a) b) S 1 40" the rest is " S 1 40", giving state S,
    // parent 1 and group 40.
    const char* paren = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (paren == nullptr || std::sscanf(paren + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) {
      continue;
    }
    if (pgrp == pgid && state != 'Z' && state != 'X') members.push_back(std::atoi(entry->d_name));
  }
  closedir(proc);
  return members;
}

// atoi stops at the first character that is no digit, so the newline and later lines do not
// matter. Text without a leading number gives 0, which is no valid child pid.
pid_t FirstLineAsPid(const std::string& text) { return std::atoi(text.c_str()); }

// Reads the same stat line as LiveGroupMembers, but needs only the state letter that follows ") ".
// A zombie counts as not running, and so does a pid with no /proc entry.
bool IsRunning(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/stat";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return false;
  char buf[512] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, file);
  std::fclose(file);
  buf[n] = '\0';
  const char* paren = std::strrchr(buf, ')');
  // The order of the tests matters: paren[2] is looked at only once paren[1] is known to be a
  // space and not the end of the text.
  return paren != nullptr && paren[1] == ' ' && paren[2] != 'Z' && paren[2] != 'X';
}

// Runs `fn` on another thread once `path` exists, so a test can act on a
// child only after it reached a known point.
std::thread WhenFileAppears(std::filesystem::path path, std::function<void()> fn) {
  // The thread owns its path and function and polls without a time limit, so joining it returns
  // only if the file appears. The caller has to join it, since destroying a joinable thread ends
  // the program.
  return std::thread([path = std::move(path), fn = std::move(fn)] {
    while (!std::filesystem::exists(path)) std::this_thread::sleep_for(5ms);
    fn();
  });
}

TEST(ProcessTest, ExitCodesOutputAndStandardInput) {
  // 1 << 20 is 1,048,576 bytes, more than a pipe holds by default on Linux. Passing it through cat
  // works only if input is fed while output is being read; otherwise both sides would block on
  // full pipes.
  std::string big(1 << 20, 'z');
  struct Case {
    std::string name;
    ProcessOptions options;
    ProcessEnd end;
    int exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  ProcessOptions cat;
  cat.argv = {"cat"};
  cat.stdin_data = "hello\nworld";
  ProcessOptions big_cat = cat;
  big_cat.stdin_data = big;
  ProcessOptions not_reading = Sh("exit 0");
  // The child exits with most of this input unread. The failed write to it must neither turn into
  // an error nor change the exit code.
  not_reading.stdin_data = big;
  ProcessOptions no_input = Sh("wc -c");

  // A child killed by a signal has exit code -1 and the signal's number; one that exits has signal
  // 0. In the last case yes ends because head closes the pipe: with SIGPIPE ignored it would see a
  // write error instead and complain on stderr, which has to stay empty here.
  std::vector<Case> cases = {
      {"cat echoes stdin", cat, ProcessEnd::kExited, 0, 0, "hello\nworld", ""},
      {"a megabyte through cat", big_cat, ProcessEnd::kExited, 0, 0, big, ""},
      {"child not reading stdin", not_reading, ProcessEnd::kExited, 0, 0, "", ""},
      {"no stdin data reads as empty", no_input, ProcessEnd::kExited, 0, 0, "0\n", ""},
      {"both streams and exit code", Sh("echo out; echo err >&2; exit 3"), ProcessEnd::kExited, 3,
       0, "out\n", "err\n"},
      {"killed by a signal", Sh("kill -TERM $$"), ProcessEnd::kSignaled, -1, SIGTERM, "", ""},
      {"sigpipe is back at its default", Sh("yes | head -c 3"), ProcessEnd::kExited, 0, 0, "y\ny",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessResult result = MustRun(c.options);
    EXPECT_EQ(result.end, c.end);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.signal, c.signal);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_FALSE(result.out_truncated);
    // The children here leave nothing behind in their group, so a true value would mean that the
    // runner killed something without need.
    EXPECT_FALSE(result.descendants_killed);
  }
}

TEST(ProcessTest, ExplicitEnvironmentIsAllTheChildSees) {
  ProcessOptions options;
  options.argv = {"env"};  // found on the PATH given below
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUOREL_GIVEN=1"};
  // env prints its variables one per line, so comparing the whole output shows that nothing was
  // added, dropped or reordered.
  ProcessResult result = MustRun(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "PATH=/usr/bin:/bin\nQUOREL_GIVEN=1\n");

  // With env left unset the child inherits this process's environment. printf adds no newline, so
  // the output equals the value exactly.
  ProcessOptions inherit = Sh("printf %s \"$PATH\"");
  result = MustRun(inherit);
  EXPECT_EQ(result.out, std::getenv("PATH"));
}

TEST(ProcessTest, RunsInTheWorkingFolder) {
  TempDir dir;
  std::filesystem::path script = dir.Write("tool.sh", "#!/bin/sh\necho tool ran\n");
  // The kernel refuses to execute a script without an execute bit, whatever its first line says.
  chmod(script.c_str(), 0755);

  // pwd -P prints the path with symbolic links resolved, so the expected value is made canonical
  // too; the temporary folder may be reached through a link.
  ProcessOptions pwd = Sh("pwd -P");
  pwd.dir = dir.path();
  EXPECT_EQ(MustRun(pwd).out, std::filesystem::canonical(dir.path()).string() + "\n");

  ProcessOptions relative;
  relative.argv = {"./tool.sh"};  // relative to the working folder
  relative.dir = dir.path();
  EXPECT_EQ(MustRun(relative).out, "tool ran\n");

  // The script itself would succeed, so the failure can come only from the folder. It is reported
  // as an error from RunProcess, not as a result with some exit code.
  ProcessOptions missing = Sh("true");
  missing.dir = dir / "missing";
  Result<ProcessResult> result = RunProcess(Context::Background(), missing);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kNotFound));
  EXPECT_EQ(result.error().What(),
            "chdir " + (dir / "missing").string() + ": no such file or directory");
}

TEST(ProcessTest, ProgramThatCannotStartIsAnError) {
  TempDir dir;
  std::filesystem::path data = dir.Write("data.txt", "not a program\n");
  struct Case {
    std::vector<std::string> argv;
    const ErrorId* id;
    std::string text;
  };
  // A name without a slash is searched for, and its message mentions $PATH; a name with a slash is
  // tried as it stands and reports the system's reason. An empty argv is refused as an invalid
  // argument.
  std::vector<Case> cases = {
      {{"quorel-no-such-program", "x"},
       &kNotFound,
       "exec: \"quorel-no-such-program\": executable file not found in $PATH"},
      {{"/nonexistent/prog"}, &kNotFound, "exec: \"/nonexistent/prog\": no such file or directory"},
      {{data.string()}, &kPermissionDenied, "exec: \"" + data.string() + "\": permission denied"},
      {{}, &kInvalidArgument, "run process: empty argv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ProcessOptions options;
    options.argv = c.argv;
    Result<ProcessResult> result = RunProcess(Context::Background(), options);
    // This has to be fatal: the next lines read the error, which exists only when the run failed.
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(*c.id));
    EXPECT_EQ(result.error().What(), c.text);

    // The same options must fail with the same text when started as a long-lived child.
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Start(options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().What(), c.text);
  }
}

TEST(ProcessTest, NulBytesAreRefusedNotCut) {
  // "echo first\0touch marker" would otherwise run "echo first" as if that
  // were all of it.
  TempDir dir;
  const std::string marker = (dir.path() / "marker").string();
  // Built by count because a literal "\0" turned into a string would stop at the NUL and be empty.
  const std::string nul(1, '\0');
  struct Case {
    std::string name;
    ProcessOptions options;
    std::string text;
  };
  std::vector<Case> cases;
  // Arguments are counted from argv[0], so "/bin/sh" is 0, "-c" is 1 and the script is 2.
  cases.push_back({"argument", Sh("echo first" + nul + "touch " + marker),
                   "run process: argument 2 contains a NUL byte"});
  ProcessOptions env = Sh("touch " + marker);
  env.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOOK=a" + nul + "b"};
  cases.push_back(
      {"environment", env, "run process: the environment variable HOOK contains a NUL byte"});
  ProcessOptions folder = Sh("touch " + marker);
  // Cut at the NUL, this would name the existing temporary folder and the script would run there,
  // so a silent cut would show up as the marker file.
  folder.dir = dir.path().string() + nul + "/elsewhere";
  cases.push_back({"folder", folder, "run process: the working folder contains a NUL byte"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<ProcessResult> result = RunProcess(Context::Background(), c.options);
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(kInvalidArgument));
    EXPECT_EQ(result.error().What(), c.text);
    Result<std::unique_ptr<ChildProcess>> child = ChildProcess::Start(c.options);
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error().What(), c.text);
  }
  // One check after the loop covers all cases and both ways of starting, since they share the
  // marker.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // Standard input is data, not an argument: NUL bytes pass unchanged.
  ProcessOptions input = Sh("od -An -c");
  // od -c shows a NUL byte as \0, so finding that text proves that the byte got through to the
  // child.
  input.stdin_data = "a" + nul + "b";
  EXPECT_NE(MustRun(input).out.find("\\0"), std::string::npos);
}

TEST(ProcessTest, LookPathSearchesAbsolutePathFoldersForExecutables) {
  TempDir dir;
  std::filesystem::path tool = dir.Write("bin/tool", "#!/bin/sh\n");
  chmod(tool.c_str(), 0755);
  dir.Write("bin/data", "plain file\n");
  // A folder normally has execute bits as well, so the search has to check for a regular file and
  // not just for permission.
  std::filesystem::create_directories(dir / "bin/folder");
  std::string bin = (dir / "bin").string();
  using Env = std::optional<std::vector<std::string>>;
  struct Case {
    std::string name;
    Env env;
    std::string want;  // empty: kNotFound
  };
  // In the first case the empty entries and the relative one are passed over and the search goes
  // on to the absolute folder. In the last case the name contains a slash, so it is taken as a
  // path and the empty PATH plays no part.
  std::vector<Case> cases = {
      {"tool", Env({"PATH=::relative:" + bin}), tool.string()},
      {"data", Env({"PATH=" + bin}), ""},
      {"folder", Env({"PATH=" + bin}), ""},
      {"", Env({"PATH=" + bin}), ""},
      {"quorel-no-such-program", std::nullopt, ""},
      {"tool", Env({"PATH=/usr/bin:/bin"}), ""},
      {tool.string(), Env({"PATH="}), tool.string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> found = LookPath(c.name, c.env);
    if (c.want.empty()) {
      ASSERT_FALSE(found.has_value());
      EXPECT_TRUE(found.error().Is(kNotFound));
      EXPECT_EQ(found.error().What(),
                "exec: \"" + c.name + "\": executable file not found in $PATH");
    } else {
      ASSERT_TRUE(found.has_value()) << found.error().What();
      EXPECT_EQ(*found, c.want);
    }
  }
  // Without PATH in the given environment the process's own PATH applies.
  Result<std::string> sh = LookPath("sh", Env({"HOME=/nowhere"}));
  ASSERT_TRUE(sh.has_value());
  EXPECT_TRUE(std::filesystem::path(*sh).is_absolute());
}

TEST(ProcessTest, EnvironmentHelpers) {
  // The entries cover the edge cases: A occurs twice, AB shares its first letter, a differs only
  // in case, and NOVALUE has no '='.
  std::vector<std::string> env = {"A=1", "AB=2", "a=3", "B=4", "A=5", "NOVALUE"};
  std::array<std::string_view, 3> names = {"A", "B", "NOVALUE"};
  // Names must match whole and by case: both A entries go, while AB and a stay. An entry without
  // '=' can be removed by its bare text.
  EXPECT_EQ(EnvWithout(env, names), (std::vector<std::string>{"AB=2", "a=3"}));
  EXPECT_EQ(EnvWithout(env, [](std::string_view name) { return name.size() == 2; }),
            (std::vector<std::string>{"A=1", "a=3", "B=4", "A=5", "NOVALUE"}));
  // The new value takes the place of the first A and the later duplicate is dropped. Only the
  // first '=' separates name and value, so "x=y" is kept whole.
  EXPECT_EQ(EnvSet(env, "A", "x=y"),
            (std::vector<std::string>{"A=x=y", "AB=2", "a=3", "B=4", "NOVALUE"}));
  // A name not yet present is added at the end, and an empty value still makes an entry.
  EXPECT_EQ(EnvSet({"B=1"}, "C", ""), (std::vector<std::string>{"B=1", "C="}));
  // With duplicates the first one counts, so the later A=5 is not seen.
  EXPECT_EQ(EnvGet(env, "A"), "1");
  EXPECT_EQ(EnvGet(env, "NOVALUE"), std::nullopt);
  EXPECT_EQ(EnvGet(env, "C"), std::nullopt);

  std::vector<std::string> own = Environ();
  // The next line compares against this pointer as a C string, which must not be null.
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_EQ(EnvGet(own, "PATH"), std::getenv("PATH"));
}

TEST(ProcessTest, CancelReachesABlockedRunAndKeepsOutput) {
  TempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The line is written before the file is created, so once the file exists the output is already
  // in the pipe. In the reverse order the cancel could come before the echo.
  ProcessOptions options = Sh("echo started; : > started; sleep 100");
  options.dir = dir.path();
  std::thread canceller = WhenFileAppears(dir / "started", cancel);
  ProcessResult result = MustRun(options, ctx);
  canceller.join();
  EXPECT_EQ(result.end, ProcessEnd::kCancelled);
  EXPECT_EQ(result.out, "started\n");
}

TEST(ProcessTest, ContextDeadlineIsATimeout) {
  auto [ctx, cancel] = WithTimeout(Context::Background(), 200ms);
  ScopedCancel guard(cancel);
  ProcessOptions options;
  options.argv = {"sleep", "100"};
  // No timeout is set in the options; the context's deadline alone must give kTimedOut and not
  // kCancelled. sleep does not catch SIGTERM, so the first signal ends it.
  ProcessResult result = MustRun(options, ctx);
  EXPECT_EQ(result.end, ProcessEnd::kTimedOut);
  EXPECT_EQ(result.signal, SIGTERM);
  EXPECT_EQ(result.exit_code, -1);
}

TEST(ProcessTest, EndedContextStartsNothing) {
  TempDir dir;
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  ProcessOptions options = Sh(": > ran");
  options.dir = dir.path();
  // An already ended context gives a normal result marked as cancelled, not an error, so MustRun
  // can be used. The missing file shows that the script never ran.
  ProcessResult result = MustRun(options, ctx);
  EXPECT_EQ(result.end, ProcessEnd::kCancelled);
  EXPECT_FALSE(std::filesystem::exists(dir / "ran"));
}

TEST(ProcessTest, DeadlineEndsTheWholeGroup) {
  // A shell that runs a script has no job control, so both sleeps stay in its group and $$ is the
  // number of that group.
  ProcessOptions options = Sh("sleep 100 & echo $$; sleep 100");
  options.timeout = 300ms;
  ProcessResult result = MustRun(options);
  EXPECT_EQ(result.end, ProcessEnd::kTimedOut);
  pid_t pgid = FirstLineAsPid(result.out);
  // 0 would mean that no pid was printed, and the lookup below would then check the wrong group.
  ASSERT_GT(pgid, 0);
  EXPECT_EQ(LiveGroupMembers(pgid), std::vector<pid_t>{});
}

TEST(ProcessTest, ChildIgnoringSigtermIsKilledAfterTheGrace) {
  // An ignored signal stays ignored across exec, so sleep ignores SIGTERM as well. The run gets
  // SIGTERM at about 300 ms and SIGKILL another 300 ms later; "survived" would appear if only
  // sleep had been killed.
  ProcessOptions options = Sh("trap '' TERM; echo $$; sleep 100; echo survived");
  options.timeout = 300ms;
  options.kill_grace = 300ms;
  ProcessResult result = MustRun(options);
  EXPECT_EQ(result.end, ProcessEnd::kTimedOut);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.out.find("survived"), std::string::npos);
  EXPECT_EQ(LiveGroupMembers(FirstLineAsPid(result.out)), std::vector<pid_t>{});
}

TEST(ProcessTest, FloodIsCappedAndReadToTheEnd) {
  // The runner has to keep reading and throwing data away beyond the caps. If it stopped at the
  // cap, head would block on a full pipe and the script could not exit with 0.
  ProcessOptions options =
      Sh("head -c 100000000 /dev/zero; head -c 10000000 /dev/zero >&2; echo done >&2");
  options.stdout_cap = 1 << 20;
  options.stderr_cap = 1000;
  ProcessResult result = MustRun(options);
  EXPECT_EQ(result.end, ProcessEnd::kExited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, std::string(1 << 20, '\0'));
  EXPECT_TRUE(result.out_truncated);
  // The start of the output is kept, not its end: all 1000 bytes are zeros and the closing "done"
  // is lost. StderrTail of a long-lived child works the other way round.
  EXPECT_EQ(result.err, std::string(1000, '\0'));
  EXPECT_TRUE(result.err_truncated);
}

TEST(ProcessTest, LeaderExitWithGrandchildHoldingOutputReturns) {
  // The background sleep inherits the output pipe, so the end of output would not come for 100
  // seconds. The run must return soon after the shell exits, keep the shell's exit code and kill
  // the sleep.
  ProcessOptions options = Sh("echo $$; sleep 100 & exit 3");
  ProcessResult result = MustRun(options);
  EXPECT_EQ(result.end, ProcessEnd::kExited);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_TRUE(result.descendants_killed);
  EXPECT_EQ(LiveGroupMembers(FirstLineAsPid(result.out)), std::vector<pid_t>{});
}

TEST(ProcessTest, OutputWrittenAfterLeaderExitWithinWaitDelayIsKept) {
  ProcessOptions options = Sh("(sleep 0.2; echo late) & exit 0");
  // Far longer than the 0.2 seconds needed, so a slow machine does not cause a kill. The run does
  // not take a minute, since it ends when the last writer closes the pipe.
  options.wait_delay = 60s;
  ProcessResult result = MustRun(options);
  EXPECT_EQ(result.out, "late\n");
  EXPECT_FALSE(result.descendants_killed);
}

TEST(ProcessTest, DetachedGrandchildNotHoldingOutputIsLeftRunning) {
  // All three streams are redirected, so the output ends with the shell and nothing holds up the
  // run. $! is the pid of the background sleep.
  ProcessResult result = MustRun(Sh("sleep 100 </dev/null >/dev/null 2>&1 & echo $!"));
  pid_t grandchild = FirstLineAsPid(result.out);
  ASSERT_GT(grandchild, 0);
  EXPECT_FALSE(result.descendants_killed);
  EXPECT_TRUE(IsRunning(grandchild));
  // The runner left it alive on purpose, so the test has to end it.
  kill(grandchild, SIGKILL);
}

TEST(ProcessTest, EndGroupOnExitEndsADetachedGrandchild) {
  ProcessOptions options = Sh("sleep 100 </dev/null >/dev/null 2>&1 & echo $$; exit 0");
  // The same detached sleep as in the test before is now killed, because this option ends the
  // group even when nothing holds the output. The exit code is still the shell's own.
  options.end_group_on_exit = true;
  ProcessResult result = MustRun(options);
  EXPECT_EQ(result.end, ProcessEnd::kExited);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.descendants_killed);
  EXPECT_EQ(LiveGroupMembers(FirstLineAsPid(result.out)), std::vector<pid_t>{});
}

TEST(ProcessTest, ChildGetsOnlyTheStandardDescriptors) {
  int leaked = open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 0);
  ProcessResult result = MustRun(Sh("ls /proc/$$/fd"));
  close(leaked);
  // The leaked descriptor would show up as one more line.
  EXPECT_EQ(result.out, "0\n1\n2\n");
}

// Both ways of starting a child (posix_spawn, and our own clone when a
// descriptor is handed down) give it the same conventions: a group of its
// own, no signal blocked, SIGPIPE at its default, the environment and
// working folder given, standard input fed, and no descriptor but the
// standard ones and those handed down.
TEST(ProcessTest, HandedDownDescriptorsAndTheSameConventionsEitherWay) {
  TempDir dir;
  int fds[2];
  // Both ends are close-on-exec, so by default no child gets them. The descriptor handed down must
  // lose that flag in the child only.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int handed = fds[1];
  // Blocked and caught here; the child must see neither.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // A blocked signal stays blocked across fork and exec, so the child starts with a clean mask
  // only if the runner resets it. The old mask is kept for the end of the test.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction caught {}, old_action{};
  caught.sa_handler = [](int) {};
  sigaction(SIGUSR2, &caught, &old_action);

  const std::string script =
      "read line; echo \"in=$line env=$QUOREL_GIVEN pwd=$(pwd -P)\"; "
      // Builtins only: a shell waiting for a child of its own blocks signals.
      "while read -r k v; do case $k in SigBlk:|SigIgn:|SigCgt:) printf '%s\\t%s\\n' \"$k\" "
      "\"$v\";; esac; done < /proc/$$/status; "
      "echo \"self=$$ group=$(cut -d' ' -f5 /proc/$$/stat)\"; ls /proc/$$/fd; "
      "yes | head -c 1; echo; echo handed >&" + std::to_string(handed) + " 2>/dev/null; true";
  for (bool hand_down : {false, true}) {
    SCOPED_TRACE(hand_down ? "clone" : "posix_spawn");
    ProcessOptions options = Sh(script);
    options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "QUOREL_GIVEN=yes"};
    options.dir = dir.path();
    options.stdin_data = "fed\n";
    if (hand_down) options.inherit_fds = {handed};
    ProcessResult result = MustRun(options);
    ASSERT_EQ(result.exit_code, 0) << result.err;
    std::vector<std::string> lines;
    for (size_t at = 0; at < result.out.size();) {
      size_t end = result.out.find('\n', at);
      lines.push_back(result.out.substr(at, end - at));
      at = end + 1;
    }
    // Fatal, because the checks below index up to lines[4].
    ASSERT_GE(lines.size(), 5u) << result.out;
    EXPECT_EQ(lines[0], "in=fed env=yes pwd=" + std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(lines[1], "SigBlk:\t0000000000000000");
    // Neither SIGPIPE (ignored here) nor SIGUSR2 (caught here) carries over.
    const unsigned long long ignored = std::strtoull(lines[2].c_str() + 7, nullptr, 16);
    // Signal n is bit n - 1 of the mask, so SIGPIPE, 13, is 0x1000. "SigIgn:" has 7 characters, so
    // parsing starts at the tab, which strtoull skips.
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << lines[2];
    const unsigned long long caught_bits = std::strtoull(lines[3].c_str() + 7, nullptr, 16);
    EXPECT_EQ(caught_bits & (1ULL << (SIGUSR2 - 1)), 0u) << lines[3];
    // "self=" has 5 characters. In "self=42 group=42" the space is at 7, so 7 - 5 = 2 characters
    // are taken, giving "42"; the comparison then demands the same number as the group.
    const std::string self = lines[4].substr(5, lines[4].find(' ') - 5);
    EXPECT_EQ(lines[4], "self=" + self + " group=" + self);
    std::string listed;
    // Starts after the five fixed lines and stops before the final "y", so only the descriptor
    // numbers are joined.
    for (size_t i = 5; i + 1 < lines.size(); ++i) listed += lines[i] + " ";
    EXPECT_EQ(listed, hand_down ? "0 1 2 " + std::to_string(handed) + " " : "0 1 2 ");
    EXPECT_EQ(lines.back(), "y");
  }
  // Mask and handler belong to this test process and would otherwise carry over into later tests.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  sigaction(SIGUSR2, &old_action, nullptr);
  // The write end is closed before reading: if no child wrote anything, the read then returns 0
  // and the check fails instead of blocking forever. A single "handed" is expected, since only the
  // second round passes the descriptor on.
  close(fds[1]);
  char got[32] = {};
  ssize_t n = read(fds[0], got, sizeof got - 1);
  close(fds[0]);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "handed\n");
}

// A seccomp program given in the options holds for the program (and only
// for it): here one that makes mkdir and mkdirat fail with EPERM.
TEST(ProcessTest, TheChildRunsUnderTheSeccompProgramGiven) {
#if defined(__x86_64__)
  constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
  constexpr uint32_t kMkdir = __NR_mkdir;
#elif defined(__aarch64__)
  constexpr uint32_t kArch = AUDIT_ARCH_AARCH64;
  constexpr uint32_t kMkdir = __NR_mkdirat;  // aarch64 has no mkdir
#else
  GTEST_SKIP() << "no test program for this architecture";
#endif
#if defined(__x86_64__) || defined(__aarch64__)
  // The first three instructions let calls from any other architecture through, because their
  // numbers mean something else. After that a match on kMkdir jumps over the second comparison to
  // the EPERM return, a match on mkdirat falls through to it, and any other number jumps to the
  // final allow.
  const sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kMkdir, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_mkdirat, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  TempDir dir;
  const std::string made = (dir.path() / "made").string();
  ProcessOptions options = Sh("mkdir '" + made + "' && echo made");
  // The option is only a view of the array's bytes, so the array has to outlive the run. Eight
  // instructions of 8 bytes make 64 bytes.
  options.seccomp_program =
      std::string_view(reinterpret_cast<const char*>(program), sizeof program);
  ProcessResult refused = MustRun(options);
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("not permitted"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(made));
  // Not for us, nor for the next child without it.
  options.seccomp_program = {};
  // The same script now succeeds, which also depends on the first run having made nothing: mkdir
  // fails on a folder that exists.
  EXPECT_EQ(MustRun(options).out, "made\n");
  // A program that is no whole number of instructions does not start.
  options.seccomp_program = std::string_view("abc");
  EXPECT_FALSE(RunProcess(Context::Background(), options).has_value());
#endif
}

TEST(ProcessTest, HandingDownAClosedDescriptorIsAnError) {
  // A number far above anything open (a just-closed one would be reused by
  // the runner's own pipes).
  const int closed = 900;
  // Checks the assumption of the test: if 900 were open, handing it down would be legitimate.
  ASSERT_EQ(fcntl(closed, F_GETFD), -1);
  ProcessOptions options = Sh("exit 0");
  options.inherit_fds = {closed};
  Result<ProcessResult> result = RunProcess(Context::Background(), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().What(), "exec: \"/bin/sh\": keep descriptors: bad file descriptor");
  // The runner goes on working.
  EXPECT_EQ(MustRun(Sh("echo ok")).out, "ok\n");
}

TEST(ProcessTest, ChildLineRoundTrip) {
  ProcessOptions options;
  options.argv = {"cat"};
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(options);
  ASSERT_TRUE(started.has_value()) << started.error().What();
  ChildProcess& child = **started;
  Context ctx = Context::Background();
  EXPECT_TRUE(child.Running());
  EXPECT_GT(child.pid(), 0);

  ASSERT_TRUE(child.Write(ctx, "hello\n").has_value());
  EXPECT_EQ(child.ReadLine(ctx, 100), "hello");
  // Three lines are sent at once: one ending in "\r\n", an empty one, and "last" without a
  // newline. The "\r" is dropped along with the newline, and the empty line is returned as an
  // empty string, not as the end.
  ASSERT_TRUE(child.Write(ctx, "crlf\r\n\nlast").has_value());
  EXPECT_EQ(child.ReadLine(ctx, 100), "crlf");
  EXPECT_EQ(child.ReadLine(ctx, 100), "");
  // Without this the next read would wait: cat has to see the end of its input and exit before the
  // unfinished "last" can count as a line.
  child.CloseStdin();
  EXPECT_EQ(child.ReadLine(ctx, 100), "last");
  Result<std::string> end = child.ReadLine(ctx, 100);
  ASSERT_FALSE(end.has_value());
  // The end of output has an error of its own, so it cannot be mistaken for an empty line.
  EXPECT_TRUE(end.error().Is(kClosed));
  EXPECT_EQ(child.Wait(ctx), 0);
  EXPECT_FALSE(child.Running());
  Result<> write = child.Write(ctx, "more\n");
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().Is(kClosed));
}

TEST(ProcessTest, ChildOverlongLineIsAnErrorThenReadingGoesOn) {
  ProcessOptions options;
  options.argv = {"cat"};
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(options);
  ASSERT_TRUE(started.has_value());
  ChildProcess& child = **started;
  Context ctx = Context::Background();

  // Limits at the edge: 5 bytes fit, with or without "\r".
  ASSERT_TRUE(child.Write(ctx, "12345\n12345\r\n123456\nok\n").has_value());
  EXPECT_EQ(child.ReadLine(ctx, 5), "12345");
  EXPECT_EQ(child.ReadLine(ctx, 5), "12345");
  // Six bytes against a limit of 5. The overlong line is used up together with its newline, so the
  // next read gives "ok" and not a leftover.
  Result<std::string> too_long = child.ReadLine(ctx, 5);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().Is(kInvalidArgument));
  EXPECT_EQ(child.ReadLine(ctx, 5), "ok");

  // A line far longer than one read, written while we read (cat would block otherwise).
  std::thread writer(
      [&] { EXPECT_TRUE(child.Write(ctx, std::string(500000, 'x') + "\nnext\n").has_value()); });
  // The limit is passed after 1000 bytes, but the other roughly 499,000 must still be read and
  // dropped before "next" can be returned.
  too_long = child.ReadLine(ctx, 1000);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().Is(kInvalidArgument));
  EXPECT_EQ(child.ReadLine(ctx, 1000), "next");
  writer.join();
}

TEST(ProcessTest, ChildReadLineEndsWithItsContextAndLosesNothing) {
  ProcessOptions options;
  options.argv = {"cat"};
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(options);
  ASSERT_TRUE(started.has_value());
  ChildProcess& child = **started;
  Context background = Context::Background();

  {
    auto [ctx, cancel] = WithTimeout(background, 100ms);
    ScopedCancel guard(cancel);
    // Without a newline this is no complete line, so the read waits until its deadline. The three
    // bytes must stay buffered for a later call.
    ASSERT_TRUE(child.Write(background, "par").has_value());
    Result<std::string> line = child.ReadLine(ctx, 100);
    ASSERT_FALSE(line.has_value());
    EXPECT_TRUE(line.error().Is(kDeadlineExceeded));
  }
  {
    auto [ctx, cancel] = WithCancel(background);
    // The thread gets its own copy of cancel through the init-capture and is joined before the
    // block ends.
    std::thread canceller([cancel = cancel] {
      std::this_thread::sleep_for(50ms);
      cancel();
    });
    Result<std::string> line = child.ReadLine(ctx, 100);
    canceller.join();
    ASSERT_FALSE(line.has_value());
    EXPECT_TRUE(line.error().Is(kCancelled));
  }
  ASSERT_TRUE(child.Write(background, "tial\n").has_value());
  // "par" from before the two failed reads and "tial" from after them come back as one line.
  EXPECT_EQ(child.ReadLine(background, 100), "partial");
}

TEST(ProcessTest, ChildWriteAfterExitIsClosedNotSigpipe) {
  for (const char* script : {"exit 0", "read line; exit 4"}) {
    SCOPED_TRACE(script);
    Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(Sh(script));
    ASSERT_TRUE(started.has_value());
    ChildProcess& child = **started;
    Context ctx = Context::Background();
    if (std::string_view(script) != "exit 0") {
      ASSERT_TRUE(child.Write(ctx, "one line\n").has_value());
    }
    // Waiting first makes sure that the child is gone, so the write below finds no reader.
    Result<int> code = child.Wait(ctx);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, std::string_view(script) == "exit 0" ? 0 : 4);
    // Writing to a pipe without a reader raises SIGPIPE, which would by default kill the whole
    // test program; it has to come back as kClosed instead.
    Result<> write = child.Write(ctx, std::string(1 << 20, 'x'));
    ASSERT_FALSE(write.has_value());
    EXPECT_TRUE(write.error().Is(kClosed));
  }
}

TEST(ProcessTest, ChildCloseStdinWakesABlockedWrite) {
  ProcessOptions options;
  options.argv = {"sleep", "100"};  // never reads its input
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(options);
  ASSERT_TRUE(started.has_value());
  ChildProcess& child = **started;
  Result<> write = Ok();
  std::thread writer(
      [&] { write = child.Write(Context::Background(), std::string(1 << 20, 'x')); });
  // Gives the writer time to fill the pipe and block; 1 MiB does not fit, as sleep takes nothing
  // out.
  std::this_thread::sleep_for(50ms);
  child.CloseStdin();
  // write is set on the other thread, so it may be read only after the join.
  writer.join();
  ASSERT_FALSE(write.has_value());
  EXPECT_TRUE(write.error().Is(kClosed));
}

TEST(ProcessTest, ChildWaitEndsWithItsContext) {
  ProcessOptions options;
  options.argv = {"sleep", "100"};
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(options);
  ASSERT_TRUE(started.has_value());
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  ScopedCancel guard(cancel);
  Result<int> code = (*started)->Wait(ctx);
  ASSERT_FALSE(code.has_value());
  EXPECT_TRUE(code.error().Is(kDeadlineExceeded));
  // Running out of time ends the wait, not the child. The sleep is ended later, when started is
  // destroyed.
  EXPECT_TRUE((*started)->Running());
}

TEST(ProcessTest, ChildDestructorEndsTheGroupAndReaps) {
  Result<std::unique_ptr<ChildProcess>> started =
      ChildProcess::Start(Sh("sleep 100 & echo $$; sleep 100"));
  ASSERT_TRUE(started.has_value());
  // The shell starts its background sleep before the echo, so once this line arrives the group has
  // more than one member to end.
  Result<std::string> line = (*started)->ReadLine(Context::Background(), 100);
  ASSERT_TRUE(line.has_value());
  // Copied now, because the object is gone after the reset.
  pid_t pid = (*started)->pid();
  EXPECT_EQ(FirstLineAsPid(*line), pid);
  started->reset();
  EXPECT_EQ(LiveGroupMembers(pid), std::vector<pid_t>{});
  siginfo_t info{};
  // A zombie would be found here and give 0. Failure with ECHILD means that the destructor has
  // already collected the child; WNOHANG keeps the check from blocking if it has not.
  EXPECT_EQ(waitid(P_PID, pid, &info, WEXITED | WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ProcessTest, ChildTerminateEscalatesToSigkill) {
  Result<std::unique_ptr<ChildProcess>> started =
      ChildProcess::Start(Sh("trap '' TERM; echo ready; sleep 100"));
  ASSERT_TRUE(started.has_value());
  ChildProcess& child = **started;
  // "ready" is printed after the trap is set. Terminating earlier could let SIGTERM end the shell,
  // and nothing would escalate.
  EXPECT_EQ(child.ReadLine(Context::Background(), 100), "ready");
  child.Terminate(200ms);
  EXPECT_FALSE(child.Running());
  // Wait reports death by a signal as 128 plus its number, here 128 + 9 = 137, whereas a
  // ProcessResult has exit code -1 and a separate signal. It still answers after Terminate has
  // ended the child.
  EXPECT_EQ(child.Wait(Context::Background()), 128 + SIGKILL);
  EXPECT_EQ(LiveGroupMembers(child.pid()), std::vector<pid_t>{});
}

TEST(ProcessTest, ChildStderrKeepsTheTail) {
  ProcessOptions options =
      Sh("printf 0123456789 >&2; head -c 10000000 /dev/zero >&2; printf 'the end' >&2");
  // Exactly the length of "the end", so a single byte kept from the zeros before it would show.
  options.stderr_cap = 7;
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(options);
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)->Wait(Context::Background()), 0);
  EXPECT_EQ((*started)->StderrTail(), "the end");
}

TEST(ProcessTest, ChildReaderAndWriterRunTogether) {
  ProcessOptions options;
  options.argv = {"cat"};
  Result<std::unique_ptr<ChildProcess>> started = ChildProcess::Start(options);
  ASSERT_TRUE(started.has_value());
  ChildProcess& child = **started;
  Context ctx = Context::Background();
  constexpr int kLines = 2000;
  // cat echoes its input, so the writer needs the lines to be read meanwhile; otherwise both pipes
  // could fill up and block.
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) {
      ASSERT_TRUE(child.Write(ctx, "line " + std::to_string(i) + "\n").has_value());
    }
    child.CloseStdin();
  });
  // Queries the child's state while the other threads read and write, as these calls must be
  // allowed at any time from another thread.
  std::thread watcher([&] {
    for (int i = 0; i < 100; ++i) {
      (void)child.Running();
      (void)child.StderrTail();
    }
  });
  for (int i = 0; i < kLines; ++i) {
    Result<std::string> line = child.ReadLine(ctx, 100);
    ASSERT_TRUE(line.has_value()) << line.error().What();
    // Compares the number as well, so a lost, doubled or reordered line is noticed at once.
    ASSERT_EQ(*line, "line " + std::to_string(i));
  }
  EXPECT_TRUE(child.ReadLine(ctx, 100).error().Is(kClosed));
  // Both threads use the child by reference, so they are joined before it is destroyed.
  writer.join();
  watcher.join();
  EXPECT_EQ(child.Wait(ctx), 0);
}

}  // namespace
}  // namespace quorel::base
