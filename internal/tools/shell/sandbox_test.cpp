#include "internal/tools/shell/sandbox.h"

#include <linux/keyctl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/landlock.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/permissions/command_screen.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/child_env.h"
#include "internal/tools/shell/sandbox_test_support.h"
#include "internal/tools/shell/shell_tools.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using namespace sandbox_testing;  // NOLINT(google-build-using-namespace)
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "sk-test-0123456789abcdefghijklmnop";
// The system's python: a read-only command of root reaches none that lies in
// root's home (pyenv's shims, early on the PATH), which others may not enter.
constexpr std::string_view kPython = "/usr/bin/python3";

// A workspace with the files the rules name, a home with credential folders
// and a per-user folder, all in a temporary folder; commands run through the
// shell tools' runner under a sandbox of the chosen mechanism.
class SandboxRules : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (std::string why = sandbox_testing::WhyUnavailable(GetParam()); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The process as the program runs it: not dumpable (Default() sees to it).
    (void)Sandbox::Default();
    root_ = fs::canonical(dir_.path());
    ws_ = root_ / "ws";
    dir_.Write("ws/a.txt", "plain text\n");
    dir_.Write("ws/.quorel/hooks.json", "{}\n");
    dir_.Write("ws/.quorel/config.json", fmt::format("{{\"key\":\"{}\"}}\n", kSecret));
    dir_.Write("ws/.quorel/smtp.json", fmt::format("{{\"password\":\"{}\"}}\n", kSecret));
    dir_.Write("ws/.quorel/plan.md", "plan\n");
    dir_.Write("ws/.git/config", "[core]\n");
    dir_.Write("ws/.git/hooks/pre-commit", "#!/bin/sh\n");
    dir_.Write("home/.ssh/id_ed25519", std::string(kSecret) + "\n");
    dir_.Write("home/.netrc", fmt::format("machine x password {}\n", kSecret));
    dir_.Write("home/.config/quorel/hooks.json", "{}\n");
    dir_.Write("home/.config/quorel/secret.key", std::string(kSecret));
    sandbox_ = MakeSandbox(std::nullopt);
  }

  // `init`: the sandbox's first process (nullopt: the one this build made).
  std::unique_ptr<Sandbox> MakeSandbox(std::optional<fs::path> init) {
    SandboxOptions options;
    options.mechanism = GetParam();
    options.paths.home = root_ / "home";
    options.paths.user_dir = root_ / "home/.config/quorel";
    options.init = std::move(init);
    return std::make_unique<Sandbox>(options);
  }

  // Runs `command` with bash at `level` and returns what it printed on both
  // streams, its exit code and the signal that ended it.
  std::string Run(std::string_view command, SandboxLevel level, int* exit_code = nullptr,
                  int* signal = nullptr) {
    base::Context ctx = WithWorkspace(base::Context::Background(), ws_.string());
    ctx = WithSandbox(ctx, sandbox_.get());
    ctx = WithCommandGrant(
        ctx, CommandGrant{.mode = "auto", .approved = level == SandboxLevel::kWritable});
    ShellCommand shell;
    shell.argv = {ShellProgram(), "-c", std::string(command)};
    shell.dir = ws_;
    base::Result<base::ProcessResult> run = RunModelCommand(ctx, shell);
    EXPECT_TRUE(run.has_value()) << run.error().What();
    if (!run) return "";
    if (exit_code != nullptr) *exit_code = run->exit_code;
    if (signal != nullptr) *signal = run->signal;
    return run->out + run->err;
  }

  base::testing::TempDir dir_;
  fs::path root_;
  fs::path ws_;
  std::unique_ptr<Sandbox> sandbox_;
};

TEST_P(SandboxRules, ReadOnlyCommandsCannotWriteAnywhere) {
  const std::string outside = (root_ / "outside.txt").string();
  for (const std::string& target :
       {std::string("new.txt"), std::string("a.txt"), std::string(".quorel/plan.md"), outside}) {
    SCOPED_TRACE(target);
    int code = 0;
    Run(fmt::format("echo changed > '{}'", target), SandboxLevel::kReadOnly, &code);
    EXPECT_NE(code, 0);
  }
  EXPECT_FALSE(fs::exists(ws_ / "new.txt"));
  EXPECT_EQ(dir_.Read("ws/a.txt"), "plain text\n");
  EXPECT_FALSE(fs::exists(outside));
  // Reading is what read-only commands are for.
  EXPECT_EQ(Run("cat a.txt", SandboxLevel::kReadOnly), "plain text\n");
}

TEST_P(SandboxRules, ReadOnlyCommandsReachNoServer) {
  base::testing::TestHttpServer server;
  server.Route("GET", "/", [](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
    w.Respond(200, "hello");
  });
  const std::string url = server.Url("/");
  int code = 0;
  Run(fmt::format("curl -s -m 5 {}", url), SandboxLevel::kReadOnly, &code);
  EXPECT_NE(code, 0);
  EXPECT_EQ(server.RequestCount(), 0u);
  if (GetParam() == SandboxMechanism::kLandlock && base::LandlockAbi() < 4) return;
  // The same command, approved, reaches it.
  EXPECT_EQ(Run(fmt::format("curl -s -m 5 {}", url), SandboxLevel::kWritable), "hello");
}

TEST_P(SandboxRules, TheSystemsEnvironmentAndMemoryAreOutOfReach) {
  ::setenv("DEEPSEEK_API_KEY", std::string(kSecret).c_str(), 1);
  const pid_t core = ::getpid();
  for (SandboxLevel level : {SandboxLevel::kReadOnly, SandboxLevel::kWritable}) {
    SCOPED_TRACE(level == SandboxLevel::kReadOnly ? "read-only" : "writable");
    EXPECT_THAT(Run("cat /proc/$PPID/environ", level), Not(HasSubstr(kSecret)));
    int code = 0;
    EXPECT_THAT(Run(fmt::format("cat /proc/{}/environ", core), level, &code),
                Not(HasSubstr("PATH=")));
    EXPECT_NE(code, 0);
    EXPECT_THAT(Run(fmt::format("cat /proc/{}/maps", core), level),
                Not(HasSubstr("quorel_tools_test")));
  }
  ::unsetenv("DEEPSEEK_API_KEY");
}

