#pragma once
// Fixtures that several benchmarks share (a test relay, a filled store, a
// workspace on disk): built on first use, ended when the run is over, so
// what they started (child processes, threads, temporary folders) does not
// outlive the benchmark program.

#include <functional>
#include <vector>

namespace quorel::bench {

// The endings of the fixtures built so far, in the order they were built.
inline std::vector<std::function<void()>>& FixtureEndings() {
  static std::vector<std::function<void()>> endings;
  return endings;
}

// The one T of the run, built on the first call.
template <class T>
T& SharedFixture() {
  static T* fixture = [] {
    T* made = new T();
    FixtureEndings().push_back([made] { delete made; });
    return made;
  }();
  return *fixture;
}

// Ends every shared fixture, the last built first. Called by main once the
// benchmarks have run, while everything they use is still there.
inline void EndSharedFixtures() {
  auto& endings = FixtureEndings();
  while (!endings.empty()) {
    endings.back()();
    endings.pop_back();
  }
}

}  // namespace quorel::bench
