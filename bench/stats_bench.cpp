// The dashboard's statistics built cold over a large database: 10,000
// sessions and 100,000 usage rows (goal under 200 ms), next to reading the
// same rows from the store alone.
#include <sqlite3.h>

#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/app/service.h"
#include "internal/base/log.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/provider/registry.h"
#include "internal/provider/testing/fake_provider.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

// Fills one on-disk database on first use and times two benchmarks against it. The session store
// is opened and closed first, because the bulk inserts then go through a raw SQLite connection
// that creates no tables itself. Each benchmark fetches the seeded folder and opens its own store
// before its loop, so neither seeding nor opening is timed. One loop runs the whole statistics
// call on a fresh service, the other only the store's reads.
constexpr int kSessions = 10'000;
constexpr int kUsageRows = 100'000;

// The seeded database, made once for every benchmark here.
const base::testing::TempDir& Seeded() {
  static base::testing::TempDir* dir = [] {
    auto* d = new base::testing::TempDir();
    // Drops log output for the whole process from here on, so logging does not weigh on the
    // timings.
    base::SetLogSink([](std::string_view) {});
    {
      auto store = session::NewStore(base::Context::Background(), *d / "quorel.db");
      if (!store) std::abort();
      (void)(*store)->Close();
    }
    sqlite3* db = nullptr;
    if (sqlite3_open((*d / "quorel.db").c_str(), &db) != SQLITE_OK) std::abort();
    // One transaction around both insert loops; otherwise each of the 110,000 inserts would commit
    // by itself.
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    // ?4 fills both created_at and updated_at, and the fixed message_count of 4 matches the four
    // entries in the JSON below.
    sqlite3_prepare_v2(db,
                       "INSERT INTO sessions (id, name, model, mode, messages, created_at, "
                       "updated_at, message_count) VALUES (?1, 'n', ?2, 'auto', ?3, ?4, ?4, 4)",
                       -1, &s, nullptr);
    const std::string messages =
        R"([{"role":"user","content":"прочитай файл и поправь тесты"},)"
        R"({"role":"assistant","content":"","tool_calls":[{"id":"c1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a.go\"}"}}]},)"
        R"({"role":"tool","name":"read","tool_call_id":"c1","content":"package main\nfunc main() {}\n"},)"
        R"({"role":"assistant","content":"Готово: тесты проходят."}])";
    for (int i = 0; i < kSessions; ++i) {
      const std::string id = fmt::format("s{:05}", i);
      // Days stop at 28 so that each month gets valid dates: i = 59 gives 2026-12-04T10:59:00Z.
      const std::string when =
          fmt::format("2026-{:02}-{:02}T10:{:02}:00Z", 1 + i % 12, 1 + i % 28, i % 60);
      sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, i % 3 == 0 ? "pro" : "flash", -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 3, messages.c_str(), -1, SQLITE_STATIC);
      // SQLITE_TRANSIENT makes SQLite copy the text, since a reset keeps bindings and this string
      // dies with the iteration; `messages` outlives the statement, so it is bound without a copy.
      sqlite3_bind_text(s, 4, when.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(s);
      // A stepped statement must be reset before it accepts new bindings.
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_prepare_v2(db,
                       "INSERT INTO usage (session_id, ts, model, input_tokens, output_tokens, "
                       "cache_hit_tokens, cache_miss_tokens, source) "
                       "VALUES (?1, ?2, 'flash', 12000, 800, 9000, 3000, ?3)",
                       -1, &s, nullptr);
    for (int i = 0; i < kUsageRows; ++i) {
      // Wraps around the sessions, ten rows each: rows 0, 10,000, 20,000 and so on belong to
      // s00000. The format must match the ids inserted above.
      const std::string id = fmt::format("s{:05}", i % kSessions);
      const std::string when =
          fmt::format("2026-{:02}-{:02}T11:{:02}:00Z", 1 + i % 12, 1 + i % 28, i % 60);
      sqlite3_bind_text(s, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 2, when.c_str(), -1, SQLITE_TRANSIENT);
      // As 10 divides kSessions, the "summary" rows all fall on ids ending in 0: s00010 gets ten
      // of them, s00011 none.
      sqlite3_bind_text(s, 3, i % 10 == 0 ? "summary" : "fact", -1, SQLITE_STATIC);
      sqlite3_step(s);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    // Both statements are finalized by now; sqlite3_close refuses a connection that still has open
    // ones.
    sqlite3_close(db);
    return d;
  }();
  return *dir;
}

void BM_StatsCold(benchmark::State& state) {
  const base::testing::TempDir& dir = Seeded();
  auto store = session::NewStore(base::Context::Background(), dir / "quorel.db");
  if (!store) return state.SkipWithError(store.error().What().c_str());
  provider::Registry providers;
  providers.Add(std::make_shared<provider::testing::FakeProvider>("fake", "flash"));
  for (auto _ : state) {
    // A new service each time: nothing cached.
    Service svc(ServiceConfig{
        .sessions = store->get(), .providers = &providers, .state_dir = dir / ".quorel"});
    // The timed span also covers building the service and closing it.
    auto table = svc.Stats(base::Context::Background());
    if (!table) return state.SkipWithError(table.error().What().c_str());
    benchmark::DoNotOptimize(table);
    (void)svc.Close();
  }
  (void)(*store)->Close();
  state.SetLabel("goal < 200 ms");
}
BENCHMARK(BM_StatsCold)->Unit(benchmark::kMillisecond)->Iterations(10);

// Baseline: the four reads of the store alone.
void BM_StatsBaselineStoreReads(benchmark::State& state) {
  const base::testing::TempDir& dir = Seeded();
  auto store = session::NewStore(base::Context::Background(), dir / "quorel.db");
  if (!store) return state.SkipWithError(store.error().What().c_str());
  const base::Context ctx = base::Context::Background();
  for (auto _ : state) {
    // DoNotOptimize keeps the compiler from discarding results that nothing else uses.
    benchmark::DoNotOptimize((*store)->ListSessions(ctx));
    benchmark::DoNotOptimize((*store)->MessageAggregates(ctx));
    benchmark::DoNotOptimize((*store)->ToolCallAggregates(ctx));
    benchmark::DoNotOptimize((*store)->AllUsage(ctx));
  }
  (void)(*store)->Close();
}
BENCHMARK(BM_StatsBaselineStoreReads)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace quorel::app
