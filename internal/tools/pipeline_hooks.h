#pragma once
// The hooks the agent installs in its tool pipeline, in this order: the
// command safety guard, the user's PreToolUse hook commands, the permission
// step and the log line before the call; the user's PostToolUse hook commands
// after it. Every hook is safe to run from many calls at once.

#include <memory>

#include "internal/tools/pipeline.h"
#include "internal/tools/registry.h"
#include "internal/tools/user_hooks.h"

namespace quorel::tools {

// Refuses bash and powershell calls whose command matches the danger table:
// skips them with "Blocked by safety guard: <name> — <description>".
ToolHook SafetyHook();

// Runs the user's PreToolUse hook commands; the first one that blocks skips
// the call with "blocked by a PreToolUse hook: <reason>". `hooks` is borrowed
// and outlives the pipeline; null means no hooks are configured.
ToolHook ExternalPreToolHook(const ToolUseHooks* hooks);

// Asks the permission callbacks of the call (the one that may edit arguments
// first). An error fails the call; a refusal skips it without a reason; an
// approval with edited arguments that are JSON replaces the call's arguments;
// an approval with any other edited text skips the call with the user's text
// as an instruction for the model.
ToolHook PermissionHook();

// Logs "[tool] <name> <arguments with secrets masked>".
ToolHook LogHook();

// Runs the user's PostToolUse hook commands with the redacted result; every
// block adds a "PostToolUse hook feedback: <reason>" line to the feedback.
// `hooks` as for ExternalPreToolHook.
ToolHook ExternalPostToolHook(const ToolUseHooks* hooks);

// The pipeline every tool call of the agent runs through: the registry runs
// the tools and tells their risk and origin; the pre-hooks are the safety
// guard, the PreToolUse commands, the permission step and the log line, in
// this order; the post-hook is the PostToolUse commands. Both arguments are
// borrowed and must outlive the pipeline; `hooks` may be null.
std::unique_ptr<ToolPipeline> NewAgentPipeline(const Registry& registry, const ToolUseHooks* hooks);

}  // namespace quorel::tools
