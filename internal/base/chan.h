#pragma once
// Chan<T>: a bounded, closeable channel between threads. Send blocks while
// full, Recv while empty; both give up when their context ends. Receiving from
// a closed channel yields the remaining items, then kClosed. Thread-safe.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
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
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || items_.size() < capacity_; })) {
      if (closed_) return Error(kClosed);
      return EndedError(ctx);
    }
    if (closed_) return Error(kClosed);
    items_.push_back(std::move(value));
    cv_.notify_all();
    return Ok();
  }

  // Queues without waiting; false when full or closed.
  bool TrySend(T value) {
    std::lock_guard lock(mu_);
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }

  // The next item; kClosed once closed and drained; the context's error when
  // it ends while waiting.
  Result<T> Recv(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.Wait(cv_, lock, [&] { return closed_ || !items_.empty(); })) return EndedError(ctx);
    if (items_.empty()) return Error(kClosed);
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  // An item if one is ready, without waiting.
  std::optional<T> TryRecv() {
    std::lock_guard lock(mu_);
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return value;
  }

  // Further sends fail; receivers drain what is queued. Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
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

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace quorel::base
