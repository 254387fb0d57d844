#pragma once
// UserTurnHooks: the user's "UserPromptSubmit", "SessionStart" and "Stop" hook
// commands around a turn, run through the loaded hook configuration. What a
// hook prints that reaches the model is capped and passes the workspace-text
// injection filter. Read-only after construction; thread-safe.

#include <cstddef>
#include <string>

#include "internal/agent/turn_hooks.h"

namespace quorel::tools {
class UserHooks;
}  // namespace quorel::tools

namespace quorel::agent {

// Characters of one hook's output (or stop reason) that may enter the prompt.
inline constexpr size_t kMaxHookPromptRunes = 8000;
// Stop-hook blocks a turn honours; the next one is reported and ignored.
inline constexpr int kMaxStopHookBlocks = 3;

class UserTurnHooks final : public TurnHooks {
 public:
  // `hooks` is borrowed and may be null (no configuration); the commands run
  // in its workspace.
  explicit UserTurnHooks(const tools::UserHooks* hooks);

  bool Enabled() const override;
  PromptHookResult RunPromptHooks(const base::Context& ctx, std::string_view session_id,
                                  std::string_view message, bool fresh_session) override;
  StopHookResult RunStopHooks(const base::Context& ctx, std::string_view session_id,
                              bool stop_hook_active) override;

 private:
  const tools::UserHooks* hooks_;
};

// A hook's text on its way into the prompt: injection lines dropped, cut to
// kMaxHookPromptRunes with a marker.
std::string HookTextForPrompt(std::string_view text);

}  // namespace quorel::agent
