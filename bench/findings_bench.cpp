// The finding registry: a full save (both files re-read, merged, written)
// at 1,000 and 10,000 findings, and counting a captured event.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/findings/store.h"
#include "internal/findings/values.h"

namespace quorel::findings {
namespace {

void Fill(const std::filesystem::path& dir, int n) {
  base::JsonWriter w({.indent = "  "});
  w.BeginArray();
  for (int i = 0; i < n; ++i) {
    RegistryEntry e;
    e.code = "code-" + std::to_string(i);
    e.id = FormatRegistryID(i + 1);
    e.symptom = "Ответ невидим, когда событие приходит без предшествующей дельты";
    e.cause = "индексы сдвигались без сброса счётчика";
    e.fix = "заменять по индексу и перерисовывать";
    e.status = "open";
    e.priority = "medium";
    e.source = "diag-auto | front";
    e.labels = {"render", "stream"};
    e.created_at = e.updated_at = Stamp::Parse("2026-08-01T10:00:00Z");
    (void)WriteEntry(w, e);
  }
  std::filesystem::create_directories(dir);
  w.EndArray();
  std::ofstream(dir / "registry.json") << w.Take();
  std::ofstream(dir / "backlog.json") << "[]";
}

void BM_RegistrySave(benchmark::State& state) {
  base::testing::TempDir tmp;
  Fill(tmp.path(), static_cast<int>(state.range(0)));
  Store store({.dir = tmp.path()});
  store.Load();
  RegistryPatch patch;
  int64_t n = 0;
  for (auto _ : state) {
    // Each change saves at once: both files checked against the disk, the
    // registry rewritten.
    patch.count = ++n;
    auto changed = store.UpdateEntry("code-7", "diag-auto", patch);
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_RegistrySave)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// Counting on an existing finding; the debounce keeps saves off this path
// except once per two seconds. Reports the 99th percentile.
void BM_RegistryBump(benchmark::State& state) {
  base::testing::TempDir tmp;
  Fill(tmp.path(), 1000);
  Store store({.dir = tmp.path()});
  store.Load();
  RegistryEntry event;
  event.code = "code-500";
  event.source = "diag-auto";
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = store.BumpEntry(event);
    benchmark::DoNotOptimize(r);
    us.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_RegistryBump)->Iterations(20000);

}  // namespace
}  // namespace quorel::findings
