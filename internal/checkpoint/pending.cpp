/*
 * Hands one finished checkpoint from the thread that made it to those waiting, through a flag and
 * a point guarded by one mutex.
 */
#include "internal/checkpoint/pending.h"

#include <utility>

namespace quorel::checkpoint {

base::Result<Checkpoint> PendingSnapshot::Wait(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  // The flag is tested under the lock, so a Finish that came before this call is not missed.
  if (!ctx.Wait(cv_, lock, [this] { return done_; })) {
    if (auto err = ctx.Err(); !err) return err.error();
    return base::Error(base::kCancelled);
  }
  // Copied, not moved, so later waits get the same point.
  return point_;
}

void PendingSnapshot::Finish(Checkpoint point) {
  {
    std::lock_guard lock(mu_);
    point_ = std::move(point);
    done_ = true;
  }
  cv_.notify_all();
}

std::shared_ptr<Pending> DonePending(Checkpoint point) {
  auto pending = std::make_shared<PendingSnapshot>();
  pending->Finish(std::move(point));
  return pending;
}

}  // namespace quorel::checkpoint
