// batch_fetch of 20 URLs whose loopback answers take 50-500 ms each, against
// the ideal of the same run: the sum of the delays divided by the worker
// count. The figure that matters is the ratio (goal: within 1.2).
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "internal/base/testing/http_server.h"
#include "internal/tools/testing/allow_loopback.h"
#include "internal/tools/web/batch_fetch.h"

namespace quorel::tools {
namespace {

using Clock = std::chrono::steady_clock;

// Delays in ms, spread over 50-500 so that 8 workers can share them evenly.
constexpr int kDelaysMs[20] = {500, 450, 400, 350, 300, 250, 200, 150, 100, 50,
                               500, 450, 400, 350, 300, 250, 200, 150, 100, 50};

void BM_BatchFetchTwentyDelayedUrls(benchmark::State& state) {
  base::testing::TestHttpServer server(
      [](const base::testing::HttpRequest& r, base::testing::ResponseWriter& w) {
        const int ms = std::stoi(r.query.empty() ? "0" : r.query);
        w.Sleep(std::chrono::milliseconds(ms));
        w.Respond(200, "page " + r.path);
      });
  std::vector<std::string> urls;
  int total_ms = 0;
  for (int i = 0; i < 20; ++i) {
    urls.push_back(server.Url("/p" + std::to_string(i)) + "?" + std::to_string(kDelaysMs[i]));
    total_ms += kDelaysMs[i];
  }
  const int workers = kMaxBatchWorkers;
  const double ideal_ms = static_cast<double>(total_ms) / workers;
  FetchClient client;
  const base::Context ctx = testing::AllowLoopbackForTest(base::Context::Background());

  double wall_ms = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::vector<BatchResult> results = BatchFetch(ctx, urls, workers, 2000, client);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    wall_ms += ms;
    for (const BatchResult& r : results) {
      if (r.err) state.SkipWithError(r.err->What().c_str());
    }
  }
  const double mean_ms = wall_ms / static_cast<double>(state.iterations());
  state.counters["wall_ms"] = mean_ms;
  state.counters["ideal_ms"] = ideal_ms;
  state.counters["ratio_to_ideal"] = mean_ms / ideal_ms;
}
BENCHMARK(BM_BatchFetchTwentyDelayedUrls)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel::tools
