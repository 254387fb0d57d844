// The agent's turn: the cost of one step outside the model call on a long
// session with 60 tools, the time from ChatStream to the first result on a
// 2,000-message session in SQLite, and a 50-step tool turn through the real
// Anthropic-wire client against a loopback model service that answers at
// once (time per step and peak RSS, each in a process of its own; with and
// without the provider's request pacing), plus the growth of memory,
// descriptors and threads over 100 such turns. Each figure has a baseline of
// the same run: encoding the same request (what every client does per call),
// loading the same session from the store, and the same 50 HTTP exchanges
// made with plain libcurl.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/chat_text.h"
#include "bench/raw_curl.h"
#include "internal/agent/agent.h"
#include "internal/agent/testing/scripted_provider.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/persist/queue.h"
#include "internal/provider/anthropic_compat.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/testing/jump_clock.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/tools/registry.h"

namespace quorel::agent {
namespace {

using Clock = std::chrono::steady_clock;
using base::testing::TempDir;
using testing::Script;
using testing::ScriptedProvider;

const base::Context& Bg() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// A session of `n` messages: user, assistant with a read call, tool result.
session::Session LongSession(std::string id, int n) {
  session::Session s{.id = std::move(id), .name = "bench", .model = "m1", .mode = "auto"};
  s.messages = bench::ChatHistory(n);
  // End on an answered turn.
  s.messages.push_back({.role = "assistant", .content = "ok"});
  return s;
}

struct Bench {
  TempDir dir;
  std::unique_ptr<session::SqliteSessionStore> store;
  std::shared_ptr<ScriptedProvider> provider = std::make_shared<ScriptedProvider>();
  std::unique_ptr<Agent> agent;

  explicit Bench(std::shared_ptr<provider::Provider> p = nullptr) {
    std::filesystem::create_directories(dir / "ws");
    store = std::move(session::NewStore(Bg(), dir / "quorel.db")).value();
    Config cfg;
    cfg.provider = p != nullptr ? std::move(p) : provider;
    cfg.session_store = store.get();
    cfg.workspace = (dir / "ws").string();
    cfg.trace_dir = (dir / "traces").string();
    cfg.system_prompt = "You are a benchmark.";
    agent = std::move(Agent::New(cfg)).value();
  }
  ~Bench() {
    agent->Close();
    (void)store->Close();
  }
};

// Reads a stream to its end; true when it ended with done.
bool DrainDone(ResultChan& out, bool* first = nullptr, Clock::time_point* first_at = nullptr) {
  bool done = false;
  while (base::Result<StreamResult> r = out.Recv(Bg())) {
    if (first_at != nullptr && !*first) {
      *first_at = Clock::now();
      *first = true;
    }
    done = done || r->done;
  }
  return done;
}

void QuietLogs() {
  base::SetLogSink([](std::string_view) {});
}

// ---- Per-step overhead on a 1,000-message session with 60 tools ----

void BM_AgentStepOverhead(benchmark::State& state) {
  QuietLogs();
  constexpr int kSteps = 50;
  Bench b;
  // 60 tools: the built-in ones and cheap ones of our own up to 60.
  tools::Registry& registry = b.agent->Tools();
  for (int i = 0; registry.Size() < 60; ++i) {
    registry.Register(
        {.name = fmt::format("noop_{:02}", i),
         .description = "Does nothing quickly.",
         .input_schema = R"({"type":"object","properties":{}})",
         // Each call answers with its own arguments: no two results alike for the loop detector.
         .handler = [](const base::Context&,
                       std::string_view args) { return tools::ToolOutput(std::string(args)); },
         .risk = "low"});
  }
  b.provider->SetRecordRequests(false);
  int step = 0;
  b.provider->SetGenerator([&step](const provider::ChatRequest&) {
    const int k = step++;
    if (k % (kSteps + 1) == kSteps) return testing::TextScript("done");
    return testing::ToolScript(fmt::format("c{}", k), fmt::format("noop_{:02}", k % 30),
                               fmt::format(R"({{"step":{}}})", k));
  });
  const session::Session base_session = LongSession("steps", 1000);
  double ours = 0;
  double baseline = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!b.store->SaveSession(Bg(), base_session)) state.SkipWithError("seed failed");
    state.ResumeTiming();
    const auto start = Clock::now();
    auto out = b.agent->ChatStream(Bg(), "steps", "go on", "");
    if (!out || !DrainDone(**out)) {
      state.SkipWithError("turn failed");
      return;
    }
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    state.PauseTiming();
    (void)b.agent->Persist()->Barrier(Bg());
    // Baseline: encoding one request of the same history per step.
    provider::ChatRequest request{.model = "m1",
                                  .messages = base_session.messages,
                                  .system = "You are a benchmark.",
                                  .tools = registry.Defs()};
    const auto raw_start = Clock::now();
    for (int i = 0; i <= kSteps; ++i) benchmark::DoNotOptimize(provider::ToJson(request));
    baseline += std::chrono::duration<double>(Clock::now() - raw_start).count();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations()) * (kSteps + 1);
  state.counters["ms_per_step"] = ours * 1e3 / n;
  state.counters["baseline_encode_ms_per_step"] = baseline * 1e3 / n;
  state.counters["ours_over_baseline"] = ours / baseline;
}
BENCHMARK(BM_AgentStepOverhead)->Unit(benchmark::kMillisecond)->Iterations(5);

