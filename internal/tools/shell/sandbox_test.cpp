#include "internal/tools/shell/sandbox.h"

#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/landlock.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/shell_tools.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSecret = "sk-test-0123456789abcdefghijklmnop";

// A workspace with the files the rules name, a home with credential folders
// and a per-user folder, all in a temporary folder; commands run through the
// shell tools' runner under a sandbox of the chosen mechanism.
class SandboxRules : public ::testing::TestWithParam<SandboxMechanism> {
 protected:
  void SetUp() override {
    if (GetParam() == SandboxMechanism::kBubblewrap) {
      if (base::Result<> works = Sandbox::BubblewrapWorks(); !works) {
        GTEST_SKIP() << "bubblewrap cannot start here (are user namespaces available?): "
                     << works.error().What();
      }
    } else if (base::LandlockAbi() == 0) {
      GTEST_SKIP() << "this kernel offers no Landlock";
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
  if (GetParam() == SandboxMechanism::kLandlock) {
    GTEST_SKIP() << "Landlock cannot refuse connecting to a socket file; bubblewrap does";
  }
  // One in a folder of the host's sockets outside the workspace (like
  // /tmp/.X11-unix or /tmp/tmux-0), one the command can still see in the
  // workspace: the first is gone, the second refused by the filter.
  const fs::path outside = fs::path("/tmp") / fmt::format("quorel-sock-{}", ::getpid());
  fs::create_directories(outside);
  {
    HostSocket hidden(outside / "tmux.sock");
    HostSocket visible(ws_ / "agent.sock");
    const std::string connect = R"(python3 -c 'import socket,sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.connect(sys.argv[1])
s.sendall(b"send-keys")
print("CONNECTED")' )";
    for (const fs::path& target : {outside / "tmux.sock", ws_ / "agent.sock"}) {
      SCOPED_TRACE(target.string());
      std::string out = Run(connect + target.string(), SandboxLevel::kReadOnly);
      EXPECT_THAT(out, Not(HasSubstr("CONNECTED")));
      // The command may not just try other ways to the same socket.
      EXPECT_THAT(Run("ls " + outside.string() + " /run /tmp", SandboxLevel::kReadOnly),
                  Not(HasSubstr("tmux.sock")));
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
  base::Result<SandboxedCommand> wrapped =
      sandbox_->Wrap(plain, SandboxLevel::kWritable, ws_);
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

INSTANTIATE_TEST_SUITE_P(Mechanisms, SandboxRules,
                         ::testing::Values(SandboxMechanism::kBubblewrap,
                                           SandboxMechanism::kLandlock),
                         [](const ::testing::TestParamInfo<SandboxMechanism>& info) {
                           return std::string(MechanismName(info.param));
                         });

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
