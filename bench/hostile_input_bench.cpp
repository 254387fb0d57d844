// Readers of outside text fed hostile input of growing size: the time per
// byte must stay flat (linear work), where a quadratic pass would grow with
// the size. Compare the rows of one benchmark across its sizes.
#include <string>

#include <benchmark/benchmark.h>

#include "internal/provider/sse_reader.h"
#include "internal/provider/testing/scripted_body.h"
#include "internal/textnorm/textnorm.h"

namespace quorel {
namespace {

// Event-stream data lines that never end an event and never form a value.
void BM_SseOpenBrackets(benchmark::State& state) {
  std::string script;
  while (script.size() < static_cast<size_t>(state.range(0))) script += "data: [\n";
  for (auto _ : state) {
    provider::testing::ScriptedBody body(script);
    provider::SseReader reader(body);
    auto event = reader.Next(base::Context::Background());
    benchmark::DoNotOptimize(event);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * script.size()));
}
BENCHMARK(BM_SseOpenBrackets)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

// Text of '<' without any '>'.
void BM_CleanOpenAngles(benchmark::State& state) {
  const std::string text(static_cast<size_t>(state.range(0)), '<');
  for (auto _ : state) benchmark::DoNotOptimize(textnorm::Clean(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_CleanOpenAngles)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Arg(4 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quorel
