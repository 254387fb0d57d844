/*
 * Takes diagnostic entries from callers and passes each to the ring on the calling thread, while
 * one worker thread does the slow capture. Push and Run share the queue and its index by code
 * under mu_; pushes that repeat a code already waiting raise a count instead of taking a slot.
 * Close lets the worker drain the queue before joining it.
 */
#include "internal/diag/pipeline.h"

#include <utility>

#include "internal/base/log.h"

namespace quorel::diag {

Pipeline::Pipeline(Options options)
    : ring_(*options.ring),
      capture_(options.capture),
      wake_(std::move(options.wake)),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock::Get()),
      max_queue_(options.max_queue) {
  // Started last, once the members Run uses are initialised; without a capture store there is no
  // thread and nothing is queued.
  if (capture_ != nullptr) worker_ = std::thread([this] { Run(); });
}

Pipeline::~Pipeline() { Close(); }

void Pipeline::Push(Entry entry) {
  Entry e = SanitizeEntry(std::move(entry));
  if (e.timestamp == base::WallTime{}) e.timestamp = clock_.Now();
  const bool manual = e.source == "manual";
  Entry ringed = e;
  bool queued = false;
  bool dropped_first = false;
  bool merged = false;
  if (capture_ != nullptr) {
    // The code the capture will give it, so that repeats of one code merge.
    if (e.code.empty() && !manual) e.code = FallbackCode(e);
    std::lock_guard lock(mu_);
    if (!closing_) {
      // Manual entries never merge, so each keeps its own text and artifact.
      auto same = manual ? by_code_.end() : by_code_.find(e.code);
      if (same != by_code_.end()) {
        ++same->second->repeats;
        ++queued_;
        queued = true;
        merged = true;
      } else if (queue_.size() < max_queue_) {
        queue_.push_back({.entry = e});
        // The pointer stays valid because a deque moves no other elements on push_back or
        // pop_front.
        if (!manual) by_code_[e.code] = &queue_.back();
        ++queued_;
        queued = true;
      } else {
        // True for the first loss only, so a long overflow logs one line.
        dropped_first = dropped_++ == 0;
      }
    }
  }
  // The capture gives an entry without a code its fallback code; the ring
  // shows the same code at once.
  if (queued && ringed.code.empty() && !manual) ringed.code = FallbackCode(ringed);
  ring_.Push(std::move(ringed));
  if (queued && !merged) cv_.notify_one();
  if (dropped_first) {
    base::Log("diag-capture", "очередь фиксации полна ({}): новые записи только в кольце",
              max_queue_);
  }
}

void Pipeline::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    // Reached with an empty queue only when closing, so what was queued before Close is still
    // captured.
    if (queue_.empty()) return;
    Queued q = std::move(queue_.front());
    // A manual entry may carry the same code as a waiting automatic one; comparing addresses keeps
    // that one's index entry.
    if (auto it = by_code_.find(q.entry.code); it != by_code_.end() && it->second == &queue_.front()) {
      by_code_.erase(it);
    }
    queue_.pop_front();
    lock.unlock();
    const std::string code = q.entry.code;
    base::Result<CaptureStore::Captured> r = capture_->Capture(std::move(q.entry), q.repeats);
    if (!r) {
      base::Log("diag-capture", "{}: {}", code, r.error().What());
    } else if (wake_) {
      wake_();
    }
    lock.lock();
    // Adds the merged pushes too, as queued_ did: three pushes merged into one entry add 3.
    // Failures count as well, or Flush would wait forever.
    finished_ += static_cast<uint64_t>(q.repeats);
    done_cv_.notify_all();
  }
}

void Pipeline::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = queued_;
  done_cv_.wait(lock, [&] { return finished_ >= target; });
}

void Pipeline::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  done_cv_.notify_all();
}

uint64_t Pipeline::Dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

}  // namespace quorel::diag
