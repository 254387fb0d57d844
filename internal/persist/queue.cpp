/*
 * Queues write operations from several threads and applies them in batches on one writer thread.
 * Producers append to the inbox under mu_; the writer swaps the whole inbox out, merges ops that
 * share a key, and runs the result without holding mu_ when a tick, a full batch, a barrier or
 * closing calls for it. Pending ops and their key indexes are touched by the writer thread alone,
 * so they need no lock.
 */
#include "internal/persist/queue.h"

#include <exception>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::persist {
namespace {

using base::Ok;
using base::Result;

}  // namespace

Result<std::unique_ptr<Queue>> Queue::New(base::Clock& clock, QueueOptions options) {
  if (options.flush_interval <= base::Duration::zero()) {
    return base::Fail(base::kInvalidArgument, "persist: flush interval must be positive");
  }
  // The batch checks cast this to size_t, where -1 would become a huge threshold that is never
  // reached.
  if (options.max_batch < 1) {
    return base::Fail(base::kInvalidArgument, "persist: batch size must be positive");
  }
  if (options.barrier_timeout <= base::Duration::zero()) {
    return base::Fail(base::kInvalidArgument, "persist: barrier timeout must be positive");
  }
  return std::unique_ptr<Queue>(new Queue(clock, options));
}

Queue::Queue(base::Clock& clock, QueueOptions options) : clock_(clock), options_(options) {
  // The writer's buffer reserves the same capacity, so after each swap a full inbox still fits
  // without reallocating under mu_.
  inbox_.reserve(kQueueCapacity);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ticker_ctx_ = std::move(ctx);
  stop_ticker_ = std::move(cancel);
  writer_ = std::thread([this] { WriterLoop(); });
  ticker_ = std::thread([this] { TickerLoop(); });
}

Queue::~Queue() { Close(); }

void Queue::Enqueue(Op op) { (void)TryEnqueue(std::move(op)); }

// True means the op reached the inbox, not that it has run. The op is moved only on acceptance, so
// its key is intact for the refusal logs.
bool Queue::TryEnqueue(Op op) {
  enum class Refusal { kNone, kClosed, kFull } refusal = Refusal::kNone;
  bool wake = false;
  if (closed_flag_.load(std::memory_order_acquire)) {
    refusal = Refusal::kClosed;
  } else {
    std::lock_guard lock(mu_);
    if (closed_) {
      refusal = Refusal::kClosed;
    } else if (inbox_.size() >= kQueueCapacity) {
      refusal = Refusal::kFull;
    } else {
      // Ops wait in the inbox for the tick unless this one is a barrier, could
      // complete a batch or fills half the inbox; the usual hand-over wakes
      // nobody.
      const size_t waiting = inbox_.size() + 1;
      // With max_batch 10 and 7 ops already held by the writer, the third waiting op reaches the
      // limit.
      wake = op.sync || waiting + writer_pending_ >= static_cast<size_t>(options_.max_batch) ||
             waiting >= kQueueCapacity / 2;
      inbox_.push_back(std::move(op));
    }
  }
  switch (refusal) {
    case Refusal::kClosed:
      base::Log("persist", "enqueue after close, dropping op (key={})", base::Quote(op.key));
      return false;
    case Refusal::kFull:
      base::Log("persist", "queue full, dropping op (key={})", base::Quote(op.key));
      return false;
    case Refusal::kNone:
      break;
  }
  if (wake) writer_cv_.notify_one();
  return true;
}

// Sends a marker op through the same inbox, so ops accepted earlier are flushed before it fires.
// An op must not call this: the writer would be waiting for itself.
Result<> Queue::Barrier(const base::Context& ctx) {
  const base::SteadyTime deadline = std::chrono::steady_clock::now() + options_.barrier_timeout;
  while (!closed_flag_.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    // `fired` is guarded by mu_; the op may still run after this call gave up.
    auto fired = std::make_shared<bool>(false);
    Op op{.key = {},
          .apply = [this, fired]() -> Result<> {
            std::lock_guard lock(mu_);
            *fired = true;
            barrier_cv_.notify_all();
            return Ok();
          },
          .sync = true};
    const bool accepted = TryEnqueue(std::move(op));
    std::unique_lock lock(mu_);
    if (accepted) {
      ctx.WaitUntil(barrier_cv_, lock, deadline, [&] { return *fired || closed_; });
      if (*fired || closed_) return Ok();
      if (ctx.Done()) return ctx.Err();
      break;
    }
    // Nothing signals barrier_cv_ when the inbox gains room, so a refused marker is retried on a
    // timer, cut short at the deadline.
    const base::SteadyTime retry =
        std::min(deadline, std::chrono::steady_clock::now() + kBarrierRetryInterval);
    ctx.WaitUntil(barrier_cv_, lock, retry, [&] { return closed_; });
    if (closed_) return Ok();
    if (ctx.Done()) return ctx.Err();
  }
  if (closed_flag_.load(std::memory_order_acquire)) return Ok();
  const std::string timeout = base::FormatDuration(options_.barrier_timeout);
  base::Log("persist",
            "WARNING: BARRIER TIMEOUT after {} — the queue is full or the writer is stuck; a "
            "pending write could NOT be flushed, so the following read may return STALE data",
            timeout);
  return base::Fail(base::kDeadlineExceeded, "persist: barrier timeout after {}", timeout);
}

