/*
 * Passes session states from Update to Take by swapping two buffers under the lock, so Take itself
 * copies no session.
 */
#include "internal/agent/session_save_copy.h"

#include <utility>

namespace quorel::agent {

void SessionSaveCopy::Update(const session::Session& live) {
  std::lock_guard lock(mu_);
  session::AssignSession(pending_, live);
  dirty_ = true;
}

session::Session& SessionSaveCopy::Take() {
  std::lock_guard lock(mu_);
  if (dirty_) {
    std::swap(pending_, writing_);
    dirty_ = false;
  }
  return writing_;
}

}  // namespace quorel::agent
