/*
 * Turns the outcomes of hook commands into changes to a turn: text in front of the user's message,
 * a refusal, or a reason to carry on after a stop. The runners behind hooks_ supply the outcomes,
 * which are handled in order, with errors only logged. Prompt hooks end at the first block, while
 * stop hooks gather the reasons of all blocks.
 */
#include "internal/agent/hooks/user_turn_hooks.h"

#include <utility>

#include "internal/agent/context_filter.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/tools/user_hooks.h"

namespace quorel::agent {

std::string HookTextForPrompt(std::string_view text) {
  // Filtering comes first, so dropped lines use up none of the cap and the filter sees each line
  // before it is cut.
  return CutWithMarker(SanitizeContextFile(text), kMaxHookPromptRunes);
}

UserTurnHooks::UserTurnHooks(const tools::UserHooks* hooks) : hooks_(hooks) {}

bool UserTurnHooks::Enabled() const {
  return hooks_ != nullptr && (hooks_->Enabled(tools::HookEvent::kUserPromptSubmit) ||
                               hooks_->Enabled(tools::HookEvent::kSessionStart) ||
                               hooks_->Enabled(tools::HookEvent::kStop));
}

PromptHookResult UserTurnHooks::RunPromptHooks(const base::Context& ctx,
                                               std::string_view session_id,
                                               std::string_view message, bool fresh_session) {
  PromptHookResult result{std::string(message), {}};
  if (hooks_ == nullptr) return result;
  auto prepend = [&](const std::string& output) {
    if (output.empty()) return;
    std::string text = HookTextForPrompt(output);
    // The filter may leave nothing, and then no empty paragraph is added.
    if (text.empty()) return;
    // Later output lands in front: A, then B, before the message M gives "B\n\nA\n\nM".
    // SessionStart output comes later still and so ends up first.
    result.message = text + "\n\n" + result.message;
  };
  if (hooks_->Enabled(tools::HookEvent::kUserPromptSubmit)) {
    for (const tools::HookOutcome& o : hooks_->RunUserPromptSubmit(ctx, session_id, message)) {
      if (!o.error.empty()) {
        base::Log("hooks", "UserPromptSubmit {}: {}", base::Quote(o.command), o.error);
      }
      if (o.block) {
        result.block_reason = o.reason;
        // The default keeps a refusal apart from the empty reason of a message that was let
        // through.
        if (result.block_reason.empty()) result.block_reason = "hook exited with code 2";
        // Leaves at once, so later outcomes are ignored and SessionStart hooks do not run.
        return result;
      }
      prepend(o.output);
    }
  }
  if (fresh_session && hooks_->Enabled(tools::HookEvent::kSessionStart)) {
    for (const tools::HookOutcome& o : hooks_->RunSessionStart(ctx, session_id)) {
      if (!o.error.empty()) {
        base::Log("hooks", "SessionStart {}: {}", base::Quote(o.command), o.error);
      }
      prepend(o.output);
    }
  }
  return result;
}

StopHookResult UserTurnHooks::RunStopHooks(const base::Context& ctx, std::string_view session_id,
                                           bool stop_hook_active) {
  StopHookResult result;
  if (hooks_ == nullptr || !hooks_->Enabled(tools::HookEvent::kStop)) return result;
  for (const tools::HookOutcome& o : hooks_->RunStop(ctx, session_id, stop_hook_active)) {
    if (!o.error.empty()) base::Log("hooks", "Stop {}: {}", base::Quote(o.command), o.error);
    if (o.block) {
      base::Log("hooks", "Stop {} blocked the turn end: {}", base::Quote(o.command), o.reason);
      // The loop goes on after a block. The cap applies to each reason separately, so the joined
      // text can be longer than it.
      result.blocked = true;
      if (!result.reason.empty()) result.reason += "\n";
      // The reason goes back to the model as a message.
      result.reason += HookTextForPrompt(o.reason);
    }
    // Output is kept as a notice whether or not the hook blocked.
    if (!o.output.empty()) result.notices.push_back(o.output);
  }
  return result;
}

}  // namespace quorel::agent