// ---- ChatStream to the first result on a 2,000-message session ----

void BM_ChatStreamFirstResult(benchmark::State& state) {
  QuietLogs();
  Bench b;
  b.provider->SetRecordRequests(false);
  const session::Session seed = LongSession("big", 2000);
  if (!b.store->SaveSession(Bg(), seed)) {
    state.SkipWithError("seed failed");
    return;
  }
  double ours = 0;
  double load = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto out = b.agent->ChatStream(Bg(), "big", "hello", "");
    if (!out) {
      state.SkipWithError("turn failed");
      return;
    }
    bool first = false;
    Clock::time_point first_at;
    DrainDone(**out, &first, &first_at);
    const double seconds = std::chrono::duration<double>(first_at - start).count();
    ours += seconds;
    state.SetIterationTime(seconds);
    state.PauseTiming();
    (void)b.agent->Persist()->Barrier(Bg());
    // Keep the session at 2,000 messages.
    (void)b.store->SaveSession(Bg(), seed);
    const auto load_start = Clock::now();
    benchmark::DoNotOptimize(b.store->GetSession(Bg(), "big"));
    load += std::chrono::duration<double>(Clock::now() - load_start).count();
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_to_first_result"] = ours * 1e3 / n;
  state.counters["baseline_load_ms"] = load * 1e3 / n;
  state.counters["ours_over_load"] = ours / load;
}
BENCHMARK(BM_ChatStreamFirstResult)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// ---- 50 tool steps through the real client against a loopback service ----

int64_t PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

std::string Sse(std::string_view json) { return fmt::format("data: {}\n\n", json); }

// A tool_use reply for step `k` (read on even steps, list_directory on odd:
// the same tool alone in more than six steps in a row would stop the turn;
// each call carries its step number, so the loop detector sees no two calls
// alike), or the final text once 50 tool results are in the request.
std::string Reply(const std::string& body) {
  size_t results = 0;
  for (size_t at = body.find("\"tool_use_id\""); at != std::string::npos;
       at = body.find("\"tool_use_id\"", at + 1)) {
    ++results;
  }
  std::string out = Sse(
      R"({"type":"message_start","message":{"model":"bench-model","content":[],"usage":{"input_tokens":100,"output_tokens":1}}})");
  if (results >= 50) {
    out += Sse(
        R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    out += Sse(
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}})");
  } else {
    const bool read = results % 2 == 0;
    out += Sse(fmt::format(
        R"({{"type":"content_block_start","index":0,"content_block":{{"type":"tool_use","id":"tu{}","name":"{}","input":{{}}}}}})",
        results, read ? "read" : "list_directory"));
    out += Sse(fmt::format(
        R"({{"type":"content_block_delta","index":0,"delta":{{"type":"input_json_delta","partial_json":{}}}}})",
        nlohmann::json(
            fmt::format(R"({{"path":"{}","step":{}}})", read ? "small.txt" : ".", results))
            .dump()));
  }
  out += Sse(R"({"type":"content_block_stop","index":0})");
  out += Sse(
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})");
  out += Sse(R"({"type":"message_stop"})");
  return out;
}

constexpr int kSteps = 50;

struct NullSink final : bench::ChunkSink {
  void Feed(std::string_view) override {}
};

// How a 50-step turn is run: the provider's own request pacing (5 requests
// a second, burst 10) waits on the real clock or on one that jumps.
enum class Pacing { kExcluded, kReal };

