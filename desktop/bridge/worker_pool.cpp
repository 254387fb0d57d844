#include "desktop/bridge/worker_pool.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "internal/base/log.h"

namespace quorel::desktop {

WorkerPool::WorkerPool() : WorkerPool(Options{}) {}

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>(options)) {
  std::tie(state_->ctx, state_->cancel) = base::WithCancel(base::Context::Background());
}

WorkerPool::~WorkerPool() { Close(); }

void WorkerPool::StartWorkerLocked() {
  ++state_->alive;
  std::thread t([state = state_] {
    std::shared_ptr<void> keep = Run(*state);
    state->exited.notify_all();
    // What an abandoned task used goes once the last such worker is done,
    // outside the lock (it may be the pool's owner itself).
    keep.reset();
  });
  state_->threads.emplace(t.get_id(), std::move(t));
}

bool WorkerPool::Submit(std::function<void(const base::Context&)> task) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return false;
    JoinFinishedLocked(*state_, done);
    state_->queue.push_back(std::move(task));
    if (state_->idle >= state_->queue.size()) {
      state_->cv.notify_one();
    } else {
      StartWorkerLocked();
    }
  }
  for (std::thread& t : done) t.join();
  return true;
}

size_t WorkerPool::Close(std::chrono::steady_clock::time_point deadline,
                         std::shared_ptr<void> keep) {
  State& s = *state_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed && s.threads.empty()) return 0;
    s.closed = true;
    s.queue.clear();
    s.cv.notify_all();
  }
  s.cancel();
  std::map<std::thread::id, std::thread> threads;
  std::vector<std::thread::id> finished;
  size_t abandoned = 0;
  {
    std::unique_lock lock(s.mu);
    s.exited.wait_until(lock, deadline, [&] { return s.alive == 0; });
    threads.swap(s.threads);
    finished.swap(s.finished);
    abandoned = s.alive;
    if (abandoned > 0) s.keep = std::move(keep);
  }
  for (auto& [id, t] : threads) {
    if (std::find(finished.begin(), finished.end(), id) != finished.end()) {
      t.join();
    } else {
      t.detach();
    }
  }
  if (abandoned > 0) {
    base::Log("bridge", "закрытие: {} вызов(ов) не завершились вовремя и брошены", abandoned);
  }
  return abandoned;
}

size_t WorkerPool::Workers() const {
  std::lock_guard lock(state_->mu);
  return state_->alive;
}

void WorkerPool::JoinFinishedLocked(State& s, std::vector<std::thread>& out) {
  for (std::thread::id id : s.finished) {
    auto it = s.threads.find(id);
    if (it == s.threads.end()) continue;
    out.push_back(std::move(it->second));
    s.threads.erase(it);
  }
  s.finished.clear();
}

std::shared_ptr<void> WorkerPool::Run(State& s) {
  std::unique_lock lock(s.mu);
  // Ends this worker, under the lock; the last one takes what abandoned
  // tasks were given to hold.
  auto end = [&] {
    s.finished.push_back(std::this_thread::get_id());
    return --s.alive == 0 ? std::move(s.keep) : std::shared_ptr<void>();
  };
  while (true) {
    if (s.queue.empty()) {
      if (s.closed) return end();
      ++s.idle;
      const bool woke =
          s.cv.wait_for(lock, s.options.keep_alive, [&] { return s.closed || !s.queue.empty(); });
      --s.idle;
      if (!woke && s.alive > s.options.min_workers) {
        // Too many idle workers: this one ends and the next Submit joins it.
        return end();
      }
      continue;
    }
    auto task = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    try {
      task(s.ctx);
    } catch (const std::exception& e) {
      base::Log("bridge", "call failed: {}", e.what());
    } catch (...) {
      base::Log("bridge", "call failed with an unknown exception");
    }
    // The task (and what it holds) goes before the lock is taken again.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace quorel::desktop
