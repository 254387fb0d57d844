#include "internal/tools/shell/sandbox.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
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
    SandboxOptions options;
    options.mechanism = GetParam();
    options.paths.home = root_ / "home";
    options.paths.user_dir = root_ / "home/.config/quorel";
    sandbox_ = std::make_unique<Sandbox>(options);
  }

  // Runs `command` with bash at `level` and returns what it printed on both
  // streams and its exit code.
  std::string Run(std::string_view command, SandboxLevel level, int* exit_code = nullptr) {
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
  EXPECT_EQ(Run(fmt::format("cat {}/.config/quorel/hooks.json", home), SandboxLevel::kReadOnly),
            "{}\n");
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
