#pragma once
// A pool of threads for the page's calls that grows whenever every worker is
// busy, so a call that blocks for minutes never delays another. Workers idle
// for longer than the keep-alive beyond the minimum end. Thread-safe.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"

namespace quorel::desktop {

class WorkerPool {
 public:
  struct Options {
    size_t min_workers = 2;
    base::Duration keep_alive = std::chrono::seconds(30);
  };
  WorkerPool();
  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `task` on a free worker, starting one when none is free. The task
  // gets the pool's context, which ends at Close. False after Close.
  bool Submit(std::function<void(const base::Context&)> task);
  // Cancels the context, runs nothing more that is queued, and joins every
  // worker whose task ends by `deadline`. A task that goes on past it (one
  // that does not heed its context) is abandoned: its worker is left to end
  // on its own, holding `keep` (what the task uses) until it does. Returns
  // the number of workers abandoned.
  size_t Close(std::chrono::steady_clock::time_point deadline =
                   std::chrono::steady_clock::time_point::max(),
               std::shared_ptr<void> keep = nullptr);

  size_t Workers() const;

 private:
  // Shared with the workers, so that an abandoned one outlives the pool.
  struct State {
    explicit State(Options o) : options(o) {}
    const Options options;
    base::Context ctx = base::Context::Background();
    base::CancelFunc cancel;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable exited;  // a worker ended
    std::deque<std::function<void(const base::Context&)>> queue;
    std::map<std::thread::id, std::thread> threads;
    std::vector<std::thread::id> finished;  // ended, not joined yet
    size_t alive = 0;                       // workers not ended
    size_t idle = 0;
    bool closed = false;
    std::shared_ptr<void> keep;  // held while abandoned workers run
  };

  // A worker's loop; returns what it must let go of last.
  static std::shared_ptr<void> Run(State& state);
  static void JoinFinishedLocked(State& state, std::vector<std::thread>& out);
  void StartWorkerLocked();

  std::shared_ptr<State> state_;
};

}  // namespace quorel::desktop
