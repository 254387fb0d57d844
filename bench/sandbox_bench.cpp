// Start-up cost of the sandbox per model command: `true` run through the
// shell tools' runner under bubblewrap (read-only and writable) and under
// Landlock (read-only and writable), next to the same command through the
// same runner without a sandbox (the baseline of the same run), run plainly
// by the process runner, and run by bare bubblewrap (the whole file system
// bound read-only, nothing hidden: what bubblewrap itself costs). The added
// time per command is the difference of the means against the unsandboxed
// runner (goal: <= 5 ms); against bare bubblewrap, what the rules cost. A
// program run as root runs read-only commands as an unprivileged user, whom
// the kernel refuses what it may not read: no folder is walked or watched for
// it, and the read-only figure stays within twice bare bubblewrap's.
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/landlock.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/sandbox.h"
#include "internal/tools/shell/shell_tools.h"

namespace quorel::tools {
namespace {

namespace fs = std::filesystem;

// A workspace with a state folder and a git folder, as the rules look at them.
struct Workspace {
  Workspace() {
    dir.Write(".quorel/hooks.json", "{}");
    dir.Write(".quorel/config.json", "{}");
    dir.Write(".quorel/plan.md", "plan");
    dir.Write(".git/config", "[core]\n");
    dir.Write("src/main.c", "int main(void) { return 0; }\n");
  }
  base::testing::TempDir dir;
};

Workspace& Ws() {
  static Workspace ws;
  return ws;
}

void BM_PlainProcessBaseline(benchmark::State& state) {
  base::ProcessOptions options;
  options.argv = {"/bin/true"};
  options.dir = Ws().dir.path();
  for (auto _ : state) {
    base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), options);
    if (!run || run->exit_code != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_PlainProcessBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// bubblewrap with its namespaces and the whole file system read-only, started
// by the process runner: the floor under every bubblewrap figure below.
void BM_BareBubblewrapBaseline(benchmark::State& state) {
  if (!Sandbox::BubblewrapWorks()) {
    state.SkipWithError("bubblewrap cannot start here");
    return;
  }
  base::ProcessOptions options;
  options.argv = {"bwrap",
                  "--unshare-user-try",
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
                  "--",
                  "/bin/true"};
  options.dir = Ws().dir.path();
  for (auto _ : state) {
    base::Result<base::ProcessResult> run = base::RunProcess(base::Context::Background(), options);
    if (!run || run->exit_code != 0) state.SkipWithError("bwrap true failed");
  }
}
BENCHMARK(BM_BareBubblewrapBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

// `script_init`: bubblewrap's first process is the shell script that stands
// in where the init program cannot be opened.
void RunSandboxed(benchmark::State& state, SandboxMechanism mechanism, SandboxLevel level,
                  bool script_init = false) {
  state.SetLabel(fmt::format("{} {}{}", MechanismName(mechanism),
                             level == SandboxLevel::kReadOnly ? "read-only" : "writable",
                             script_init ? ", script as first process" : ""));
  if (mechanism == SandboxMechanism::kBubblewrap && !Sandbox::BubblewrapWorks()) {
    state.SkipWithError("bubblewrap cannot start here");
    return;
  }
  if (mechanism == SandboxMechanism::kLandlock && base::LandlockAbi() == 0) {
    state.SkipWithError("no Landlock");
    return;
  }
  SandboxOptions options;
  options.mechanism = mechanism;
  if (script_init) options.init = "/nonexistent/quorel-sandbox-init";
  Sandbox sandbox(options);
  base::Context ctx = WithWorkspace(base::Context::Background(), Ws().dir.path().string());
  ctx = WithSandbox(ctx, &sandbox);
  ctx = WithCommandGrant(
      ctx, CommandGrant{.mode = "auto", .approved = level == SandboxLevel::kWritable});
  ShellCommand command;
  command.argv = {"/bin/true"};
  command.dir = Ws().dir.path();
  // Once before the clock runs: the first command opens what later ones share
  // (the seccomp programs, the kernel's writable files of /proc).
  (void)RunModelCommand(ctx, command);
  for (auto _ : state) {
    base::Result<base::ProcessResult> run = RunModelCommand(ctx, command);
    if (!run || run->exit_code != 0) state.SkipWithError("sandboxed true failed");
  }
}

// The baseline: the same runner, environment and checks, no sandbox.
void BM_UnsandboxedModelCommand(benchmark::State& state) {
  RunSandboxed(state, SandboxMechanism::kNone, SandboxLevel::kReadOnly);
}
BENCHMARK(BM_UnsandboxedModelCommand)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BubblewrapReadOnly(benchmark::State& state) {
  RunSandboxed(state, SandboxMechanism::kBubblewrap, SandboxLevel::kReadOnly);
}
BENCHMARK(BM_BubblewrapReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BubblewrapWritable(benchmark::State& state) {
  RunSandboxed(state, SandboxMechanism::kBubblewrap, SandboxLevel::kWritable);
}
BENCHMARK(BM_BubblewrapWritable)->Unit(benchmark::kMillisecond)->UseRealTime();

// The fallback's cost, next to the init program's in the same run.
void BM_BubblewrapReadOnlyScriptInit(benchmark::State& state) {
  RunSandboxed(state, SandboxMechanism::kBubblewrap, SandboxLevel::kReadOnly, true);
}
BENCHMARK(BM_BubblewrapReadOnlyScriptInit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BubblewrapWritableScriptInit(benchmark::State& state) {
  RunSandboxed(state, SandboxMechanism::kBubblewrap, SandboxLevel::kWritable, true);
}
BENCHMARK(BM_BubblewrapWritableScriptInit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LandlockReadOnly(benchmark::State& state) {
  RunSandboxed(state, SandboxMechanism::kLandlock, SandboxLevel::kReadOnly);
}
BENCHMARK(BM_LandlockReadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LandlockWritable(benchmark::State& state) {
  RunSandboxed(state, SandboxMechanism::kLandlock, SandboxLevel::kWritable);
}
BENCHMARK(BM_LandlockWritable)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorel::tools