// One process's memory and what it holds open, from /proc/self.
struct ProcessUse {
  double rss_mb = 0;
  double anon_mb = 0;  // private memory (RssAnon): what the program itself allocated
  int fds = 0;
  int threads = 0;
};

ProcessUse Use() {
  ProcessUse use;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) use.rss_mb = std::stod(line.substr(6)) / 1024.0;
    if (line.rfind("RssAnon:", 0) == 0) use.anon_mb = std::stod(line.substr(8)) / 1024.0;
    if (line.rfind("Threads:", 0) == 0) use.threads = std::stoi(line.substr(8));
  }
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++use.fds;
  }
  return use;
}

// The loopback model service, the real Anthropic-wire client and an agent
// with a small workspace file to read.
struct FiftyStepWorld {
  base::testing::TestHttpServer server{
      [](const base::testing::HttpRequest& req, base::testing::ResponseWriter& w) {
        w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
        (void)w.Write(Reply(req.body));
      }};
  provider::CurlTransport transport;
  provider::testing::JumpClock jump_clock;
  std::unique_ptr<Bench> bench;

  explicit FiftyStepWorld(Pacing pacing) {
    // The model service shares this process: what it would keep of each
    // request (the whole conversation) must not count as the agent's memory.
    server.KeepRequests(false);
    base::Clock& clock =
        pacing == Pacing::kReal ? static_cast<base::Clock&>(base::SystemClock::Get()) : jump_clock;
    std::shared_ptr<provider::Provider> client =
        provider::NewAnthropicCompat("bench-key", server.Url("/v1"), "bench-model",
                                     {provider::WithAnthropicTransport(transport, clock)});
    bench = std::make_unique<Bench>(client);
    (void)base::WriteFileAtomic(bench->dir / "ws" / "small.txt", "a small file\nof two lines\n");
  }

  // One turn of 50 tool steps in a new session; its time in seconds, or a
  // negative number when it failed.
  double Turn(int n) {
    const auto start = Clock::now();
    auto out = bench->agent->ChatStream(Bg(), fmt::format("fifty{}", n),
                                        "read the file fifty times", "");
    if (!out || !DrainDone(**out)) return -1;
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
};

// The figures below each run in a process of their own (this program again,
// with QUOREL_BENCH_CHILD naming the figure), so memory figures start fresh
// and no other benchmark's allocations count.
constexpr const char* kChildVar = "QUOREL_BENCH_CHILD";

// In the child: 50-step turns, time per step, the same exchanges with plain
// libcurl, peak RSS of this process alone.
void ChildFiftySteps(benchmark::State& state, Pacing pacing) {
  QuietLogs();
  const ProcessUse before = Use();
  FiftyStepWorld world(pacing);
  double ours = 0;
  double raw = 0;
  int turn = 0;
  for (auto _ : state) {
    const double seconds = world.Turn(turn++);
    if (seconds < 0) {
      state.SkipWithError("turn failed");
      return;
    }
    ours += seconds;
    state.SetIterationTime(seconds);
    NullSink sink;
    const auto raw_start = Clock::now();
    for (int i = 0; i <= kSteps; ++i) bench::RawCurlPost(world.server.Url("/v1/messages"), sink);
    raw += std::chrono::duration<double>(Clock::now() - raw_start).count();
  }
  const double n = static_cast<double>(state.iterations()) * (kSteps + 1);
  state.counters["ms_per_step"] = ours * 1e3 / n;
  state.counters["raw_curl_ms_per_exchange"] = raw * 1e3 / n;
  state.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024.0;
  state.counters["rss_before_MB"] = before.rss_mb;
}

// In the child: 100 turns of 50 steps in one agent; what memory, open
// descriptors and threads grew by from the end of the 5th turn (caches
// warm) to the end of the 100th.
void ChildRepeatedTurns(benchmark::State& state) {
  QuietLogs();
  constexpr int kWarm = 5;
  constexpr int kTurns = 100;
  FiftyStepWorld world(Pacing::kExcluded);
  ProcessUse warm;
  double seconds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      const double t = world.Turn(turn);
      if (t < 0) {
        state.SkipWithError("turn failed");
        return;
      }
      seconds += t;
      if (turn + 1 == kWarm) {
        (void)world.bench->agent->Persist()->Barrier(Bg());
        warm = Use();
      }
    }
    state.SetIterationTime(seconds);
  }
  (void)world.bench->agent->Persist()->Barrier(Bg());
  const ProcessUse end = Use();
  state.counters["turns"] = kTurns;
  state.counters["ms_per_step"] = seconds * 1e3 / (kTurns * (kSteps + 1));
  state.counters["rss_growth_MB"] = end.rss_mb - warm.rss_mb;
  state.counters["private_growth_MB"] = end.anon_mb - warm.anon_mb;
  state.counters["rss_end_MB"] = end.rss_mb;
  state.counters["fd_growth"] = end.fds - warm.fds;
  state.counters["thread_growth"] = end.threads - warm.threads;
}

