// The agent's turn: the cost of one step outside the model call on a long
// session with 60 tools, the time from ChatStream to the first result on a
// 2,000-message session in SQLite, and a 50-step tool turn through the real
// Anthropic-wire client against a loopback model service that answers at
// once (time per step and peak RSS). Each figure has a baseline of the same
// run: encoding the same request (what every client does per call), loading
// the same session from the store, and the same 50 HTTP exchanges made with
// plain libcurl.

#include <chrono>
#include <fstream>
#include <memory>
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

struct NullSink final : bench::ChunkSink {
  void Feed(std::string_view) override {}
};

void BM_AgentFiftyToolSteps(benchmark::State& state) {
  QuietLogs();
  constexpr int kSteps = 50;
  base::testing::TestHttpServer server(
      [](const base::testing::HttpRequest& req, base::testing::ResponseWriter& w) {
        w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
        (void)w.Write(Reply(req.body));
      });
  const int64_t rss_before = PeakRssKb();
  // The client's pacing (5 requests a second) waits on a clock that jumps, so
  // the figure is the agent's and the transport's, not the pacing's.
  provider::CurlTransport transport;
  provider::testing::JumpClock pacing_clock;
  std::shared_ptr<provider::Provider> client =
      provider::NewAnthropicCompat("bench-key", server.Url("/v1"), "bench-model",
                                   {provider::WithAnthropicTransport(transport, pacing_clock)});
  Bench b(client);
  if (!base::WriteFileAtomic(b.dir / "ws" / "small.txt", "a small file\nof two lines\n")) {
    state.SkipWithError("no file");
    return;
  }
  double ours = 0;
  double raw = 0;
  int turn = 0;
  for (auto _ : state) {
    const std::string sid = fmt::format("fifty{}", turn++);
    const auto start = Clock::now();
    auto out = b.agent->ChatStream(Bg(), sid, "read the file fifty times", "");
    if (!out || !DrainDone(**out)) {
      state.SkipWithError("turn failed");
      return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ours += seconds;
    state.SetIterationTime(seconds);
    // Baseline: the same 51 exchanges with plain libcurl, nothing else.
    NullSink sink;
    const auto raw_start = Clock::now();
    for (int i = 0; i <= kSteps; ++i) bench::RawCurlPost(server.Url("/v1/messages"), sink);
    raw += std::chrono::duration<double>(Clock::now() - raw_start).count();
  }
  const double n = static_cast<double>(state.iterations()) * (kSteps + 1);
  state.counters["ms_per_step"] = ours * 1e3 / n;
  state.counters["raw_curl_ms_per_exchange"] = raw * 1e3 / n;
  state.counters["peak_rss_MB"] = static_cast<double>(PeakRssKb()) / 1024.0;
  state.counters["rss_before_MB"] = static_cast<double>(rss_before) / 1024.0;
}
BENCHMARK(BM_AgentFiftyToolSteps)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
}  // namespace quorel::agent
