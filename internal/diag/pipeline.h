#pragma once
// Pipeline: the one entry point of diagnostics. Push makes the entry safe,
// keeps it in the ring at once and hands it to a capture thread that counts
// it in the registry, writes its artifact and wakes the delivery sender, so a
// caller (a turn, a bound operation) never waits on a registry save or a file
// write. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "internal/diag/capture.h"
#include "internal/diag/entry.h"
#include "internal/diag/ring.h"

namespace quorel::diag {

// Entries waiting for capture beyond which new ones are kept in the ring
// only (and the loss is logged).
inline constexpr size_t kMaxQueuedCaptures = 4096;

class Pipeline {
 public:
  struct Options {
    Ring* ring = nullptr;              // borrowed; required
    CaptureStore* capture = nullptr;   // borrowed; null: the ring only
    std::function<void()> wake{};      // after each captured entry
    base::Clock* clock = nullptr;      // the system clock when null
    size_t max_queue = kMaxQueuedCaptures;
  };
  explicit Pipeline(Options options);
  // Close().
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Sanitises the entry, stamps an unstamped one with the current time,
  // gives it its fallback code, keeps it in the ring and queues its capture.
  void Push(Entry entry);
  // Returns once every entry pushed before the call is captured.
  void Flush();
  // Captures what is queued, then stops the capture thread; later pushes
  // reach the ring only. Idempotent.
  void Close();

  // Entries not captured because the queue was full.
  uint64_t Dropped() const;

 private:
  void Run();

  Ring& ring_;
  CaptureStore* const capture_;
  const std::function<void()> wake_;
  base::Clock& clock_;
  const size_t max_queue_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  struct Queued {
    Entry entry;
    int64_t repeats = 1;
  };
  std::deque<Queued> queue_;  // guarded by mu_
  // Queued automatic entries by code: a storm of one code waits as one entry
  // with its count. Guarded by mu_.
  std::map<std::string, Queued*> by_code_;
  uint64_t queued_ = 0;      // pushes queued so far; guarded by mu_
  uint64_t finished_ = 0;    // of them captured (or failed); guarded by mu_
  uint64_t dropped_ = 0;     // guarded by mu_
  bool closing_ = false;     // guarded by mu_
  std::thread worker_;
};

}  // namespace quorel::diag