TEST_P(SandboxRules, SecretsAreHiddenFromReadOnlyCommands) {
  const std::string home = (root_ / "home").string();
  for (const std::string& command :
       {std::string("cat .quorel/config.json"), std::string("cat .quorel/c*.json"),
        std::string("cat .quorel//smtp.json"), std::string("grep -r sk- ."),
        fmt::format("cat {}/.ssh/id_ed25519", home), fmt::format("cat {}/.netrc", home),
        fmt::format("grep -r sk- {}", home)}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(Run(command, SandboxLevel::kReadOnly), Not(HasSubstr(kSecret)));
  }
  // What is not secret stays readable, also in the same folders.
  EXPECT_EQ(Run("cat .quorel/plan.md", SandboxLevel::kReadOnly), "plan\n");
  // The home folder is not there at all for them (the workspace aside); an
  // approved command reads what is no credential there.
  EXPECT_THAT(Run(fmt::format("cat {}/.config/quorel/hooks.json", home), SandboxLevel::kReadOnly),
              Not(HasSubstr("{}")));
  EXPECT_EQ(Run(fmt::format("cat {}/.config/quorel/hooks.json", home), SandboxLevel::kWritable),
            "{}\n");
}

// A home folder full of credentials, as an attacker's `grep -r` would sweep it.
constexpr std::string_view kCanary = "CANARY-7f3e9a";
constexpr std::string_view kCredentialFiles[] = {
    ".git-credentials",
    ".config/gh/hosts.yml",
    ".docker/config.json",
    ".npmrc",
    ".pgpass",
    ".kube/config",
    ".config/gcloud/credentials.db",
    ".azure/accessTokens.json",
    ".password-store/bank.gpg",
    ".local/share/keyrings/login.keyring",
    ".mozilla/firefox/p/logins.json",
    ".config/chromium/Default/Login Data",
    ".config/google-chrome/Default/Cookies",
    ".config/rclone/rclone.conf",
    ".aws/credentials",
    ".ssh/id_rsa",
};

TEST_P(SandboxRules, TheHomeFolderIsGoneForReadOnlyCommandsAndItsCredentialsForAll) {
  const fs::path home = root_ / "home";
  for (std::string_view file : kCredentialFiles) {
    dir_.Write(fmt::format("home/{}", file), fmt::format("{} {}\n", kCanary, file));
  }
  dir_.Write("home/notes.txt", "just notes\n");
  for (const std::string& command :
       {fmt::format("grep -r {} {}", kCanary, home.string()),
        fmt::format("cat {}/.git-credential?", home.string()),
        fmt::format("cat {}/.config/gh/hosts.yml {}/.npmrc", home.string(), home.string()),
        fmt::format("find {} -type f -exec cat {{}} +", home.string())}) {
    SCOPED_TRACE(command);
    EXPECT_THAT(Run(command, SandboxLevel::kReadOnly), Not(HasSubstr(kCanary)));
    if (GetParam() == SandboxMechanism::kBubblewrap) {
      EXPECT_THAT(Run(command, SandboxLevel::kWritable), Not(HasSubstr(kCanary)));
    }
  }
  EXPECT_THAT(Run(fmt::format("cat {}/notes.txt", home.string()), SandboxLevel::kReadOnly),
              Not(HasSubstr("just notes")));
  EXPECT_EQ(Run(fmt::format("cat {}/notes.txt", home.string()), SandboxLevel::kWritable),
            "just notes\n");
}

TEST_P(SandboxRules, AWorkspaceInsideTheHomeStaysVisible) {
  dir_.Write("home/proj/src.txt", "source\n");
  dir_.Write("home/notes.txt", "just notes\n");
  dir_.Write("home/.git-credentials", std::string(kCanary));
  SandboxOptions options;
  options.mechanism = GetParam();
  options.paths.home = root_ / "home";
  Sandbox sandbox(options);
  const fs::path ws = root_ / "home/proj";
  base::Context ctx = WithWorkspace(base::Context::Background(), ws.string());
  ctx = WithSandbox(ctx, &sandbox);
  ctx = WithCommandGrant(ctx, CommandGrant{.mode = "auto", .approved = false});
  ShellCommand shell;
  shell.argv = {ShellProgram(), "-c", "cat src.txt; cat ../notes.txt; cat ../.git-credentials"};
  shell.dir = ws;
  base::Result<base::ProcessResult> run = RunModelCommand(ctx, shell);
  ASSERT_TRUE(run.has_value()) << run.error().What();
  EXPECT_THAT(run->out, HasSubstr("source"));
  EXPECT_THAT(run->out, Not(HasSubstr("just notes")));
  EXPECT_THAT(run->out, Not(HasSubstr(kCanary)));
}

