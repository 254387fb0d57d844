#pragma once
// TurnHooks: the user's commands around a turn: prompt hooks before it (they
// may put text in front of the message or block it) and stop hooks at its end
// (they may send the turn back to work).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace quorel::agent {

struct PromptHookResult {
  std::string message{};       // the message to use
  std::string block_reason{};  // not empty: the prompt is blocked
};

struct StopHookResult {
  bool blocked = false;
  std::string reason{};
  std::vector<std::string> notices{};
};

class TurnHooks {
 public:
  virtual ~TurnHooks() = default;
  // Whether any prompt or stop hook is configured.
  virtual bool Enabled() const = 0;
  virtual PromptHookResult RunPromptHooks(const base::Context& ctx, std::string_view session_id,
                                          std::string_view message, bool fresh_session) = 0;
  virtual StopHookResult RunStopHooks(const base::Context& ctx, std::string_view session_id,
                                      bool stop_hook_active) = 0;
};

}  // namespace quorel::agent
