#include "internal/base/context.h"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <thread>
#include <vector>

#include "internal/base/pending_deadlines.h"

namespace quorel::base {

struct Context::State {
  std::shared_ptr<State> parent;
  // Set on nodes that can be cancelled (WithCancel, WithDeadline).
  std::optional<std::stop_source> source;
  // The nearest cancellable node's token (a never-stopping token for Background).
  std::stop_token token;
  std::optional<SteadyTime> deadline;
  // Why the node was stopped: kCancelled or kDeadlineExceeded.
  std::atomic<const ErrorId*> reason{nullptr};
  // Cancels this node when the parent ends.
  std::optional<std::stop_callback<std::function<void()>>> parent_link;
  // Value nodes.
  const void* key = nullptr;
  std::shared_ptr<const void> value;
  // The cancellable node whose reason applies to this one.
  State* canceler = nullptr;

  void Stop(const ErrorId& why) {
    const ErrorId* expected = nullptr;
    reason.compare_exchange_strong(expected, &why);
    source->request_stop();
  }
};

namespace {

// Fires deadline cancellations. One thread for the whole process, started on
// first use; it holds only weak references, so it never keeps a context alive.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // never destroyed: thread lives forever
    return *timer;
  }

  void Schedule(SteadyTime when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    if (!running_) Start();
    // Entries of contexts that ended before their deadline would stay until
    // it (a weak reference keeps the node's memory): they are dropped
    // whenever the queue has doubled since the last sweep.
    if (queue_.size() >= sweep_at_) {
      std::erase_if(queue_, [](const Entry& e) { return e.state.expired(); });
      std::make_heap(queue_.begin(), queue_.end(), std::greater<>());
      sweep_at_ = std::max<size_t>(kFirstSweep, 2 * queue_.size());
    }
    queue_.push_back(Entry{when, std::move(state)});
    std::push_heap(queue_.begin(), queue_.end(), std::greater<>());
    cv_.notify_one();
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Entry {
    SteadyTime when;
    std::weak_ptr<Context::State> state;
    bool operator>(const Entry& o) const { return when > o.when; }
  };

  DeadlineTimer() {
    // A forked child has no timer thread, and its copies of the lock and
    // the condition may be caught half-way through another thread's use: the
    // lock is held across a fork (the queue is whole), the child gets a new
    // lock and condition and starts a thread of its own when it needs one.
    ::pthread_atfork([] { Get().mu_.lock(); }, [] { Get().mu_.unlock(); },
                     [] {
                       DeadlineTimer& timer = Get();
                       new (&timer.mu_) std::mutex();
                       new (&timer.cv_) std::condition_variable();
                       timer.running_ = false;
                     });
    std::lock_guard lock(mu_);
    Start();
  }

  // Starts the thread that fires the deadlines; called with the lock held.
  void Start() {
    running_ = true;
    std::thread([this] { Loop(); }).detach();
  }

  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      SteadyTime when = queue_.front().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      std::pop_heap(queue_.begin(), queue_.end(), std::greater<>());
      Entry entry = std::move(queue_.back());
      queue_.pop_back();
      lock.unlock();
      if (auto state = entry.state.lock()) state->Stop(kDeadlineExceeded);
      lock.lock();
    }
  }

  static constexpr size_t kFirstSweep = 256;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> queue_;  // a min-heap by deadline
  bool running_ = false;      // whether this process has the thread
  size_t sweep_at_ = kFirstSweep;
};

std::shared_ptr<Context::State> NewCancelNode(const std::shared_ptr<Context::State>& parent,
                                              std::optional<SteadyTime> deadline) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent;
  state->source.emplace();
  state->token = state->source->get_token();
  state->canceler = state.get();
  state->deadline = parent->deadline;
  if (deadline && (!state->deadline || *deadline < *state->deadline)) state->deadline = deadline;
  if (parent->token.stop_possible()) {
    Context::State* raw = state.get();
    Context::State* parent_canceler = parent->canceler;
    state->parent_link.emplace(parent->token, [raw, parent_canceler] {
      const ErrorId* why = parent_canceler->reason.load();
      raw->Stop(why != nullptr ? *why : kCancelled);
    });
  }
  return state;
}

CancelFunc MakeCancel(const std::shared_ptr<Context::State>& state) {
  std::weak_ptr<Context::State> weak = state;
  return [weak] {
    if (auto s = weak.lock()) s->Stop(kCancelled);
  };
}

}  // namespace

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->canceler = nullptr;
    return s;
  }();
  return Context(root);
}

bool Context::Done() const {
  if (state_->token.stop_requested()) return true;
  return state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline;
}

Result<> Context::Err() const {
  if (state_->token.stop_requested()) {
    const ErrorId* why = state_->canceler->reason.load();
    return Error(why != nullptr ? *why : kCancelled);
  }
  if (state_->deadline && std::chrono::steady_clock::now() >= *state_->deadline) {
    return Error(kDeadlineExceeded);
  }
  return Ok();
}

std::optional<SteadyTime> Context::Deadline() const { return state_->deadline; }

std::optional<Duration> Context::Remaining() const {
  if (!state_->deadline) return std::nullopt;
  Duration left = *state_->deadline - std::chrono::steady_clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

std::stop_token Context::StopToken() const { return state_->token; }

Result<> Context::Sleep(Duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  WaitUntil(cv, lock, std::chrono::steady_clock::now() + d, [] { return false; });
  return Err();
}

const void* Context::FindValue(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = NewCancelNode(parent.state_, std::nullopt);
  return {Context(state), MakeCancel(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, SteadyTime deadline) {
  auto state = NewCancelNode(parent.state_, deadline);
  if (state->deadline) DeadlineTimer::Get().Schedule(*state->deadline, state);
  return {Context(state), MakeCancel(state)};
}

size_t PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() + timeout);
}

Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto state = std::make_shared<Context::State>();
  state->parent = parent.state_;
  state->token = parent.state_->token;
  state->deadline = parent.state_->deadline;
  state->canceler = parent.state_->canceler;
  state->key = key;
  state->value = std::move(value);
  return Context(state);
}

ContextFd::ContextFd(const Context& ctx) : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int fd = fd_;
  callback_.emplace(ctx.StopToken(), std::function<void()>([fd] {
                      uint64_t one = 1;
                      [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
                    }));
}

ContextFd::~ContextFd() {
  callback_.reset();
  if (fd_ >= 0) close(fd_);
}

}  // namespace quorel::base
