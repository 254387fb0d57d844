#pragma once
// StepRegistry: the tool calls that are running now, by session and call id,
// each with the cancel operation of its own context, so that the user can
// stop one call without ending the turn. Thread-safe; a cancel operation is
// never called under the registry's lock.

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace quorel::agent {

class StepRegistry {
 public:
  // Registers a running call; false when an id is empty or the call is
  // already registered (the first registration stays).
  bool Begin(std::string_view session_id, std::string_view call_id, base::CancelFunc cancel);
  // Removes the call (and the session's table once it is empty).
  void End(std::string_view session_id, std::string_view call_id);
  // Stops a running call; false when an id is empty or the call is not running.
  bool Cancel(std::string_view session_id, std::string_view call_id);
  // Whether the call is registered now.
  bool Running(std::string_view session_id, std::string_view call_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::map<std::string, base::CancelFunc, std::less<>>, std::less<>>
      runs_;  // guarded by mu_
};

}  // namespace quorel::agent
