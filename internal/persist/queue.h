#pragma once
// Write-behind queue: producers hand over deferred writes without ever waiting;
// one writer thread applies them in batches, and writes under the same key
// replace each other while they wait. Thread-safe.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::persist {

// How long Barrier waits for the writer before it gives up.
inline constexpr base::Duration kBarrierTimeout = std::chrono::seconds(2);
// How often Barrier retries while the hand-over is full.
inline constexpr base::Duration kBarrierRetryInterval = std::chrono::milliseconds(5);
// Ops waiting for the writer beyond this are refused (and logged).
inline constexpr size_t kQueueCapacity = 1024;

// One deferred write.
struct Op {
  // Coalescing key: a later op under the same key replaces a waiting one. Empty:
  // the op runs in arrival order and never replaces another.
  std::string key = {};
  // The write itself. Runs on the writer thread, never concurrently with another op.
  std::function<base::Result<>()> apply = {};
  // Barrier marker: everything waiting is applied first, then this op.
  bool sync = false;
  // A deletion: while it waits, later ops under its key are dropped (and logged)
  // instead of replacing it, so a save cannot undo a deletion queued before it.
  bool tombstone = false;
};

struct QueueOptions {
  // Period of the writer's flush tick (must be positive).
  base::Duration flush_interval = std::chrono::milliseconds(500);
  // Number of waiting ops (distinct keys plus keyless ops) that forces a flush.
  int max_batch = 50;
  // Longest wait of Barrier.
  base::Duration barrier_timeout = kBarrierTimeout;
};

class Queue {
 public:
  // Starts the writer. The flush tick follows `clock`, which must outlive the
  // queue. kInvalidArgument for a non-positive interval, batch or barrier timeout.
  static base::Result<std::unique_ptr<Queue>> New(base::Clock& clock, QueueOptions options = {});

  // Closes the queue (see Close).
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Hands an op over without waiting. A refused op (queue full or closed) is
  // logged and dropped; producers never see an error.
  void Enqueue(Op op);
  // Like Enqueue, and tells whether the op was accepted.
  bool TryEnqueue(Op op);

  // Waits until every op enqueued before the call has been applied (or has failed
  // and been logged). Ok at once on a closed queue. After `barrier_timeout` it
  // logs a warning and gives up with kDeadlineExceeded; when ctx ends first, its
  // error. Either way the caller may go on and read possibly stale data.
  base::Result<> Barrier(const base::Context& ctx);

  // Refuses further ops, applies everything already accepted and waits for the
  // writer to stop. Later calls do nothing.
  void Close();

 private:
  Queue(base::Clock& clock, QueueOptions options);

  void WriterLoop();
  void TickerLoop();
  // Writer-only: files one op among the waiting ones, flushing when needed.
  void Accept(Op op);
  // Writer-only: applies every waiting op, keyed ones first, then keyless ones
  // in arrival order.
  void Flush();
  static void Apply(const Op& op, std::string_view what);

  base::Clock& clock_;
  const QueueOptions options_;

  // Hand-over between producers and the writer.
  std::mutex mu_;
  std::condition_variable_any writer_cv_;   // inbox_, tick_ or closed_ changed
  std::condition_variable_any barrier_cv_;  // a barrier op ran, or the queue closed
  // Reserved to kQueueCapacity and swapped with the writer's spare buffer, so a
  // producer never allocates while it holds the lock.
  std::vector<Op> inbox_;
  bool tick_ = false;
  bool closed_ = false;
  // The writer's count of waiting ops as of its last look; producers wake it
  // only when their op could complete a batch (or is a barrier), so the usual
  // hand-over is a push under the lock without a wake-up.
  size_t writer_pending_ = 0;
  std::atomic<bool> closed_flag_{false};  // closed_ without the lock, for fast refusal

  // Owned by the writer thread alone.
  std::vector<Op> keyed_;                         // in order of first arrival
  std::unordered_map<std::string, size_t> slot_;  // key -> index into keyed_
  std::unordered_set<std::string> tombstoned_;    // keys whose waiting op is a tombstone
  std::vector<Op> keyless_;

  base::Context ticker_ctx_ = base::Context::Background();
  base::CancelFunc stop_ticker_;
  std::once_flag close_once_;
  std::thread writer_;
  std::thread ticker_;
};

}  // namespace quorel::persist
