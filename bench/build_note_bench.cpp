// A note at the head of every benchmark run about the Google Benchmark library
// itself: Debian's package is built without NDEBUG, so the library reports
// "library_build_type: debug" (and prints a warning about it). Only the
// library's own timing loop is a debug build; everything measured here is
// built with the release preset. Where a figure is a per-iteration time of a
// tiny body, that loop's overhead counts; every goal here is stated against
// a baseline of the same run, which pays it too.

#include <benchmark/benchmark.h>

namespace quorel::bench {
namespace {

[[maybe_unused]] const bool kNoted = [] {
  benchmark::AddCustomContext(
      "google_benchmark_library",
      "Debian's libbenchmark is a DEBUG build (its timing loop only); the code measured is the "
      "release build");
  return true;
}();

}  // namespace
}  // namespace quorel::bench
