// Diagnostics: the caller's cost of DiagPush (p50/p99) with 100, 1,000 and
// 10,000 findings in the registry, next to the redaction alone as baseline;
// an error storm of one code (artifacts and registry saves it causes); and
// closing the delivery sender while the collector never answers.

#include <benchmark/benchmark.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <vector>

#include "internal/base/testing/http_server.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/diag/capture.h"
#include "internal/diag/issue.h"
#include "internal/diag/outbox.h"
#include "internal/diag/pipeline.h"
#include "internal/diag/sender.h"
#include "internal/findings/store.h"
#include "internal/findings/values.h"
#include "internal/redact/redact.h"

namespace quorel::diag {
namespace {

using Clock = std::chrono::steady_clock;

void FillRegistry(const std::filesystem::path& dir, int n) {
  base::JsonWriter w({.indent = "  "});
  w.BeginArray();
  for (int i = 0; i < n; ++i) {
    findings::RegistryEntry e;
    e.code = "code-" + std::to_string(i);
    e.id = findings::FormatRegistryID(i + 1);
    e.symptom = "сбой инструмента: тайм-аут";
    e.status = "open";
    e.priority = "medium";
    e.source = "diag-auto";
    e.labels = {"diag"};
    e.count = 1;
    e.created_at = e.updated_at = findings::Stamp::Parse("2026-08-01T10:00:00Z");
    (void)findings::WriteEntry(w, e);
  }
  w.EndArray();
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "registry.json") << w.Take();
  std::ofstream(dir / "backlog.json") << "[]";
}

const std::string kMessage =
    "tool bash failed: exit 1 after 30s; stderr: connection refused (127.0.0.1:5432)";

double Percentile(std::vector<double>& v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * p / 100)];
}

// What a turn pays for reporting one anomaly.
void BM_DiagPush(benchmark::State& state) {
  base::testing::TempDir tmp;
  FillRegistry(tmp.path(), static_cast<int>(state.range(0)));
  findings::Store registry({.dir = tmp.path()});
  registry.Load();
  CaptureStore capture({.errors_dir = tmp / "errors", .registry = &registry});
  Ring ring;
  Pipeline pipeline({.ring = &ring, .capture = &capture});
  std::vector<double> us;
  int i = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    pipeline.Push({.type = "tool_error",
                   .code = "code-" + std::to_string(i++ % state.range(0)),
                   .message = kMessage,
                   .meta = {{"tool", "bash"}, {"sessionId", "s1"}, {"elapsed", 30000}}});
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  pipeline.Flush();
  state.counters["p50_us"] = Percentile(us, 50);
  state.counters["p99_us"] = Percentile(us, 99);
}
BENCHMARK(BM_DiagPush)->Arg(100)->Arg(1000)->Arg(10000)->Iterations(5000);

// Baseline: the redaction of the same message alone.
void BM_DiagPushBaselineRedact(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(redact::Text(kMessage, 1 << 20));
}
BENCHMARK(BM_DiagPushBaselineRedact);

