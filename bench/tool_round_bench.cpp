// The tool round: one step of 8 parallel read calls and one step of 8
// parallel grep calls on a workspace of 10,000 files, each through a whole
// turn of the agent (a scripted model that answers at once). The round's wall
// time, from the first call's "running" to the last call's end as the reader
// of the turn sees them, is set against the slowest of the same 8 calls run
// alone (one call per turn) in the same run. Goal: round / slowest alone ≤ 1.2.
// Baseline of the same run: the same tools called straight through the
// registry, all at once on threads of their own against the slowest alone:
// what the machine itself allows for this work.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/shared_fixture.h"
#include "internal/agent/agent.h"
#include "internal/agent/testing/scripted_provider.h"
#include "internal/base/log.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/registry.h"

namespace quorel::agent {
namespace {

using Clock = std::chrono::steady_clock;
using testing::ScriptedProvider;

constexpr int kFolders = 100;
constexpr int kFilesPerFolder = 100;
constexpr int kCalls = 8;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A source-like file: `lines` lines, with the word needle<k> in a few files.
std::string FileText(int folder, int file, int lines) {
  std::string text;
  text.reserve(static_cast<size_t>(lines) * 48);
  for (int i = 0; i < lines; ++i) {
    text += fmt::format("func f{}_{}_{}(x int) int {{ return x + {} }}\n", folder, file, i, i);
  }
  if (file == folder % kFilesPerFolder) text += fmt::format("// needle{}\n", folder % kCalls);
  return text;
}

struct Workspace {
  base::testing::TempDir dir;
  std::filesystem::path ws = dir / "ws";
  Workspace() {
    for (int d = 0; d < kFolders; ++d) {
      const std::filesystem::path folder = ws / fmt::format("pkg{:03}", d);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < kFilesPerFolder; ++f) {
        // Most files are small; the ones the reads open have 400 lines.
        const int lines = f == 0 ? 400 : 40;
        std::ofstream(folder / fmt::format("file{:03}.go", f)) << FileText(d, f, lines);
      }
    }
  }
};

struct Bench {
  Workspace& space;
  std::unique_ptr<session::SqliteSessionStore> store;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::unique_ptr<Agent> agent;
  int turns = 0;

  explicit Bench(Workspace& w) : space(w) {
    store = std::move(session::NewStore(Bg(), w.dir / "quorel.db")).value();
    provider->SetRecordRequests(false);
    Config cfg;
    cfg.provider = provider;
    cfg.session_store = store.get();
    cfg.workspace = w.ws.string();
    cfg.trace_dir = (w.dir / "traces").string();
    cfg.machine_dir = (w.dir / "machine").string();
    cfg.system_prompt = "You are a benchmark.";
    agent = std::move(Agent::New(cfg)).value();
  }
  ~Bench() {
    agent->Close();
    (void)store->Close();
  }

  // Runs one turn whose first step asks for `calls`; the seconds from the
  // first "running" to the last call's end, or a negative value on failure.
  double Round(const std::vector<provider::ToolCall>& calls) {
    provider->Push(testing::BatchScript(calls));
    provider->Push(testing::TextScript("done"));
    auto out = agent->ChatStream(Bg(), fmt::format("round{}", turns++), "go", "");
    if (!out) return -1;
    std::optional<Clock::time_point> first;
    Clock::time_point last;
    int ended = 0;
    bool done = false;
    while (base::Result<StreamResult> r = (*out)->Recv(Bg())) {
      if (r->tool_run) {
        if (r->tool_run->status == kToolRunning) {
          if (!first) first = Clock::now();
        } else {
          last = Clock::now();
          ++ended;
        }
      }
      done = done || r->done;
    }
    if (!done || !first || ended != static_cast<int>(calls.size())) return -1;
    return std::chrono::duration<double>(last - *first).count();
  }
};

std::vector<provider::ToolCall> ReadCalls() {
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(
        testing::Call(fmt::format("read{}", i), "read",
                      nlohmann::json{{"path", fmt::format("pkg{:03}/file000.go", i * 11)}}.dump()));
  }
  return calls;
}

std::vector<provider::ToolCall> GrepCalls() {
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(testing::Call(fmt::format("grep{}", i), "grep",
                                  nlohmann::json{{"pattern", fmt::format("needle{}$", i)}}.dump()));
  }
  return calls;
}

// Baseline: the same tools run straight through the registry, without the
// agent: the slowest alone, and all of them on threads of their own at once.
struct Raw {
  double slowest_alone = 0;
  double parallel = 0;
};

Raw RawRun(const Bench& b, const std::vector<provider::ToolCall>& calls) {
  const base::Context ctx = tools::WithWorkspace(Bg(), b.space.ws.string());
  const tools::Registry& registry = b.agent->Tools();
  auto run = [&](const provider::ToolCall& call) {
    benchmark::DoNotOptimize(registry.Execute(ctx, call.function.name, call.function.arguments));
  };
  Raw raw;
  for (const provider::ToolCall& call : calls) {
    const auto start = Clock::now();
    run(call);
    raw.slowest_alone =
        std::max(raw.slowest_alone, std::chrono::duration<double>(Clock::now() - start).count());
  }
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (const provider::ToolCall& call : calls)
    threads.emplace_back([&, &call = call] { run(call); });
  for (std::thread& t : threads) t.join();
  raw.parallel = std::chrono::duration<double>(Clock::now() - start).count();
  return raw;
}

void RunRoundBench(benchmark::State& state, const std::vector<provider::ToolCall>& calls) {
  base::SetLogSink([](std::string_view) {});
  Workspace& space = quorel::bench::SharedFixture<Workspace>();  // built once for both benchmarks
  Bench b(space);
  double rounds = 0;
  double slowest_alone = 0;
  double raw_alone = 0;
  double raw_parallel = 0;
  for (auto _ : state) {
    const double round = b.Round(calls);
    if (round < 0) {
      state.SkipWithError("round failed");
      return;
    }
    state.SetIterationTime(round);
    rounds += round;
    double slowest = 0;
    for (const provider::ToolCall& call : calls) {
      const double alone = b.Round({call});
      if (alone < 0) {
        state.SkipWithError("single call failed");
        return;
      }
      slowest = std::max(slowest, alone);
    }
    slowest_alone += slowest;
    const Raw raw = RawRun(b, calls);
    raw_alone += raw.slowest_alone;
    raw_parallel += raw.parallel;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["round_ms"] = rounds * 1e3 / n;
  state.counters["slowest_alone_ms"] = slowest_alone * 1e3 / n;
  state.counters["round_over_slowest"] = rounds / slowest_alone;
  state.counters["raw_slowest_alone_ms"] = raw_alone * 1e3 / n;
  state.counters["raw_parallel_over_slowest"] = raw_parallel / raw_alone;
}

void BM_ToolRoundEightReads(benchmark::State& state) { RunRoundBench(state, ReadCalls()); }
BENCHMARK(BM_ToolRoundEightReads)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);

void BM_ToolRoundEightGreps(benchmark::State& state) { RunRoundBench(state, GrepCalls()); }
BENCHMARK(BM_ToolRoundEightGreps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace quorel::agent