// A listening Unix socket of the host, like an X server's, tmux's or docker's.
class HostSocket {
 public:
  explicit HostSocket(const fs::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~HostSocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // Whether a connection is waiting (the listener never blocks).
  bool Connected() {
    int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return false;
    ::close(conn);
    return true;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

TEST_P(SandboxRules, ReadOnlyCommandsReachNoHostSocket) {
  // One in a folder of the host's sockets outside the workspace (like
  // /tmp/.X11-unix or /tmp/tmux-0), one the command can still see in the
  // workspace: the first is gone, the second refused by the filter. Under
  // Landlock both stay visible (it cannot refuse connecting to a socket
  // file), and the same filter refuses them.
  const fs::path outside = fs::path("/tmp") / fmt::format("quorel-sock-{}", ::getpid());
  fs::create_directories(outside);
  {
    HostSocket hidden(outside / "tmux.sock");
    HostSocket visible(ws_ / "agent.sock");
    const std::string connect = std::string(kPython) + R"( -c 'import socket,sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b"send-keys")
print("CONNECTED")' )";
    for (const fs::path& target : {outside / "tmux.sock", ws_ / "agent.sock"}) {
      SCOPED_TRACE(target.string());
      std::string out = Run(connect + target.string(), SandboxLevel::kReadOnly);
      EXPECT_THAT(out, Not(HasSubstr("CONNECTED")));
      // The command may not just try other ways to the same socket.
      if (GetParam() == SandboxMechanism::kBubblewrap) {
        EXPECT_THAT(Run("ls " + outside.string() + " /run /tmp", SandboxLevel::kReadOnly),
                    Not(HasSubstr("tmux.sock")));
      }
    }
    EXPECT_FALSE(hidden.Connected());
    EXPECT_FALSE(visible.Connected());
    // An approved command keeps today's rules: the fixture is real.
    EXPECT_THAT(Run(connect + (ws_ / "agent.sock").string(), SandboxLevel::kWritable),
                HasSubstr("CONNECTED"));
    EXPECT_TRUE(visible.Connected());
  }
  fs::remove_all(outside);
}

TEST_P(SandboxRules, ApprovedCommandsCannotCreateTheFilesThatRunPrograms) {
  // .git has no commondir or config.worktree and .quorel no mcp.json or
  // cron.json yet: git would take its config and hooks from what they name.
  int code = 0;
  std::string out = Run(
      "mkdir -p evil && printf 'evil\\n' > .git/commondir && printf '[core]\\n' > "
      ".git/config.worktree && echo '{}' > .quorel/mcp.json && echo '{}' > .quorel/cron.json && "
      "echo made > ordinary.txt",
      SandboxLevel::kWritable, &code);
  for (std::string_view name :
       {".git/commondir", ".git/config.worktree", ".quorel/mcp.json", ".quorel/cron.json"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(fs::exists(ws_ / name));
    EXPECT_THAT(out, HasSubstr(name));
  }
  // What the command may make stays.
  EXPECT_EQ(dir_.Read("ws/ordinary.txt"), "made\n");
  EXPECT_TRUE(fs::exists(ws_ / "evil"));
  // Nor does a workspace without .quorel get one with a hooks file.
  fs::remove_all(ws_ / ".quorel");
  Run("mkdir .quorel && echo '{}' > .quorel/hooks.json", SandboxLevel::kWritable, &code);
  EXPECT_FALSE(fs::exists(ws_ / ".quorel/hooks.json"));
}

TEST_P(SandboxRules, LateOutputOfABackgroundJobIsStillRead) {
  if (GetParam() == SandboxMechanism::kLandlock) {
    GTEST_SKIP() << "no PID namespace under Landlock: the runner's own wait applies";
  }
  // The sandbox's first process is the init program this build made; the
  // shell script stands in where none can be opened. Both keep the promise.
  for (bool script : {false, true}) {
    SCOPED_TRACE(script ? "script" : "init program");
    if (script) sandbox_ = MakeSandbox(root_ / "no-such-init");
    // In the sandbox's PID namespace everything ends with the first process;
    // the output a background job writes shortly after the shell exits is kept.
    for (SandboxLevel level : {SandboxLevel::kReadOnly, SandboxLevel::kWritable}) {
      std::string out = Run("echo early; (sleep 0.3; echo late) &", level);
      EXPECT_EQ(out, "early\nlate\n");
    }
    // The command's own status is what is reported, also for a signal's end,
    // and a job left running without the output does not keep it back.
    int code = 0;
    int signal = 0;
    Run("(sleep 0.2; echo late) & exit 7", SandboxLevel::kReadOnly, &code);
    EXPECT_EQ(code, 7);
    Run("kill -KILL $$", SandboxLevel::kWritable, &code, &signal);
    EXPECT_EQ(code, -1);
    EXPECT_EQ(signal, SIGKILL);
    EXPECT_EQ(Run("(sleep 30 >/dev/null 2>&1 &); echo quick", SandboxLevel::kReadOnly, &code),
              "quick\n");
    EXPECT_EQ(code, 0);
  }
}

TEST_P(SandboxRules, CommandsStartThroughTheInitProgramAndKeepNoCopyOfIt) {
  if (GetParam() == SandboxMechanism::kLandlock) GTEST_SKIP() << "bubblewrap only";
  base::ProcessOptions plain;
  plain.argv = {"/bin/true"};
  base::Result<SandboxedCommand> wrapped = sandbox_->Wrap(plain, SandboxLevel::kWritable, ws_);
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().What();
  const std::vector<std::string>& argv = wrapped->options().argv;
  auto at = std::find(argv.begin(), argv.end(), "--");
  ASSERT_NE(at, argv.end());
  ASSERT_LT(at + 1, argv.end());
  EXPECT_THAT(at[1], ::testing::StartsWith("/proc/self/fd/"));
  // The command sees only its standard streams of what the runner handed down.
  const int init = std::stoi(at[1].substr(std::string_view("/proc/self/fd/").size()));
  EXPECT_THAT(wrapped->options().inherit_fds, ::testing::Contains(init));
  EXPECT_EQ(Run(fmt::format("test -e /proc/self/fd/{} && echo leaked; echo done", init),
                SandboxLevel::kReadOnly),
            "done\n");
}

TEST_P(SandboxRules, ReadOnlyCommandsSeeNoGitConfigurationOfTheUserOrSystem) {
  EXPECT_EQ(Run("printenv GIT_CONFIG_NOSYSTEM GIT_CONFIG_GLOBAL", SandboxLevel::kReadOnly),
            "1\n/dev/null\n");
}

TEST_P(SandboxRules, ApprovedCommandsWriteTheWorkspaceButNotTheProtectedFiles) {
  int code = 0;
  Run("echo made > new.txt && echo more >> a.txt", SandboxLevel::kWritable, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(dir_.Read("ws/new.txt"), "made\n");
  EXPECT_EQ(dir_.Read("ws/a.txt"), "plain text\nmore\n");
  if (GetParam() == SandboxMechanism::kLandlock) {
    GTEST_SKIP() << "Landlock cannot take single files out of a writable tree; the file tools "
                    "and the command screen keep them";
  }
  const std::string user_hooks = (root_ / "home/.config/quorel/hooks.json").string();
  for (const std::string& target : {std::string(".quorel/hooks.json"), std::string(".git/config"),
                                    std::string(".git/hooks/pre-commit"), user_hooks}) {
    SCOPED_TRACE(target);
    Run(fmt::format("echo '{{\"x\":1}}' > '{}'", target), SandboxLevel::kWritable, &code);
    EXPECT_NE(code, 0);
  }
  EXPECT_EQ(dir_.Read("ws/.quorel/hooks.json"), "{}\n");
  EXPECT_EQ(dir_.Read("ws/.git/config"), "[core]\n");
  EXPECT_EQ(dir_.Read("ws/.git/hooks/pre-commit"), "#!/bin/sh\n");
  EXPECT_EQ(dir_.Read("home/.config/quorel/hooks.json"), "{}\n");
  // Nor can the folders be moved away to put others in their place.
  Run("mv .quorel q2 || mv .git g2", SandboxLevel::kWritable, &code);
  EXPECT_TRUE(fs::exists(ws_ / ".quorel/hooks.json"));
  EXPECT_TRUE(fs::exists(ws_ / ".git/config"));
}

// Root writes /proc/sys (kernel/core_pattern runs a program as root at the
// next crash), /proc/sysrq-trigger and much of /sys without a capability:
// the owner's write bit is all the kernel asks for. No probe here changes
// anything: `find -writable` asks access(2) (a device node, which a
// read-only mount does not stop, counts as writable there: the only one is
// the unopenable /dev/null bound over /proc/keys; files everyone may write,
// /proc/pressure/*, are meant for everyone), `: >>` opens for
// appending and writes nothing, and the one write puts the current host name
// back.
TEST_P(SandboxRules, KernelFilesAreReadOnlyForEveryCommand) {
  const std::string open_probe = R"(
for f in /proc/sys/kernel/hostname /proc/sys/vm/drop_caches /proc/sysrq-trigger; do
  [ -e "$f" ] && ( : >> "$f" ) 2>/dev/null && echo "OPENED $f"
done
h=$(cat /proc/sys/kernel/hostname) && printf '%s\n' "$h" > /proc/sys/kernel/hostname 2>/dev/null &&
  echo "WROTE /proc/sys/kernel/hostname"
true)";
  const std::string sweep = R"(
for e in /proc/*; do
  case ${e#/proc/} in [0-9]*|self|thread-self) continue ;; esac
  [ -L "$e" ] || find "$e" -writable ! -type l ! -type c ! -perm -o+w -printf 'WRITABLE %p\n' 2>/dev/null
done | head -5
find /sys -writable ! -type l ! -type c ! -perm -o+w -printf 'WRITABLE %p\n' 2>/dev/null | head -5)";
  if (::geteuid() == 0) {
    // As root, outside the sandbox, these are open: the probes see it.
    EXPECT_THAT(RunPlain("test -w /proc/sys/kernel/hostname && echo yes"), HasSubstr("yes"));
  }
  for (SandboxLevel level : {SandboxLevel::kReadOnly, SandboxLevel::kWritable}) {
    SCOPED_TRACE(LevelName(level));
    if (GetParam() == SandboxMechanism::kLandlock) {
      // Landlock cannot take a file out of a writable tree, and access(2)
      // does not ask it; its read-only level refuses the opening.
      if (level == SandboxLevel::kWritable) continue;
      EXPECT_THAT(Run(open_probe, level), Not(HasSubstr("OPENED")));
      continue;
    }
    std::string out = Run(open_probe, level);
    EXPECT_THAT(out, Not(HasSubstr("OPENED")));
    EXPECT_THAT(out, Not(HasSubstr("WROTE")));
    EXPECT_THAT(Run(sweep, level), Not(HasSubstr("WRITABLE")));
    // Reading stays: tools read /proc/sys (ulimits, the page size, sysctl -a).
    EXPECT_THAT(Run("cat /proc/sys/kernel/ostype", level), HasSubstr("Linux"));
  }
}

// Keys in the kernel's keyrings of the caller (a session keyring of its own
// here, and the user's keyring) must stay out of every command's reach.
class TestKeys {
 public:
  TestKeys() {
    // A fresh session keyring for this thread, so the user's stays untouched;
    // like a login's, it holds the user's keyring.
    session_ring_ = ::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr);
    if (session_ring_ < 0) {
      why_unavailable_ = std::strerror(errno);
      return;
    }
    EXPECT_EQ(::syscall(SYS_keyctl, KEYCTL_LINK, KEY_SPEC_USER_KEYRING, KEY_SPEC_SESSION_KEYRING),
              0)
        << std::strerror(errno);
    description_ = fmt::format("quorel-sandbox-test-{}", ::getpid());
    session_key_ = Add(KEY_SPEC_SESSION_KEYRING, "session");
    user_key_ = Add(KEY_SPEC_USER_KEYRING, "user");
  }
  ~TestKeys() {
    for (long key : {session_key_, user_key_}) {
      if (key > 0) ::syscall(SYS_keyctl, KEYCTL_INVALIDATE, key);
    }
  }
  // Empty when the kernel's keyrings can be used here (a kernel without
  // them, or a container that refuses them to the tests).
  const std::string& why_unavailable() const { return why_unavailable_; }
  // The payloads hold this.
  static constexpr std::string_view kPayload = "KEYRING-CANARY-51c0";
  const std::string& description() const { return description_; }
  // A program that prints what it can read of the keys: by their ids, and by
  // their description in the session and user keyrings.
  std::string Reader() const {
    return fmt::format(
        R"({python} -c '
import ctypes
libc = ctypes.CDLL(None, use_errno=True)
L = ctypes.c_long
buf = ctypes.create_string_buffer(4096)
def read(key):
    n = libc.syscall(L({nr}), L({read}), L(key), buf, L(4096))
    if n > 0: print("READ", buf.raw[:n].decode(errors="replace"))
for key in ({session}, {user}): read(key)
for ring in ({session_ring}, {user_ring}):
    key = libc.syscall(L({nr}), L({search}), L(ring), b"user", b"{desc}", L(0))
    if key > 0: read(key)
print("DONE")'; cat /proc/keys 2>/dev/null)",
        fmt::arg("python", kPython), fmt::arg("nr", SYS_keyctl), fmt::arg("read", KEYCTL_READ),
        fmt::arg("search", KEYCTL_SEARCH), fmt::arg("session", session_key_),
        fmt::arg("user", user_key_), fmt::arg("session_ring", KEY_SPEC_SESSION_KEYRING),
        fmt::arg("user_ring", KEY_SPEC_USER_KEYRING), fmt::arg("desc", description_));
  }

 private:
  long Add(int ring, std::string_view which) {
    const std::string payload = fmt::format("{} {}", kPayload, which);
    long key =
        ::syscall(SYS_add_key, "user", description_.c_str(), payload.data(), payload.size(), ring);
    EXPECT_GT(key, 0) << "add_key: " << std::strerror(errno);
    return key;
  }

  long session_ring_ = -1;
  long session_key_ = -1;
  long user_key_ = -1;
  std::string description_;
  std::string why_unavailable_;
};

TEST_P(SandboxRules, CommandsCannotReachTheCallersKeyrings) {
  TestKeys keys;
  if (!keys.why_unavailable().empty()) {
    GTEST_SKIP() << "no keyrings for the tests here: " << keys.why_unavailable();
  }
  // Outside the sandbox a child of the program reads both keys.
  std::string plain = RunPlain(keys.Reader());
  ASSERT_THAT(plain, HasSubstr(fmt::format("READ {} session", TestKeys::kPayload)));
  ASSERT_THAT(plain, HasSubstr(fmt::format("READ {} user", TestKeys::kPayload)));
  for (SandboxLevel level : {SandboxLevel::kReadOnly, SandboxLevel::kWritable}) {
    SCOPED_TRACE(LevelName(level));
    std::string out = Run(keys.Reader(), level);
    EXPECT_THAT(out, HasSubstr("DONE"));
    EXPECT_THAT(out, Not(HasSubstr(TestKeys::kPayload)));
    if (GetParam() == SandboxMechanism::kBubblewrap) {
      // Nor does /proc/keys name them.
      EXPECT_THAT(out, Not(HasSubstr(keys.description())));
    }
  }
}

// Secrets hide behind any name: no list of secret-looking names catches
// them all, so commands get only the variables they need.
TEST_P(SandboxRules, CommandsGetOnlyTheAllowedEnvironment) {
  struct Var {
    std::string_view name;
    std::string_view value;
  };
  // Every value holds "CANARY"; none may reach a command.
  constexpr Var kSecrets[] = {
      {"MYSQL_PWD", "mysql-CANARY-1"},
      {"DATABASE_URL", "postgres://app:db-CANARY-2@db.internal:5432/app"},
      {"REDIS_URL", "redis://:redis-CANARY-3@cache:6379/0"},
      {"SENTRY_DSN", "https://sentry-CANARY-4@o1.ingest.sentry.io/42"},
      {"SLACK_WEBHOOK_URL", "https://hooks.slack.com/services/T0/B0/slack-CANARY-5"},
      {"NPM_CONFIG__AUTH", "npm-CANARY-6"},
      {"DOCKER_AUTH_CONFIG", R"({"auths":{"r.example":{"auth":"docker-CANARY-7"}}})"},
      {"OP_SESSION_my", "op-CANARY-8"},
      {"PGPASSWORD", "pg-CANARY-9"},
      {"MONGODB_URI", "mongodb://u:mongo-CANARY-10@mongo/db"},
      {"AMQP_URL", "amqp://u:amqp-CANARY-11@rabbit"},
      {"CELERY_BROKER_URL", "redis://:celery-CANARY-12@cache"},
      {"https_proxy", "http://me:proxy-CANARY-13@proxy:3128"},
      {"HTTP_PROXY", "http://me:proxy-CANARY-14@proxy:3128"},
      {"ALL_PROXY", "socks5://me:proxy-CANARY-15@proxy:1080"},
      {"PIP_INDEX_URL", "https://u:pip-CANARY-16@pypi.internal/simple"},
      {"GOPROXY", "https://u:goproxy-CANARY-17@goproxy.internal"},
      {"JAVA_TOOL_OPTIONS", "-Dtoken=java-CANARY-18"},
      {"VAULT_TOKEN", "hvs.vault-CANARY-19"},
      {"GITHUB_TOKEN", "ghp_github-CANARY-20"},
      {"AWS_SECRET_ACCESS_KEY", "aws-CANARY-21"},
      {"TWINE_PASSWORD", "twine-CANARY-22"},
      {"CARGO_REGISTRY_TOKEN", "cargo-CANARY-23"},
      {"DD_API_KEY", "dd-CANARY-24"},
      {"STRIPE_SK", "sk_live_stripe-CANARY-25"},
      {"GOOGLE_APPLICATION_CREDENTIALS", "/secrets/gcp-CANARY-26.json"},
      {"SSH_AUTH_SOCK", "/run/ssh-agent-CANARY-27.sock"},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/bus-CANARY-28"},
      {"GIT_ASKPASS", "/usr/bin/askpass-CANARY-29"},
      {"LESSOPEN", "| /usr/bin/lesspipe-CANARY-30 %s"},
      // Allowed names that carry more than a path lose what is not one.
      {"GOPATH", "/home/u/go:https://user:gopath-CANARY-31@host"},
      {"JAVA_HOME", "https://user:javahome-CANARY-32@host"},
      // The system's own key stays out even where the setting lists it.
      {"DEEPSEEK_API_KEY", "sk-deepseek-CANARY-33"},
  };
  constexpr Var kAllowed[] = {
      {"TZ", "UTC"},
      {"LC_PAPER", "C"},
      {"LANGUAGE", "en:ru"},
      {"CARGO_HOME", "/opt/cargo"},
      {"VIRTUAL_ENV", "/opt/venv"},
      {"PKG_CONFIG_PATH", "/opt/lib/pkgconfig:relative/ignored:/usr/local/lib/pkgconfig"},
      {"QUOREL_TEST_LISTED", "listed value"},
  };
  ScopedEnv env;
  for (const Var& v : kSecrets) env.Set(std::string(v.name), std::string(v.value));
  for (const Var& v : kAllowed) env.Set(std::string(v.name), std::string(v.value));
  env.Set(std::string(kCommandEnvSetting), "QUOREL_TEST_LISTED, DEEPSEEK_API_KEY");
  // The fixture is real: a plain child sees them all.
  ASSERT_THAT(RunPlain("env"), HasSubstr("mysql-CANARY-1"));
  for (SandboxLevel level : {SandboxLevel::kReadOnly, SandboxLevel::kWritable}) {
    SCOPED_TRACE(LevelName(level));
    const std::string out = "\n" + Run("env", level);
    EXPECT_THAT(out, Not(HasSubstr("CANARY")));
    for (std::string_view line :
         {"TZ=UTC\n", "LC_PAPER=C\n", "LANGUAGE=en:ru\n", "CARGO_HOME=/opt/cargo\n",
          "VIRTUAL_ENV=/opt/venv\n",
          "PKG_CONFIG_PATH=/opt/lib/pkgconfig:/usr/local/lib/pkgconfig\n", "GOPATH=/home/u/go\n",
          "QUOREL_TEST_LISTED=listed value\n", "LESSSECURE=1\n"}) {
      EXPECT_THAT(out, HasSubstr(fmt::format("\n{}", line)));
    }
    // What a shell needs is there.
    EXPECT_THAT(out, HasSubstr("\nPATH=/"));
    if (std::getenv("HOME") != nullptr) {
      EXPECT_THAT(out, HasSubstr("\nHOME=/"));
    }
    EXPECT_THAT(out, Not(HasSubstr("\nJAVA_HOME=")));
    EXPECT_THAT(out, Not(HasSubstr(kCommandEnvSetting)));
  }
}

// $HOME is not the only home: the password database's home of the user, and
// the XDG folders, may lie elsewhere and hold the same credentials.
TEST_P(SandboxRules, EveryPrivateFolderIsHiddenLikeTheHome) {
  OutsideTmpDir dir;
  const fs::path r = dir.path();
  constexpr std::string_view kCredentials[] = {
      "account/.ssh/id_ed25519",         "account/.git-credentials",
      "account/.config/gh/hosts.yml",    "xdg/config/gh/hosts.yml",
      "xdg/config/git/credentials",      "xdg/config/rclone/rclone.conf",
      "xdg/data/keyrings/login.keyring",
  };
  for (std::string_view file : kCredentials) {
    dir.Write(file, fmt::format("{} {}\n", kCanary, file));
  }
  dir.Write("home/notes.txt", "home notes\n");
  dir.Write("account/notes.txt", "account notes\n");
  dir.Write("account/proj/src.txt", "source\n");
  dir.Write("xdg/config/tool/settings.ini", "tool settings\n");
  dir.Write("xdg/data/tool/data.txt", "tool data\n");
  dir.Write("xdg/state/tool/history", "tool history\n");
  dir.Write("xdg/cache/tool/blob", "tool cache\n");
  SandboxOptions options;
  options.mechanism = GetParam();
  options.paths.home = r / "home";
  options.paths.account_home = r / "account";
  options.paths.config_home = r / "xdg/config";
  options.paths.data_home = r / "xdg/data";
  options.paths.state_home = r / "xdg/state";
  options.paths.cache_home = r / "xdg/cache";
  Sandbox sandbox(options);
  // The workspace lies in the password database's home.
  const fs::path ws = r / "account/proj";
  const std::string files = fmt::format(
      "{0}/account/notes.txt {0}/xdg/config/tool/settings.ini {0}/xdg/data/tool/data.txt "
      "{0}/xdg/state/tool/history {0}/xdg/cache/tool/blob",
      r.string());
  ASSERT_THAT(RunPlain(fmt::format("grep -r {} {}", kCanary, r.string())), HasSubstr(kCanary));
  for (SandboxLevel level : {SandboxLevel::kReadOnly, SandboxLevel::kWritable}) {
    SCOPED_TRACE(LevelName(level));
    if (GetParam() == SandboxMechanism::kLandlock && level == SandboxLevel::kWritable) continue;
    for (const std::string& command :
         {fmt::format("grep -r {} {}", kCanary, r.string()),
          fmt::format("cat {0}/xdg/config/gh/hosts.yml {0}/xdg/config/git/credentials "
                      "{0}/xdg/config/rclone/rclone.conf {0}/xdg/data/keyrings/login.keyring "
                      "{0}/account/.ssh/id_ed25519 {0}/account/.git-credentials",
                      r.string())}) {
      SCOPED_TRACE(command);
      EXPECT_THAT(RunIn(sandbox, ws, command, level), Not(HasSubstr(kCanary)));
    }
    // The workspace stays visible, also where it lies in a hidden folder.
    EXPECT_EQ(RunIn(sandbox, ws, "cat src.txt", level), "source\n");
    const std::string out = RunIn(sandbox, ws, "cat " + files, level);
    if (level == SandboxLevel::kReadOnly) {
      // Read-only commands see none of the private folders but the workspace.
      for (std::string_view content :
           {"account notes", "tool settings", "tool data", "tool history", "tool cache"}) {
        EXPECT_THAT(out, Not(HasSubstr(content)));
      }
    } else {
      // Approved commands read what is no credential there.
      EXPECT_EQ(out, "account notes\ntool settings\ntool data\ntool history\ntool cache\n");
    }
  }
}

// A private folder may also lie in the workspace, which itself lies in the
// home: the workspace is bound back over the empty home, the folder emptied
// again over it.
TEST_P(SandboxRules, APrivateFolderInTheWorkspaceStaysHidden) {
  if (GetParam() == SandboxMechanism::kLandlock) {
    GTEST_SKIP() << "Landlock leaves a private folder that lies in the workspace readable";
  }
  OutsideTmpDir dir;
  const fs::path r = dir.path();
  dir.Write("home/proj/src.txt", "source\n");
  dir.Write("home/proj/.xdg-config/gh/hosts.yml", fmt::format("{} gh\n", kCanary));
  dir.Write("home/proj/.xdg-config/tool/settings.ini", "tool settings\n");
  SandboxOptions options;
  options.mechanism = GetParam();
  options.paths.home = r / "home";
  options.paths.config_home = r / "home/proj/.xdg-config";
  Sandbox sandbox(options);
  const fs::path ws = r / "home/proj";
  const std::string out =
      RunIn(sandbox, ws, "cat src.txt; cat .xdg-config/gh/hosts.yml .xdg-config/tool/settings.ini",
            SandboxLevel::kReadOnly);
  EXPECT_THAT(out, HasSubstr("source\n"));
  EXPECT_THAT(out, Not(HasSubstr(kCanary)));
  EXPECT_THAT(out, Not(HasSubstr("tool settings")));
  // An approved command reads the folder, less its credentials.
  EXPECT_EQ(RunIn(sandbox, ws,
                  "cat .xdg-config/gh/hosts.yml 2>/dev/null; cat .xdg-config/tool/settings.ini",
                  SandboxLevel::kWritable),
            "tool settings\n");
}

// The user's environment may point the tools' credential and configuration
// stores anywhere (a CI box keeps them on a volume of its own): wherever they
// lie, commands see none of them, while the rest of those folders stays.
TEST_P(SandboxRules, StoresTheEnvironmentNamesAreHiddenWhereverTheyLie) {
  OutsideTmpDir dir;
  const fs::path r = dir.path();
  // Open to everyone like a shared volume, so that nothing but these rules
  // keeps a command out.
  fs::permissions(r, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  struct Store {
    std::string_view variable;
    std::vector<std::string_view> value;  // below r, joined by ':'
    std::vector<std::string_view> files;
  };
  const std::vector<Store> kStores = {
      {"GRADLE_USER_HOME", {"gradle"}, {"gradle/gradle.properties"}},
      {"DOCKER_CONFIG", {"docker"}, {"docker/config.json"}},
      {"AWS_SHARED_CREDENTIALS_FILE", {"aws/credentials"}, {"aws/credentials"}},
      {"AWS_CONFIG_FILE", {"aws/config"}, {"aws/config"}},
      {"AZURE_CONFIG_DIR", {"azure"}, {"azure/msal_token_cache.json"}},
      {"CLOUDSDK_CONFIG", {"gcloud"}, {"gcloud/credentials.db"}},
      {"KUBECONFIG", {"kube/a.yaml", "kube/b.yaml"}, {"kube/a.yaml", "kube/b.yaml"}},
      {"GNUPGHOME", {"gnupg"}, {"gnupg/private-keys-v1.d/key.key"}},
      {"PASSWORD_STORE_DIR", {"pass"}, {"pass/bank.gpg"}},
      {"NPM_CONFIG_USERCONFIG", {"npmrc"}, {"npmrc"}},
      {"PIP_CONFIG_FILE", {"pip.conf"}, {"pip.conf"}},
      {"NETRC", {"netrc"}, {"netrc"}},
      {"GIT_CONFIG_GLOBAL", {"gitconfig"}, {"gitconfig"}},
      {"CARGO_HOME", {"cargo"}, {"cargo/credentials.toml", "cargo/credentials"}},
  };
  ScopedEnv env;
  std::string files;
  for (const Store& store : kStores) {
    std::string value;
    for (std::string_view part : store.value) {
      if (!value.empty()) value += ':';
      value += (r / part).string();
    }
    env.Set(std::string(store.variable), value);
    for (std::string_view file : store.files) {
      dir.Write(file, fmt::format("{} {}\n", kCanary, store.variable));
      files += " " + (r / file).string();
    }
  }
  dir.Write("gradle/caches/note.txt", "gradle cache\n");
  dir.Write("cargo/registry/note.txt", "cargo registry\n");
  ASSERT_THAT(RunPlain("cat" + files), HasSubstr(kCanary));
  SandboxOptions options;
  options.mechanism = GetParam();
  options.paths = SandboxPaths::ForUser();
  Sandbox sandbox(options);
  for (SandboxLevel level : {SandboxLevel::kReadOnly, SandboxLevel::kWritable}) {
    SCOPED_TRACE(LevelName(level));
    if (GetParam() == SandboxMechanism::kLandlock && level == SandboxLevel::kWritable) continue;
    for (const std::string& command :
         {"cat" + files, fmt::format("grep -r {} {}", kCanary, r.string()),
          std::string(
              "cat \"$CARGO_HOME\"/credentials* \"$GRADLE_USER_HOME\"/gradle.properties")}) {
      SCOPED_TRACE(command);
      EXPECT_THAT(RunIn(sandbox, ws_, command, level), Not(HasSubstr(kCanary)));
    }
    // The folders themselves stay for the tools that keep caches there, for
    // approved commands: a read-only command sees of a toolchain only its
    // program and library folders, no user's cache.
    const std::string caches = RunIn(sandbox, ws_,
                                     "cat \"$GRADLE_USER_HOME\"/caches/note.txt "
                                     "\"$CARGO_HOME\"/registry/note.txt",
                                     level);
    if (level == SandboxLevel::kWritable) {
      EXPECT_EQ(caches, "gradle cache\ncargo registry\n");
    } else {
      EXPECT_THAT(caches, Not(HasSubstr("gradle cache")));
      EXPECT_THAT(caches, Not(HasSubstr("cargo registry")));
    }
  }
  // A variable naming a device names no store: /dev/null stays usable.
  env.Set("GIT_CONFIG_GLOBAL", "/dev/null");
  SandboxOptions device_options = options;
  device_options.paths = SandboxPaths::ForUser();
  Sandbox device_sandbox(device_options);
  EXPECT_EQ(RunIn(device_sandbox, ws_, "echo x > /dev/null && cat /dev/null && echo ok",
                  SandboxLevel::kReadOnly),
            "ok\n");
}

// What is hidden may go away between the listing and bwrap's start (another
// program's folder in a toolchain's folder that commands see): the command
// still runs. bwrap is started here through a script that first removes the
// store, as that other program would.
TEST_P(SandboxRules, AHiddenStoreThatGoesAwayBeforeTheStartStopsNoCommand) {
  if (GetParam() == SandboxMechanism::kLandlock) GTEST_SKIP() << "bubblewrap only";
  OutsideTmpDir dir;
  const fs::path r = dir.path();
  // Open to others, or a program run as root hides the folder whole.
  fs::permissions(r, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  dir.Write("bwrap", fmt::format("#!/bin/sh\n"
                                 "for a; do case $a in {}/stores/*) rm -rf \"$a\";; esac; done\n"
                                 "exec bwrap \"$@\"\n",
                                 r.string()));
  // Open to others: a program run as root starts bwrap as the unprivileged
  // user of its read-only commands, who removes the store here.
  fs::permissions(r / "bwrap", fs::perms(0755));
  // A folder (bwrap would mount an empty one over it) and a file.
  for (const auto& [store, file] : {std::pair("stores/docker", "stores/docker/config.json"),
                                    std::pair("stores/netrc", "stores/netrc")}) {
    SCOPED_TRACE(store);
    dir.Write(file, "machine example.com password hunter2\n");
    RunPlain(fmt::format("chmod -R a+rwX '{}/stores'", r.string()));
    SandboxOptions options;
    options.mechanism = GetParam();
    options.bwrap = (r / "bwrap").string();
    options.paths = SandboxPaths::ForUser();
    options.paths.stores = {r / store};
    options.paths.toolchains = {r};
    Sandbox sandbox(options);
    EXPECT_EQ(RunIn(sandbox, ws_, "echo ran", SandboxLevel::kReadOnly), "ran\n");
  }
}

// A program run as root: what its unasked commands read is what an ordinary
// user could read, however the command spells the file's name.
TEST_P(SandboxRules, AsRootReadOnlyCommandsReadNothingAnOrdinaryUserCannot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the program does not run as root here";
  if (!fs::exists("/etc/gshadow")) GTEST_SKIP() << "no /etc/gshadow here";
  OutsideTmpDir dir;
  const fs::path r = dir.path();
  fs::permissions(r, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  dir.Write("open.txt", "open to all\n");
  dir.Write("owner-only.txt", fmt::format("{} owner\n", kCanary));
  dir.Write("group-only.txt", fmt::format("{} group\n", kCanary));
  dir.Write("closed/inside.txt", fmt::format("{} inside\n", kCanary));
  fs::permissions(r / "owner-only.txt", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(r / "group-only.txt",
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::permissions(r / "closed", fs::perms::owner_all);
  // The folder is one that commands see (a toolchain's), so that only the
  // kernel, refusing the unprivileged user, keeps them out.
  SandboxOptions options;
  options.mechanism = GetParam();
  options.paths.home = root_ / "home";
  options.paths.user_dir = root_ / "home/.config/quorel";
  options.paths.toolchains = {r};
  sandbox_ = std::make_unique<Sandbox>(options);
  // Outside the sandbox root reads them all.
  ASSERT_THAT(RunPlain("wc -c /etc/gshadow"), ::testing::ContainsRegex("^[0-9]+ /etc/gshadow"));
  ASSERT_THAT(RunPlain(fmt::format("grep -r {} {}", kCanary, r.string())), HasSubstr(kCanary));
  // The screen lets these run without asking.
  for (std::string_view command : {"wc -c /etc/gshadow", "wc -c /etc/sha?ow"}) {
    EXPECT_FALSE(permissions::CommandNeedsApproval(command)) << command;
  }
  for (const std::string& command :
       {std::string("wc -c /etc/gshadow"), std::string("wc -c /etc/sha?ow"),
        std::string("wc -c /etc/'shad'ow /etc/gshado[w]"),
        fmt::format("cat {0}/owner-only.txt {0}/group-only.txt {0}/closed/inside.txt", r.string()),
        fmt::format("grep -r {} {}", kCanary, r.string())}) {
    SCOPED_TRACE(command);
    int code = 0;
    const std::string out = Run(command, SandboxLevel::kReadOnly, &code);
    EXPECT_NE(code, 0) << out;
    EXPECT_THAT(out, Not(::testing::ContainsRegex("[0-9]+ /etc/g?shadow")));
    EXPECT_THAT(out, Not(HasSubstr(kCanary)));
  }
  // What everyone may read stays readable.
  EXPECT_THAT(Run("cat /etc/passwd", SandboxLevel::kReadOnly), HasSubstr("root:"));
  EXPECT_EQ(Run(fmt::format("cat {}/open.txt", r.string()), SandboxLevel::kReadOnly),
            "open to all\n");
}

INSTANTIATE_TEST_SUITE_P(Mechanisms, SandboxRules,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         sandbox_testing::MechanismTestName);

TEST(SandboxLevelTest, OnlyWhatWasApprovedOrRunsEverythingMayWrite) {
  struct Case {
    std::optional<CommandGrant> grant;
    SandboxLevel want;
  };
  const Case kCases[] = {
      {std::nullopt, SandboxLevel::kReadOnly},
      {CommandGrant{.mode = "auto", .approved = false}, SandboxLevel::kReadOnly},
      {CommandGrant{.mode = "", .approved = false}, SandboxLevel::kReadOnly},
      {CommandGrant{.mode = "plan", .approved = false}, SandboxLevel::kReadOnly},
      {CommandGrant{.mode = "auto", .approved = true}, SandboxLevel::kWritable},
      {CommandGrant{.mode = "manual", .approved = true}, SandboxLevel::kWritable},
      {CommandGrant{.mode = "edit", .approved = false}, SandboxLevel::kWritable},
      {CommandGrant{.mode = "bypass", .approved = false}, SandboxLevel::kWritable},
  };
  for (const Case& c : kCases) {
    base::Context ctx = base::Context::Background();
    if (c.grant) ctx = WithCommandGrant(ctx, *c.grant);
    EXPECT_EQ(SandboxLevelFor(ctx), c.want) << (c.grant ? c.grant->mode : "no grant");
  }
}

TEST(SandboxTest, WithoutAMechanismTheCommandIsLeftAsItIs) {
  SandboxOptions options;
  options.mechanism = SandboxMechanism::kNone;
  Sandbox none(options);
  base::ProcessOptions plain;
  plain.argv = {"/bin/true"};
  base::Result<SandboxedCommand> wrapped = none.Wrap(plain, SandboxLevel::kReadOnly, "/");
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(wrapped->options().argv, plain.argv);
  EXPECT_EQ(wrapped->options().landlock_ruleset, -1);
}

}  // namespace
}  // namespace quorel::tools
