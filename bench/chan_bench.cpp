// Hand-off of items through a Chan between two threads.
#include <thread>

#include <benchmark/benchmark.h>

#include "internal/base/chan.h"

namespace quorel::base {
namespace {

void BM_ChanHandOff(benchmark::State& state) {
  const size_t capacity = static_cast<size_t>(state.range(0));
  Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    Chan<int> ch(capacity);
    constexpr int kItems = 100000;
    state.ResumeTiming();
    std::thread producer([&] {
      for (int i = 0; i < kItems; ++i) (void)ch.Send(ctx, i);
      // Ends the consumer's loop, which runs until Recv yields no value; without it the join below
      // would never be reached.
      ch.Close();
    });
    // Needs 64 bits: 0 + 1 + ... + 99,999 is 4,999,950,000, past the range of a 32-bit int.
    int64_t sum = 0;
    while (auto v = ch.Recv(ctx)) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.items_processed() + kItems);
  }
  state.counters["ns_per_item"] =
      benchmark::Counter(static_cast<double>(state.items_processed()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// Real time, because the producer's thread does part of the work and the main thread's CPU time
// misses it.
BENCHMARK(BM_ChanHandOff)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quorel::base