// Concurrent callers wait in call_once until the first has joined both threads. An op must not
// call this, as the writer would join itself.
void Queue::Close() {
  std::call_once(close_once_, [this] {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      closed_flag_.store(true, std::memory_order_release);
    }
    writer_cv_.notify_all();
    barrier_cv_.notify_all();
    stop_ticker_();
    if (writer_.joinable()) writer_.join();
    if (ticker_.joinable()) ticker_.join();
  });
}

void Queue::TickerLoop() {
  while (clock_.Sleep(ticker_ctx_, options_.flush_interval)) {
    {
      std::lock_guard lock(mu_);
      // A flag, not a count: ticks that pass during a long flush merge into one.
      tick_ = true;
    }
    writer_cv_.notify_one();
  }
}

void Queue::WriterLoop() {
  std::vector<Op> arrived;
  arrived.reserve(kQueueCapacity);
  for (;;) {
    bool tick = false;
    bool closing = false;
    {
      std::unique_lock lock(mu_);
      // Published before the inbox is looked at, so a producer that saw an
      // older count and did not wake the writer still has its op taken here.
      writer_pending_ = keyed_.size() + keyless_.size();
      writer_cv_.wait(lock, [&] { return !inbox_.empty() || tick_ || closed_; });
      arrived.swap(inbox_);
      tick = std::exchange(tick_, false);
      // Enqueue checks closed_ under mu_, so nothing can arrive after this
      // swap once closed_ is seen: `arrived` is the final drain.
      closing = closed_;
    }
    for (Op& op : arrived) Accept(std::move(op));
    arrived.clear();  // keeps its capacity for the next swap
    if (tick || closing) Flush();
    if (closing) return;
  }
}

void Queue::Accept(Op op) {
  if (op.sync) {
    Flush();
    Apply(op, "barrier op");
    return;
  }
  if (op.key.empty()) {
    keyless_.push_back(std::move(op));
  } else if (tombstoned_.contains(op.key)) {
    base::Log("persist", "dropping op (key={}): a deletion of the same key is waiting",
              base::Quote(op.key));
  } else {
    // The deletion replaces a waiting write, and later ops on its key are dropped until the next
    // flush: write, delete, write leaves only the delete.
    if (op.tombstone) tombstoned_.insert(op.key);
    auto [it, inserted] = slot_.try_emplace(op.key, keyed_.size());
    if (inserted) {
      keyed_.push_back(std::move(op));
    } else {
      // The newer op takes the older one's place: a1, b1, a2 is applied as a2, b1, and the count
      // stays at 2.
      keyed_[it->second] = std::move(op);
    }
  }
  if (keyed_.size() + keyless_.size() >= static_cast<size_t>(options_.max_batch)) Flush();
}

void Queue::Flush() {
  // Swap out first: an op's failure must not leave it behind for the next flush.
  std::vector<Op> keyed = std::exchange(keyed_, {});
  std::vector<Op> keyless = std::exchange(keyless_, {});
  // Slots are indexes into the vector just swapped out; a stale one would point past the end of
  // the new keyed_.
  slot_.clear();
  tombstoned_.clear();
  // Keyed ops run before keyless ones, whatever order they arrived in.
  for (const Op& op : keyed) Apply(op, fmt::format("op (key={})", base::Quote(op.key)));
  for (const Op& op : keyless) Apply(op, op.sync ? "barrier op" : "op");
}

// Failures are logged and not retried. An exception leaving the writer thread would end the
// process, so it is caught here.
void Queue::Apply(const Op& op, std::string_view what) {
  if (!op.apply) return;
  try {
    Result<> r = op.apply();
    if (!r) base::Log("persist", "{}: {}", what, r.error());
  } catch (const std::exception& e) {
    base::Log("persist", "{}: {}", what, e.what());
  } catch (...) {
    base::Log("persist", "{}: unknown exception", what);
  }
}

}  // namespace quorel::persist
