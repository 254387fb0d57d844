#include "desktop/bridge/worker_pool.h"

#include <exception>

#include "internal/base/log.h"

namespace quorel::desktop {

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : options_(options), ctx_(base::Context::Background()) {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
}

WorkerPool::~WorkerPool() { Close(); }

bool WorkerPool::Submit(std::function<void(const base::Context&)> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    JoinFinishedLocked(done);
    queue_.push_back(std::move(task));
    if (idle_ >= queue_.size()) {
      cv_.notify_one();
    } else {
      std::thread t([this] { Run(); });
      threads_.emplace(t.get_id(), std::move(t));
    }
  }
  for (std::thread& t : done) t.join();
  return true;
}

void WorkerPool::Close() {
  std::map<std::thread::id, std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (closed_ && threads_.empty()) return;
    closed_ = true;
    queue_.clear();
    threads.swap(threads_);
    finished_.clear();
    cv_.notify_all();
  }
  cancel_();
  for (auto& [id, t] : threads) t.join();
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(mu_);
  return threads_.size() - finished_.size();
}

void WorkerPool::JoinFinishedLocked(std::vector<std::thread>& out) {
  for (std::thread::id id : finished_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    out.push_back(std::move(it->second));
    threads_.erase(it);
  }
  finished_.clear();
}

void WorkerPool::Run() {
  std::unique_lock lock(mu_);
  while (true) {
    if (queue_.empty()) {
      if (closed_) return;
      ++idle_;
      const bool woke =
          cv_.wait_for(lock, options_.keep_alive, [&] { return closed_ || !queue_.empty(); });
      --idle_;
      if (!woke && threads_.size() - finished_.size() > options_.min_workers) {
        // Too many idle workers: this one ends and the next Submit joins it.
        finished_.push_back(std::this_thread::get_id());
        return;
      }
      continue;
    }
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task(ctx_);
    } catch (const std::exception& e) {
      base::Log("bridge", "call failed: {}", e.what());
    } catch (...) {
      base::Log("bridge", "call failed with an unknown exception");
    }
    lock.lock();
  }
}

}  // namespace quorel::desktop
