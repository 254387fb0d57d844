#pragma once
// SessionSaveCopy: the copy of a session that its queued saves write. The
// turn brings it up to date after every change, copying only the messages
// that differ from it; the save queue's writer takes the newest state. The
// writer's buffer goes back to the turn in exchange, so a save copies only
// what the session gained since the last state written. Thread-safe between
// one or more producers and the one writer thread.

#include <mutex>

#include "internal/session/session.h"

namespace quorel::agent {

class SessionSaveCopy {
 public:
  // Makes the newest state equal to `live`.
  void Update(const session::Session& live);
  // The newest state handed over; the writer thread's alone until its next
  // Take (a Take without an Update since gives the same state again).
  session::Session& Take();

 private:
  std::mutex mu_;
  session::Session pending_;  // guarded by mu_
  bool dirty_ = false;        // pending_ is newer than writing_; guarded by mu_
  session::Session writing_;  // the writer's alone
};

}  // namespace quorel::agent
