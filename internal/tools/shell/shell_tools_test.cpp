/*
 * Runs BashTool end to end, with real shells in a temporary workspace, and compares the text the
 * model would get. The cases cover formatting, exit codes and signals, the environment, the output
 * cap, and how runs end on timeout, on cancellation or with background processes left over.
 * Elapsed-time bounds far below the commands' 30-second sleeps show that a run was cut off rather
 * than waited for. PowerShell is covered only where no script starts, so these tests don't need it
 * installed.
 */
#include "internal/tools/shell/shell_tools.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/testing/test_workspace.h"

namespace quorel::tools {
namespace {

using testing::Args;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::TestWorkspace;

// Short waits so that the tests that need them stay quick.
ShellSettings Quick() {
  ShellSettings settings;
  settings.wait_delay = std::chrono::milliseconds(300);
  settings.kill_grace = std::chrono::milliseconds(300);
  return settings;
}

// The inputs pin the trimming at both ends, the blank line between two blocks, and that whitespace
// alone gives an empty text.
TEST(FormatShellOutputTest, Table) {
  struct Case {
    std::string_view out;
    std::string_view err;
    std::string_view want;
  };
  const Case kCases[] = {
      {"hi\n", "", "Output:\n```\nhi\n```"},
      {"", "  oops \n", "Stderr:\n```\noops\n```"},
      {"a", "b", "Output:\n```\na\n```\n\nStderr:\n```\nb\n```"},
      {" \n", "\t", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(FormatShellOutput(c.out, c.err), c.want);
}

// `pwd` proves the working folder and the relative `cat` proves that the workspace's files can be
// read from it.
TEST(BashToolTest, RunsInTheWorkspaceRoot) {
  TestWorkspace ws;
  ws.Write("marker.txt", "here");
  auto out = BashTool(ws.ctx(), Args({{"command", "pwd; cat marker.txt"}}));
  ASSERT_TRUE(out) << out.error().What();
  EXPECT_EQ(*out, "Output:\n```\n" + ws.root() + "\nhere\n```");
}

TEST(BashToolTest, FailureReportsTheExitCode) {
  TestWorkspace ws;
  struct Case {
    std::string command;
    std::string want;
  };
  // `true` gives an empty text: success without output adds no note. `kill -TERM $$` hits the
  // shell itself, so the result names the signal, also where the sandbox reports it as exit code
  // 143.
  const Case kCases[] = {
      {"echo out; echo err >&2; exit 3",
       "Output:\n```\nout\n```\n\nStderr:\n```\nerr\n```\n\nExit code: 3"},
      {"exit 1", "Exit code: 1"},
      {"true", ""},
      {"echo only-err >&2", "Stderr:\n```\nonly-err\n```"},
      {"kill -TERM $$", "Terminated by signal 15"},
  };
  for (const Case& c : kCases) {
    auto out = BashTool(ws.ctx(), Args({{"command", c.command}}));
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(*out, c.want) << c.command;
  }
}

TEST(BashToolTest, UsesBashWhenInstalled) {
  TestWorkspace ws;
  // Bash sets BASH_VERSION itself, so the expansion prints "bash" there and nothing in a shell
  // that leaves it unset. Where /bin/sh is used, only the success of the call is checked.
  auto out = BashTool(ws.ctx(), Args({{"command", "echo ${BASH_VERSION:+bash}"}}));
  ASSERT_TRUE(out);
  if (ShellProgram() == "/bin/bash") {
    EXPECT_EQ(*out, "Output:\n```\nbash\n```");
  }
}

TEST(BashToolTest, TheSystemsCredentialsStayOut) {
  TestWorkspace ws;
  ::setenv("DEEPSEEK_API_KEY", "sk-secret-1", 1);
  ::setenv("QUOREL_DIAG_TOKEN", "tok-2", 1);
  ::setenv("QUOREL_SHELL_TEST_VISIBLE", "seen", 1);
  // Listing them lets other variables in, never the system's own keys.
  ::setenv("QUOREL_COMMAND_ENV", "QUOREL_SHELL_TEST_VISIBLE,DEEPSEEK_API_KEY QUOREL_DIAG_TOKEN", 1);
  // The variables are removed right after the call and before the first ASSERT, which returns from
  // the test on failure and would leave them set for later tests in this process.
  auto out = BashTool(ws.ctx(), Args({{"command", "env"}}));
  ::unsetenv("DEEPSEEK_API_KEY");
  ::unsetenv("QUOREL_DIAG_TOKEN");
  ::unsetenv("QUOREL_SHELL_TEST_VISIBLE");
  ::unsetenv("QUOREL_COMMAND_ENV");
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, HasSubstr("QUOREL_SHELL_TEST_VISIBLE=seen"));
  EXPECT_THAT(*out, ::testing::Not(HasSubstr("sk-secret-1")));
  EXPECT_THAT(*out, ::testing::Not(HasSubstr("tok-2")));
}

TEST(BashToolTest, OutputIsCappedPerStream) {
  TestWorkspace ws;
  // The command's status is that of the final `echo`, so no exit note follows. That line also
  // shows that a full standard output takes nothing from standard error, which has its own cap.
  auto out = BashTool(ws.ctx(), Args({{"command", "yes | head -c 100M; echo tail >&2"}}));
  ASSERT_TRUE(out) << out.error().What();
  std::string_view text = *out;
  EXPECT_THAT(*out, StartsWith("Output:\n```\ny\ny\n"));
  // The 100 bytes of leeway cover the labels, the fences and the short Stderr block, 38 bytes
  // together, and the trimmed last newline.
  EXPECT_LT(text.size(), 5u * 1024 * 1024 + 100);
  EXPECT_GT(text.size(), 5u * 1024 * 1024 - 100);
  EXPECT_THAT(*out, ::testing::EndsWith("Stderr:\n```\ntail\n```"));
}

TEST(BashToolTest, TimeLimits) {
  TestWorkspace ws;
  // The first read-only command of a program run as root looks through the
  // system's folders for files others may not read (a second or two), which
  // the later ones find done: the limits below are about running commands.
  ASSERT_TRUE(BashTool(ws.ctx(), Args({{"command", "true"}}), Quick()));
  struct Case {
    nlohmann::json timeout;
    std::string want;
  };
  const Case kCases[] = {
      // Long enough for the sandbox to start and print on a loaded machine.
      {2000, "Command timed out after 2s\nbefore\n"},
      {0.5, "Command timed out after 0s\n"},  // cut to 0 ms: over at once
  };
  for (const Case& c : kCases) {
    // Each case is timed by itself; 10 seconds leaves room for a slow machine yet stays well under
    // the `sleep 30`. The "out" line is missing from the wanted texts because a timed-out run
    // reports standard error only.
    auto start = std::chrono::steady_clock::now();
    auto out =
        BashTool(ws.ctx(),
                 Args({{"command", "echo out; echo before >&2; sleep 30"}, {"timeout", c.timeout}}),
                 Quick());
    ASSERT_TRUE(out) << out.error().What();
    EXPECT_EQ(*out, c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

TEST(BashToolTest, CancelledCallEndsTheRun) {
  TestWorkspace ws;
  auto [ctx, cancel] = base::WithCancel(ws.ctx());
  // Cancels from another thread, since BashTool blocks this one until the run ends.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel();
  });
  auto out = BashTool(ctx, Args({{"command", "sleep 30"}}), Quick());
  // Joined before any ASSERT: returning early with a joinable thread would terminate the whole
  // test program.
  canceller.join();
  ASSERT_TRUE(out);
  // Cancellation shares the timeout's message, so the text names the default limit of 30s although
  // the call ended after about 200 ms.
  EXPECT_EQ(*out, "Command timed out after 30s\n");
}

// Whether the process runs (a zombie waiting for its reaper does not).
// Whether a process "sleep <mark>" that is not a zombie is left.
bool SleepRunning(const std::string& mark) {
  // /proc/<pid>/cmdline ends each argument with a NUL byte, so the full comparison matches exactly
  // this sleep and not a shell whose text merely contains the mark.
  const std::string wanted = std::string("sleep") + '\0' + mark + '\0';
  // Entries that are no process, or whose process has just ended, give an empty text and are
  // passed over.
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text != wanted) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The process name stands in parentheses and may itself hold a ')', so the last one is taken;
    // the state letter is two characters on. In "123 (sleep) S" the ')' is at index 10 and the S
    // at 12.
    size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') {
      return true;
    }
  }
  return false;
}

TEST(BashToolTest, TimeoutEndsGrandchildrenToo) {
  TestWorkspace ws;
  // The command runs in a PID namespace of its own, so the grandchild is
  // found by its unique argument rather than by the number it sees.
  const std::string mark = fmt::format("{}.{}", 60 + ::getpid() % 1000, ::time(nullptr) % 1000);
  // `wait` keeps the shell alive until the limit strikes. The mark is also the sleep's length, at
  // least 60 seconds, so the sleep can't end by itself while the test looks for it: process 1234
  // gives 60 + 234 = 294.
  auto out = BashTool(ws.ctx(), Args({{"command", "sleep " + mark + " & wait"}, {"timeout", 500}}),
                      Quick());
  ASSERT_TRUE(out);
  EXPECT_THAT(*out, StartsWith("Command timed out after 500ms"));
  // Polls for up to about a second (50 times 20 ms), as a killed process may take a moment to
  // disappear.
  for (int i = 0; i < 50 && SleepRunning(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(SleepRunning(mark));
}

TEST(BashToolTest, BackgroundHolderOfTheOutputIsCutOffAfterTheWaitDelay) {
  TestWorkspace ws;
  auto start = std::chrono::steady_clock::now();
  auto out =
      BashTool(ws.ctx(), Args({{"command", "echo started; (sleep 30; echo late) &"}}), Quick());
  ASSERT_TRUE(out) << out.error().What();
  // The shell exits at once with status 0, so this is a normal result, not a timeout. The subshell
  // still holds the output open, and after the 300 ms wait delay it is cut off before "late" is
  // printed.
  EXPECT_EQ(*out, "Output:\n```\nstarted\n```");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(BashToolTest, BadArguments) {
  TestWorkspace ws;
  // A number where a string belongs fails while decoding, before anything starts, so the error
  // lacks the "command failed to start" prefix.
  auto out = BashTool(ws.ctx(), Args({{"command", 5}}));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().What(), StartsWith("invalid args: field \"command\""));
}

TEST(BashToolTest, MissingWorkspaceFolderFailsToStart) {
  // Built from a bare background context, as the workspace folder must not exist; the run then
  // fails at the start and RunForModel adds the prefix.
  base::Context ctx = WithWorkspace(base::Context::Background(), "/nonexistent/quorel-ws");
  auto out = BashTool(ctx, Args({{"command", "true"}}));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().What(), StartsWith("command failed to start: "));
}

TEST(PowerShellScriptToolTest, ScriptIsRequired) {
  TestWorkspace ws;
  // Gives the same error with or without PowerShell, because the script is checked before the
  // program is looked up.
  auto out = PowerShellScriptTool(ws.ctx(), Args({{"script", "  \n"}}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().What(), "powershell requires script");
}

TEST(PowerShellScriptToolTest, WithoutPowerShellNothingStarts) {
  if (!FindPowerShell().empty()) GTEST_SKIP() << "PowerShell is installed";
  TestWorkspace ws;
  auto out = PowerShellScriptTool(ws.ctx(), Args({{"script", "Write-Output 1"}}));
  ASSERT_FALSE(out);
  EXPECT_THAT(out.error().What(), StartsWith("command failed to start: PowerShell not found"));
  // The lookup gives an empty path here, for which the guide falls back to the 5.1 text.
  EXPECT_THAT(PowerShellEditionGuide(FindPowerShell()), StartsWith("powershell 5.1:"));
}

}  // namespace
}  // namespace quorel::tools
