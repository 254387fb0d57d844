#pragma once
// Chan<T>: a bounded, closeable channel between threads. Send blocks while
// full, Recv while empty; both give up when their context ends. Receiving from
// a closed channel yields the remaining items, then kClosed. Thread-safe.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "internal/base/context.h"

namespace quorel::base {

template <class T>
class Chan {
 public:
  explicit Chan(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Ok once queued; kClosed when the channel is closed; the context's error
  // when it ends while waiting for room.
  Result<> Send(const Context& ctx, T value) {
    SpinUntil([&] {
      return count_.load(std::memory_order_acquire) < capacity_ ||
             shut_.load(std::memory_order_acquire);
    });
    std::unique_lock lock(mu_);
    if (!closed_ && items_.size() >= capacity_) {
      ++senders_waiting_;
      const bool ready =
          ctx.Wait(not_full_, lock, [&] { return closed_ || items_.size() < capacity_; });
      --senders_waiting_;
      if (!ready) {
        if (closed_) return Error(kClosed);
        return EndedError(ctx);
      }
    }
    if (closed_) return Error(kClosed);
    PushLocked(std::move(value));
    return Ok();
  }

  // Queues without waiting; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(std::move(value));
    return true;
  }

  // The next item; kClosed once closed and drained; the context's error when
  // it ends while waiting.
  Result<T> Recv(const Context& ctx) {
    SpinUntil([&] {
      return count_.load(std::memory_order_acquire) > 0 || shut_.load(std::memory_order_acquire);
    });
    std::unique_lock lock(mu_);
    if (!closed_ && items_.empty()) {
      ++receivers_waiting_;
      const bool ready = ctx.Wait(not_empty_, lock, [&] { return closed_ || !items_.empty(); });
      --receivers_waiting_;
      if (!ready) return EndedError(ctx);
    }
    if (items_.empty()) return Error(kClosed);
    return PopLocked();
  }

  // An item if one is ready, without waiting.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked();
  }

  // Further sends fail; receivers drain what is queued. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    shut_.store(true, std::memory_order_release);
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  static Error EndedError(const Context& ctx) {
    Result<> err = ctx.Err();
    return err ? Error(kCancelled) : err.error();
  }

  // Waking a sleeping thread costs a system call on both sides, far more than
  // handing over one item. A receiver that finds the channel empty (or a
  // sender that finds it full) therefore watches it for a few microseconds
  // first: a peer that keeps pace finds nobody asleep and wakes nobody.
  template <class Ready>
  static void SpinUntil(Ready ready) {
    for (int i = 0; i < kSpinRounds; ++i) {
      if (ready()) return;
      if (i < kSpinRounds / 2) {
        CpuRelax();
      } else {
        std::this_thread::yield();
      }
    }
  }

  static void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
  }

  void PushLocked(T value) {
    items_.push_back(std::move(value));
    count_.store(items_.size(), std::memory_order_release);
    if (receivers_waiting_ > 0) not_empty_.notify_one();
  }

  T PopLocked() {
    T value = std::move(items_.front());
    items_.pop_front();
    count_.store(items_.size(), std::memory_order_release);
    if (senders_waiting_ > 0) not_full_.notify_one();
    return value;
  }

  static constexpr int kSpinRounds = 256;

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  bool closed_ = false;
  int receivers_waiting_ = 0;
  int senders_waiting_ = 0;
  // Mirrors of items_.size() and closed_ for the spins, which read them
  // without the lock; written only under the lock.
  std::atomic<size_t> count_{0};
  std::atomic<bool> shut_{false};
};

}  // namespace quorel::base