// A report of `bytes`: lines of a pasted log, a secret now and then.
std::string LargeReport(size_t bytes) {
  const std::string line =
      "2026-08-01 10:00:00 [provider] ошибка соединения с 127.0.0.1:5432, повтор через 30s; "
      "password=Secr3tValue99 Bearer abcDEF123456ghi\n";
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

// What the caller of DiagPush and of a problem report pays for a 20 MB text,
// which is cut to 1 MiB (the text is in hand before the clock starts, as a
// bound operation has it from its request); next to the redaction of the
// 1 MiB that is kept.
void BM_DiagLargeReport(benchmark::State& state) {
  const std::string text = LargeReport(20u << 20);
  base::testing::TempDir tmp;
  FillRegistry(tmp.path(), 100);
  findings::Store registry({.dir = tmp.path()});
  registry.Load();
  CaptureStore capture({.errors_dir = tmp / "errors", .registry = &registry});
  Ring ring;
  Pipeline pipeline({.ring = &ring, .capture = &capture});
  std::vector<double> push_ms, issue_ms, base_ms;
  for (auto _ : state) {
    Entry entry{.type = "front_error", .message = text};
    auto t0 = Clock::now();
    pipeline.Push(std::move(entry));
    push_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    pipeline.Flush();

    IssueEntry issue{.symptom = text};
    t0 = Clock::now();
    auto r = ReportIssue(
        capture, ring, [] { return false; }, std::move(issue), std::chrono::system_clock::now());
    issue_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!r) state.SkipWithError(r.error().What().c_str());

    t0 = Clock::now();
    benchmark::DoNotOptimize(
        redact::Text(std::string_view(text).substr(0, kMaxTextLen), kMaxTextLen));
    base_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  state.counters["push_ms"] = Percentile(push_ms, 50);
  state.counters["report_ms"] = Percentile(issue_ms, 50);
  state.counters["baseline_redact_1MiB_ms"] = Percentile(base_ms, 50);
  state.counters["report_to_baseline"] = Percentile(issue_ms, 50) / Percentile(base_ms, 50);
}
BENCHMARK(BM_DiagLargeReport)->Iterations(5)->Unit(benchmark::kMillisecond);

// 10,000 pushes of one code, captured to the end: how many artifact files
// and registry saves (renames onto registry.json) they cause.
void BM_DiagErrorStorm(benchmark::State& state) {
  for (auto _ : state) {
    base::testing::TempDir tmp;
    FillRegistry(tmp.path(), 1000);
    findings::Store registry({.dir = tmp.path()});
    registry.Load();
    const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(in, tmp.path().c_str(), IN_MOVED_TO);
    CaptureStore capture({.errors_dir = tmp / "errors", .registry = &registry});
    Ring ring;
    Pipeline pipeline({.ring = &ring, .capture = &capture});
    const auto t0 = Clock::now();
    for (int i = 0; i < 10000; ++i) pipeline.Push({.type = "tool_error", .message = kMessage});
    pipeline.Flush();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    (void)registry.Close();
    int saves = 0;
    alignas(inotify_event) char buf[1 << 16];
    for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        if (ev->len > 0 && std::string_view(ev->name) == "registry.json") ++saves;
        p += sizeof(inotify_event) + ev->len;
      }
    }
    ::close(in);
    int artifacts = 0;
    for (const auto& f : std::filesystem::directory_iterator(tmp / "errors")) {
      artifacts += f.path().extension() == ".json";
    }
    state.counters["artifacts"] = artifacts;
    state.counters["registry_saves"] = saves;
    state.counters["storm_s"] = seconds;
    state.counters["saves_per_2s"] = saves / std::max(seconds / 2, 1.0);
  }
}
BENCHMARK(BM_DiagErrorStorm)->Iterations(1)->Unit(benchmark::kMillisecond);

// Shutdown while the collector holds the post without answering: Close
// waits for that one request (its 8-second timeout) and no more.
void BM_DiagShutdownStalledCollector(benchmark::State& state) {
  for (auto _ : state) {
    base::testing::TestHttpServer collector(
        [](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
          w.Sleep(std::chrono::seconds(60));
        });
    base::testing::TempDir tmp;
    std::filesystem::create_directories(tmp / "errors");
    for (int i = 0; i < 3; ++i) {
      std::ofstream(tmp / ("errors/a" + std::to_string(i) + ".json"))
          << R"({"type":"t","code":"c)" << i << R"(","timestamp":"2026-08-01T10:00:00Z"})";
    }
    Outbox box(tmp / "errors", tmp / "diag-sent");
    auto sender = Sender::Start(
        {.config = {.url = collector.Url("/in")}, .client_id = "c", .outbox = &box});
    collector.WaitForRequest(0);
    const auto t0 = Clock::now();
    sender->Close();
    state.counters["close_s"] = std::chrono::duration<double>(Clock::now() - t0).count();
    collector.Stop();
  }
}
BENCHMARK(BM_DiagShutdownStalledCollector)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace quorel::diag
