#pragma once
// Context: cancellation, deadline and request-scoped values passed as the first
// argument of every operation that can block. Copies share one state; all
// members are thread-safe.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "internal/base/result.h"

namespace quorel::base {

using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

// A typed key for context values; identity is the key object's address, so
// declare keys as `inline const ContextKey<T> kFooKey;` in a module's header or
// as a static in one .cpp.
template <class T>
struct ContextKey {};

class Context;
// Cancels the context it was made with; safe to call many times and from any thread.
using CancelFunc = std::function<void()>;

class Context {
 public:
  // The root: never cancelled, no deadline, no values.
  static Context Background();

  // True once cancelled or past the deadline.
  bool Done() const;
  // Ok while running; kCancelled or kDeadlineExceeded once done.
  Result<> Err() const;
  std::optional<SteadyTime> Deadline() const;
  // Time left before the deadline (nullopt without one; zero when passed).
  std::optional<Duration> Remaining() const;
  // A token that is stopped when this context ends: use with
  // std::stop_callback or std::condition_variable_any.
  std::stop_token StopToken() const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    return static_cast<const T*>(FindValue(&key));
  }

  // Waits on `cv` until `pred()` holds or the context ends. Returns pred()'s
  // final value (false when the context ended first).
  template <class Lock, class Pred>
  bool Wait(std::condition_variable_any& cv, Lock& lock, Pred pred) const {
    auto deadline = Deadline();
    if (deadline) return cv.wait_until(lock, StopToken(), *deadline, std::move(pred));
    return cv.wait(lock, StopToken(), std::move(pred));
  }
  // Waits like Wait, but gives up at `until` as well.
  template <class Lock, class Pred>
  bool WaitUntil(std::condition_variable_any& cv, Lock& lock, SteadyTime until, Pred pred) const {
    auto deadline = Deadline();
    if (deadline && *deadline < until) until = *deadline;
    return cv.wait_until(lock, StopToken(), until, std::move(pred));
  }
  // Sleeps for `d` in real time; returns the context's error if it ends first.
  Result<> Sleep(Duration d) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  const void* FindValue(const void* key) const;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
  friend Context WithValueErased(const Context& parent, const void* key,
                                 std::shared_ptr<const void> value);

  std::shared_ptr<State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value);

template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithValueErased(parent, &key, std::make_shared<const T>(std::move(value)));
}

// Holds a CancelFunc and calls it when destroyed (a scoped `defer cancel()`).
class ScopedCancel {
 public:
  explicit ScopedCancel(CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~ScopedCancel() {
    if (cancel_) cancel_();
  }
  ScopedCancel(const ScopedCancel&) = delete;
  ScopedCancel& operator=(const ScopedCancel&) = delete;

 private:
  CancelFunc cancel_;
};

// A file descriptor that becomes readable when the context ends, for poll()
// loops (process pipes, sockets). Owns an eventfd; not copyable.
class ContextFd {
 public:
  explicit ContextFd(const Context& ctx);
  ~ContextFd();
  ContextFd(const ContextFd&) = delete;
  ContextFd& operator=(const ContextFd&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
  std::optional<std::stop_callback<std::function<void()>>> callback_;
};

}  // namespace quorel::base
