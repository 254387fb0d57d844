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
  if (capture_ != nullptr) {
    std::lock_guard lock(mu_);
    if (!closing_) {
      if (queue_.size() < max_queue_) {
        queue_.push_back(std::move(e));
        ++queued_;
        queued = true;
      } else {
        dropped_first = dropped_++ == 0;
      }
    }
  }
  // The capture gives an entry without a code its fallback code; the ring
  // shows the same code at once.
  if (queued && ringed.code.empty() && !manual) ringed.code = FallbackCode(ringed);
  ring_.Push(std::move(ringed));
  if (queued) cv_.notify_one();
  if (dropped_first) {
    base::Log("diag-capture", "очередь фиксации полна ({}): новые записи только в кольце",
              max_queue_);
  }
}

void Pipeline::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return closing_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    const std::string code = e.code;
    base::Result<CaptureStore::Captured> r = capture_->Capture(std::move(e));
    if (!r) {
      base::Log("diag-capture", "{}: {}", code, r.error().What());
    } else if (wake_) {
      wake_();
    }
    lock.lock();
    ++finished_;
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
