// Starting a child through the one process runner (RunProcess of /bin/true:
// pipes, spawn, poll loop, reaping), next to a bare posix_spawn and waitpid of
// /bin/true in the same run. "ms_per_run" is ours, "posix_spawn_ms" the
// bare start, "added_ms" what the runner adds (goal: at most 1 ms).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <benchmark/benchmark.h>

#include "internal/base/context.h"
#include "internal/base/process.h"

extern char** environ;

namespace quorel::base {
namespace {

using Clock = std::chrono::steady_clock;

double BareSpawnSeconds() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) return 0;
  int status = 0;
  waitpid(pid, &status, 0);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// range(0): 0 = the posix_spawn path; 1 = the runner's own clone path (taken
// when a descriptor is handed down or a Landlock ruleset applies).
void BM_ProcessStart(benchmark::State& state) {
  const bool cloned = state.range(0) == 1;
  ProcessOptions options;
  options.argv = {"/bin/true"};
  int handed = -1;
  if (cloned) {
    handed = open("/dev/null", O_RDONLY | O_CLOEXEC);
    options.inherit_fds = {handed};
  }
  const Context ctx = Context::Background();
  double ours = 0;
  double bare = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Result<ProcessResult> run = RunProcess(ctx, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!run || run->exit_code != 0) {
      state.SkipWithError("run failed");
      break;
    }
    ours += seconds;
    state.SetIterationTime(seconds);
    bare += BareSpawnSeconds();
  }
  if (handed >= 0) close(handed);
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_per_run"] = ours / n * 1e3;
  state.counters["posix_spawn_ms"] = bare / n * 1e3;
  state.counters["added_ms"] = (ours - bare) / n * 1e3;
  state.SetLabel(cloned ? "clone path (descriptor handed down)" : "posix_spawn path");
}
BENCHMARK(BM_ProcessStart)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::base
