// The session store on real SQLite files: saving a long (~5 MB, 2,000-message)
// history, listing 1,000 such sessions, and handing writes to the write-behind
// queue from 8 producer threads. Each figure has a baseline of the same run:
// the raw SQLite insert of the same text, the list computed from the histories
// at query time, and a plain bounded channel.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/chat_text.h"
#include "bench/shared_fixture.h"
#include "internal/base/chan.h"
#include "internal/base/log.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/persist/queue.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/session/store_sql.h"
#include "internal/sqlite/database.h"

namespace quorel::session {
namespace {

using base::testing::TempDir;

constexpr int kHistoryMessages = 2000;
constexpr int kListedSessions = 1000;

// A session of kHistoryMessages: user, assistant with a tool call, tool result.
Session LongSession(std::string id) {
  Session s{
      .id = std::move(id), .name = "Отладка сборки", .model = "deepseek-v4-flash", .mode = "auto"};
  for (int i = 0; i < kHistoryMessages; ++i) {
    provider::Message m{.role = i % 3 == 0 ? "user" : (i % 3 == 1 ? "assistant" : "tool"),
                        .content = bench::ChatMessageText(i)};
    if (i % 3 == 1) {
      m.tool_calls = {
          {.id = "call_" + std::to_string(i),
           .type = "function",
           .function = {.name = "read", .arguments = R"({"path":"src/module.cpp","limit":400})"}}};
    }
    if (i % 3 == 2) {
      m.tool_call_id = "call_" + std::to_string(i - 1);
      m.name = "read";
    }
    s.messages.push_back(std::move(m));
  }
  return s;
}

size_t HistoryBytes(const Session& s) { return provider::ToJson(s.messages).size(); }

std::unique_ptr<SqliteSessionStore> MustOpen(const std::filesystem::path& path) {
  auto store = NewStore(base::Context::Background(), path);
  if (!store) {
    fmt::print(stderr, "open store: {}\n", store.error().What());
    std::abort();
  }
  return std::move(store).value();
}

void BM_SaveSession(benchmark::State& state) {
  TempDir dir;
  auto store = MustOpen(dir / "quorel.db");
  const Session session = LongSession("long");
  const auto ctx = base::Context::Background();
  for (auto _ : state) {
    if (!store->SaveSession(ctx, session)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * HistoryBytes(session)));
  state.counters["history_MB"] = static_cast<double>(HistoryBytes(session)) / 1e6;
}
BENCHMARK(BM_SaveSession)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same history, already encoded, written by one raw statement.
void BM_SaveSessionBaselineRawInsert(benchmark::State& state) {
  TempDir dir;
  auto db = sqlite::Database::Open(dir / "raw.db").value();
  const auto ctx = base::Context::Background();
  const std::string text = provider::ToJson(LongSession("long").messages);
  {
    auto conn = db->Acquire(ctx).value();
    (void)conn.Exec("CREATE TABLE t (id TEXT PRIMARY KEY, messages TEXT NOT NULL)");
  }
  for (auto _ : state) {
    auto conn = db->Acquire(ctx).value();
    auto stmt = conn.Prepare("INSERT OR REPLACE INTO t VALUES ('long', ?1)").value();
    stmt.Bind(1, text);
    if (!stmt.Run()) state.SkipWithError("insert failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SaveSessionBaselineRawInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

// 1,000 sessions of ~5 MB each (about 5 GB), built once per run: one real save,
// then copies made by SQL with their own ids and update times.
struct ListFixture {
  ListFixture() {
    store = MustOpen(dir / "quorel.db");
    const auto ctx = base::Context::Background();
    if (!store->SaveSession(ctx, LongSession("s0"))) std::abort();
    auto db = sqlite::Database::Open(dir / "quorel.db").value();
    auto conn = db->Acquire(ctx).value();
    auto copy = conn.Prepare(
                        "INSERT INTO sessions (id, name, model, mode, messages, parent_id, "
                        "created_at, updated_at, messages_count, archived, sent_len, "
                        "last_user_message) SELECT ?1, name, model, mode, messages, parent_id, "
                        "created_at, ?2, messages_count, archived, sent_len, last_user_message "
                        "FROM sessions WHERE id = 's0'")
                    .value();
    for (int i = 1; i < kListedSessions; ++i) {
      copy.Reset();
      copy.Bind(1, "s" + std::to_string(i))
          .Bind(2,
                fmt::format("2026-01-{:02}T{:02}:{:02}:00Z", 1 + i / 600, (i / 60) % 10, i % 60));
      if (!copy.Run()) std::abort();
    }
  }
  TempDir dir;
  std::unique_ptr<SqliteSessionStore> store;
};

ListFixture& Listed() {
  return quorel::bench::SharedFixture<ListFixture>();  // kept for the whole run
}

void BM_ListSessions(benchmark::State& state) {
  ListFixture& f = Listed();
  const auto ctx = base::Context::Background();
  size_t rows = 0;
  for (auto _ : state) {
    auto list = f.store->ListSessions(ctx);
    if (!list) state.SkipWithError("list failed");
    rows = list->size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["sessions"] = kListedSessions;
}
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: the same page with the last user message computed from each
// stored history at query time (what the kept preview column avoids).
void BM_ListSessionsBaselineFromHistories(benchmark::State& state) {
  ListFixture& f = Listed();
  const auto ctx = base::Context::Background();
  auto db = sqlite::Database::Open(f.dir / "quorel.db").value();
  const std::string sql = fmt::format(
      "SELECT id, name, model, mode, parent_id, archived, messages_count, created_at, "
      "updated_at, {} FROM sessions WHERE archived = 0 AND deleted_at = 0 "
      "ORDER BY updated_at DESC LIMIT 100",
      internal::kLastUserMessageSql);
  for (auto _ : state) {
    auto conn = db->Acquire(ctx).value();
    auto stmt = conn.Prepare(sql).value();
    int rows = 0;
    while (stmt.Step().value_or(false)) ++rows;
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListSessionsBaselineFromHistories)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// ---- Enqueue latency under 8 producers ----

std::unique_ptr<persist::Queue> g_queue;
base::LogSink g_previous_sink;

void StartQueue(const benchmark::State&) {
  g_previous_sink = base::SetLogSink([](std::string_view) {});  // refusals are counted instead
  g_queue = persist::Queue::New(base::SystemClock::Get()).value();
}

void StopQueue(const benchmark::State&) {
  g_queue->Close();
  g_queue.reset();
  base::SetLogSink(std::move(g_previous_sink));
}

// Times each submission. With a pace (state.range(0) microseconds) each
// producer sleeps that long between submissions, so the writer keeps up and the
// figures show the hand-over itself; without one the producers saturate it.
template <class Submit>
void MeasureLatencies(benchmark::State& state, Submit submit) {
  const auto pace = std::chrono::microseconds(state.range(0));
  std::vector<int64_t> latencies;
  latencies.reserve(1 << 20);
  int64_t refused = 0;
  int64_t i = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const bool accepted = submit(i++);
    const auto end = std::chrono::steady_clock::now();
    refused += accepted ? 0 : 1;
    latencies.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    if (pace.count() > 0) std::this_thread::sleep_for(pace);
  }
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    return static_cast<double>(latencies[static_cast<size_t>(q * (latencies.size() - 1))]);
  };
  state.counters["p50_ns"] = benchmark::Counter(at(0.50), benchmark::Counter::kAvgThreads);
  state.counters["p99_ns"] = benchmark::Counter(at(0.99), benchmark::Counter::kAvgThreads);
  state.counters["max_ns"] = benchmark::Counter(at(1.0), benchmark::Counter::kAvgThreads);
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
}

void BM_Enqueue(benchmark::State& state) {
  const std::string prefix = "s" + std::to_string(state.thread_index()) + "-";
  std::vector<std::string> keys;
  for (int k = 0; k < 4; ++k) keys.push_back(prefix + std::to_string(k));
  MeasureLatencies(state, [&](int64_t i) {
    // Half saves under a session key, half keyless usage records.
    persist::Op op{.apply = [] { return base::Ok(); }};
    if (i % 2 == 0) op.key = keys[static_cast<size_t>(i / 2) % keys.size()];
    return g_queue->TryEnqueue(std::move(op));
  });
}
BENCHMARK(BM_Enqueue)
    ->Arg(0)
    ->Arg(10)
    ->Threads(8)
    ->Setup(StartQueue)
    ->Teardown(StopQueue)
    ->UseRealTime();

// Baseline: a bounded channel of the same capacity with one draining reader.
std::unique_ptr<base::Chan<int64_t>> g_chan;
std::thread g_drainer;

void StartChan(const benchmark::State&) {
  g_chan = std::make_unique<base::Chan<int64_t>>(persist::kQueueCapacity);
  g_drainer = std::thread([] {
    const auto ctx = base::Context::Background();
    while (g_chan->Recv(ctx)) {
    }
  });
}

void StopChan(const benchmark::State&) {
  g_chan->Close();
  g_drainer.join();
  g_chan.reset();
}

void BM_EnqueueBaselineChan(benchmark::State& state) {
  MeasureLatencies(state, [](int64_t i) { return g_chan->TrySend(i); });
}
BENCHMARK(BM_EnqueueBaselineChan)
    ->Arg(0)
    ->Arg(10)
    ->Threads(8)
    ->Setup(StartChan)
    ->Teardown(StopChan)
    ->UseRealTime();

}  // namespace
}  // namespace quorel::session
