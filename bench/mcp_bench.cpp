// MCP client costs against the scripted fake server (python3), which answers
// at once: a tools/call round trip through the manager next to the same
// request line written and read straight through the child's pipes (the
// server's own time and the pipe, the baseline); and SearchTools over 10
// deferred servers, cold (each server started, listed and stopped once,
// bounded by server start-up) and warm (ranking from the kept catalogues).
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/process.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/testing/fake_server.h"

namespace quorel::mcp {
namespace {

using base::Context;

struct QuietLog {
  QuietLog() : previous(base::SetLogSink([](std::string_view) {})) {}
  ~QuietLog() { base::SetLogSink(std::move(previous)); }
  base::LogSink previous;
};

void BM_McpCallRoundTrip(benchmark::State& state) {
  QuietLog quiet;
  Manager m;
  m.Register(testing::FakeServer("fake"));
  if (m.Discover(Context::Background()).empty()) {
    state.SkipWithError("fake server did not start");
    return;
  }
  for (auto _ : state) {
    tools::ToolOutput out = m.Execute(Context::Background(), "fake_echo", R"({"text":"hello"})");
    if (!out.ok()) {
      state.SkipWithError(out.error->What().c_str());
      break;
    }
    benchmark::DoNotOptimize(out.text);
  }
}
BENCHMARK(BM_McpCallRoundTrip)->UseRealTime();

// Baseline: the same exchange without the manager.
void BM_McpRawLineRoundTrip(benchmark::State& state) {
  Server server = testing::FakeServer("fake");
  base::ProcessOptions options;
  options.argv.push_back(server.command);
  options.argv.insert(options.argv.end(), server.args.begin(), server.args.end());
  auto proc = base::ChildProcess::Start(options);
  if (!proc) {
    state.SkipWithError(proc.error().What().c_str());
    return;
  }
  uint64_t id = 0;
  for (auto _ : state) {
    std::string line = fmt::format(
        R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"echo","arguments":{{"text":"hello"}}}}}})"
        "\n",
        id++);
    if (!(*proc)->Write(Context::Background(), line)) break;
    auto answer = (*proc)->ReadLine(Context::Background(), 1 << 20);
    if (!answer) break;
    benchmark::DoNotOptimize(*answer);
  }
}
BENCHMARK(BM_McpRawLineRoundTrip)->UseRealTime();

std::unique_ptr<Manager> TenDeferredServers() {
  auto m = std::make_unique<Manager>();
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    std::string name = fmt::format("module{}", i);
    m->Register(testing::FakeServer(
        name, {"--tool", fmt::format("make_pdf_{}=Make a PDF from a document", i), "--tool",
               fmt::format("draw_{}=Draw a picture", i), "--tool", "count_words=Counts words"}));
    names.push_back(name);
  }
  m->DeferDiscovery(names);
  return m;
}

void BM_McpColdSearchTenDeferredServers(benchmark::State& state) {
  QuietLog quiet;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = TenDeferredServers();
    state.ResumeTiming();
    auto found = m->SearchTools(Context::Background(), "make a pdf", 0);
    if (found.size() != 10) state.SkipWithError("search found the wrong tools");
    state.PauseTiming();
    m.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_McpColdSearchTenDeferredServers)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_McpWarmSearchTenDeferredServers(benchmark::State& state) {
  QuietLog quiet;
  auto m = TenDeferredServers();
  (void)m->SearchTools(Context::Background(), "make a pdf", 0);
  for (auto _ : state) {
    auto found = m->SearchTools(Context::Background(), "нарисуй картинку", 0);
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(BM_McpWarmSearchTenDeferredServers);

}  // namespace
}  // namespace quorel::mcp
