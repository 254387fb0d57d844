// The benchmark program's entry: Google Benchmark's own steps, then the
// shared fixtures ended before the program's statics go.

#include <benchmark/benchmark.h>

#include "bench/shared_fixture.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  quorel::bench::EndSharedFixtures();
  return 0;
}