// Registered only in the child process that runs them.
[[maybe_unused]] const bool kChildFiguresRegistered = [] {
  const char* child = std::getenv(kChildVar);
  if (child == nullptr) return false;
  const std::string_view name = child;
  if (name == "fifty_steps") {
    benchmark::RegisterBenchmark("child/fifty_steps",
                                 [](benchmark::State& s) { ChildFiftySteps(s, Pacing::kExcluded); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(5);
  } else if (name == "fifty_steps_paced") {
    benchmark::RegisterBenchmark("child/fifty_steps_paced",
                                 [](benchmark::State& s) { ChildFiftySteps(s, Pacing::kReal); })
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  } else if (name == "repeated_turns") {
    benchmark::RegisterBenchmark("child/repeated_turns", ChildRepeatedTurns)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
  return true;
}();

// Runs the figure `name` in a new process of this program and copies its
// counters and time here.
void FromChild(benchmark::State& state, const std::string& name, std::string label) {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  base::ProcessOptions options;
  // The library adds "/iterations:1/manual_time" to the registered name.
  options.argv = {self.string(), "--benchmark_filter=^child/" + name + "/",
                  "--benchmark_format=json"};
  options.env = base::EnvSet(base::Environ(), kChildVar, name);
  options.stdout_cap = size_t{16} << 20;
  for (auto _ : state) {
    base::Result<base::ProcessResult> run = base::RunProcess(Bg(), options);
    if (!run || run->exit_code != 0) {
      state.SkipWithError(("child failed: " + (run ? run->err : run.error().What())).c_str());
      return;
    }
    nlohmann::json report;
    try {
      report = nlohmann::json::parse(run->out).at("benchmarks").at(0);
    } catch (const std::exception& e) {
      state.SkipWithError(fmt::format("child report: {}", e.what()).c_str());
      return;
    }
    if (report.contains("error_message")) {
      state.SkipWithError(report["error_message"].get<std::string>().c_str());
      return;
    }
    // The child's time per iteration, in the unit it reported (ms).
    state.SetIterationTime(report.at("real_time").get<double>() / 1e3);
    static const std::set<std::string> kOwn = {
        "name",      "family_index",  "per_family_instance_index", "run_name", "run_type",
        "repetitions", "repetition_index", "threads", "iterations", "real_time", "cpu_time",
        "time_unit", "error_occurred", "error_message", "label"};
    for (const auto& [key, value] : report.items()) {
      if (!kOwn.contains(key) && value.is_number()) state.counters[key] = value.get<double>();
    }
  }
  state.SetLabel(std::move(label));
}

void BM_AgentFiftyToolSteps(benchmark::State& state) {
  FromChild(state, "fifty_steps",
            "own process; provider request pacing excluded (its clock jumps)");
}
BENCHMARK(BM_AgentFiftyToolSteps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

// The same turn with the provider's pacing on the real clock: 51 requests at
// 5 a second after a burst of 10 take at least 8.2 s, whatever the agent does.
void BM_AgentFiftyToolStepsPaced(benchmark::State& state) {
  FromChild(state, "fifty_steps_paced",
            "own process; WITH the provider's request pacing (5/s, burst 10: >= 161 ms/step)");
}
BENCHMARK(BM_AgentFiftyToolStepsPaced)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

// Growth over 100 turns of 50 steps in one agent (goal: at most 2 MB, no
// descriptor or thread growth).
void BM_AgentRepeatedTurns(benchmark::State& state) {
  FromChild(state, "repeated_turns",
            "own process; 100 turns x 50 steps, growth from turn 5 to 100; pacing excluded");
}
BENCHMARK(BM_AgentRepeatedTurns)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
}  // namespace quorel::agent
