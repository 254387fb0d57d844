/*
 * Keeps a two-level map behind one mutex, from session to call to that call's cancel operation.
 * Begin puts an entry in and End takes it out; between the two, Cancel and Running can find it
 * from another thread. Cancel leaves the entry in place, so a cancelled call still counts as
 * running until End.
 */
#include "internal/agent/step_registry.h"

#include <utility>

namespace quorel::agent {

bool StepRegistry::Begin(std::string_view session_id, std::string_view call_id,
                         base::CancelFunc cancel) {
  if (session_id.empty() || call_id.empty()) return false;
  std::lock_guard lock(mu_);
  // This may create the session's table, but never leaves it empty: emplace fails only on a
  // duplicate, and then the table already held that call.
  auto& calls = runs_[std::string(session_id)];
  return calls.emplace(std::string(call_id), std::move(cancel)).second;
}

void StepRegistry::End(std::string_view session_id, std::string_view call_id) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(session_id);
  if (it == runs_.end()) return;
  if (auto call = it->second.find(call_id); call != it->second.end()) it->second.erase(call);
  if (it->second.empty()) runs_.erase(it);
}

bool StepRegistry::Cancel(std::string_view session_id, std::string_view call_id) {
  if (session_id.empty() || call_id.empty()) return false;
  // Filled under the lock and called after it is released: an operation that came back to End or
  // Running under the lock would block on mu_, which is not recursive.
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(session_id);
    if (it == runs_.end()) return false;
    auto call = it->second.find(call_id);
    if (call == it->second.end()) return false;
    cancel = call->second;
  }
  // An entry with an empty function is skipped here, yet the result is still true because the call
  // was registered.
  if (cancel) cancel();
  return true;
}

bool StepRegistry::Running(std::string_view session_id, std::string_view call_id) const {
  std::lock_guard lock(mu_);
  auto it = runs_.find(session_id);
  return it != runs_.end() && it->second.contains(call_id);
}

}  // namespace quorel::agent
