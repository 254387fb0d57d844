/*
 * Keeps a session's slot as a key in held_: Acquire waits until the key is absent and inserts it,
 * and the destructor of the returned Hold calls Release, which erases the key.
 */
#include "internal/app/turn_slots.h"

namespace quorel::app {

base::Result<TurnSlots::Hold> TurnSlots::Acquire(const base::Context& ctx,
                                                 std::string_view session_id) {
  std::unique_lock lock(mu_);
  const bool free = ctx.Wait(cv_, lock, [&] { return !held_.contains(session_id); });
  if (!free) {
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    return base::Fail(base::kCancelled, "turn slot of {}: wait ended", session_id);
  }
  held_.emplace(std::string(session_id), 1);
  return Hold(this, std::string(session_id));
}

void TurnSlots::Release(const std::string& id) {
  {
    std::lock_guard lock(mu_);
    held_.erase(id);
  }
  // Waiters of all sessions share cv_, so waking only one could pick a waiter of another session
  // and leave the right one asleep.
  cv_.notify_all();
}

}  // namespace quorel::app
