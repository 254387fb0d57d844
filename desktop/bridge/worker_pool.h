#pragma once
// A pool of threads for the page's calls that grows whenever every worker is
// busy, so a call that blocks for minutes never delays another. Workers idle
// for longer than the keep-alive beyond the minimum end. Thread-safe.

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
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
  // Cancels the context, runs nothing more that is queued, and joins every worker.
  void Close();

  size_t Workers() const;

 private:
  void Run();
  void JoinFinishedLocked(std::vector<std::thread>& out);

  const Options options_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void(const base::Context&)>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> finished_;
  size_t idle_ = 0;
  bool closed_ = false;
};

}  // namespace quorel::desktop
