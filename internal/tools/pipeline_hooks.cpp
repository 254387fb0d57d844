#include "internal/tools/pipeline_hooks.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/redact/redact.h"
#include "internal/tools/command_guard.h"
#include "internal/tools/shell/sandbox.h"

namespace quorel::tools {

ToolHook SafetyHook() {
  return [](const base::Context&, HookContext& hc) -> base::Result<bool> {
    const provider::ToolCall& call = *hc.tool_call;
    const std::string& tool = call.function.name;
    if (tool != "bash" && tool != "powershell") return false;
    std::string command = ExtractCommand(call.function.arguments);
    std::optional<DangerMatch> match = MatchDanger(command);
    if (!match) return false;
    hc.skip_reason =
        fmt::format("Blocked by safety guard: {} — {}", match->name, match->description);
    base::Log("guard", "blocked {} ({}): {}", tool, match->name, CommandPreview(command));
    return true;
  };
}

ToolHook ExternalPreToolHook(const ToolUseHooks* hooks) {
  return [hooks](const base::Context& ctx, HookContext& hc) -> base::Result<bool> {
    if (hooks == nullptr || !hooks->Enabled(HookEvent::kPreToolUse)) return false;
    const provider::ToolCall& call = *hc.tool_call;
    std::vector<HookOutcome> outcomes =
        hooks->RunPreToolUse(ctx, hc.session_id, call.function.name, call.function.arguments);
    for (const HookOutcome& o : outcomes) {
      if (!o.error.empty()) {
        base::Log("hooks", "PreToolUse {}: {}", base::Quote(o.command), o.error);
      }
      if (o.block) {
        base::Log("hooks", "PreToolUse {} blocked {}: {}", base::Quote(o.command),
                  call.function.name, o.reason);
        hc.skip_reason = "blocked by a PreToolUse hook: " + o.reason;
        return true;
      }
      if (!o.output.empty()) {
        base::Log("hooks", "PreToolUse {}: {}", base::Quote(o.command), o.output);
      }
    }
    return false;
  };
}

ToolHook PermissionHook() {
  return [](const base::Context& ctx, HookContext& hc) -> base::Result<bool> {
    if (!hc.perm_check_args && !hc.perm_check) return false;
    provider::ToolCall& call = *hc.tool_call;
    permissions::Request request{.tool = call.function.name,
                                 .args = call.function.arguments,
                                 .mode = hc.mode,
                                 .external = hc.external};
    permissions::Decision answer;
    if (hc.perm_check_args) {
      QUOREL_ASSIGN_OR_RETURN(answer, hc.perm_check_args(ctx, request));
    } else {
      QUOREL_ASSIGN_OR_RETURN(answer.allowed, hc.perm_check(ctx, request));
    }
    if (!answer.allowed) {
      base::Log("pipeline", "tool {} rejected by permission policy", call.function.name);
      return true;
    }
    hc.approved = answer.asked;
    if (answer.edited_args.empty() || answer.edited_args == call.function.arguments) return false;
    if (base::ParseJson(answer.edited_args)) {
      call.function.arguments = std::move(answer.edited_args);
      base::Log("pipeline", "tool {}: arguments edited by the user at the permission step",
                call.function.name);
      return false;
    }
    // Not JSON: the user wrote an instruction instead of arguments.
    hc.skip_reason = fmt::format(
        "Tool {} was NOT run: the human asked for something else instead. Do what the human "
        "asks: {}",
        call.function.name, answer.edited_args);
    base::Log("pipeline",
              "tool {}: human asked for something else at the permission step — the original "
              "call was not run",
              call.function.name);
    return true;
  };
}

ToolHook LogHook() {
  return [](const base::Context&, HookContext& hc) -> base::Result<bool> {
    const provider::ToolCall& call = *hc.tool_call;
    base::Log("tool", "{} {}", call.function.name, redact::Redact(call.function.arguments));
    return false;
  };
}

ToolHook ExternalPostToolHook(const ToolUseHooks* hooks) {
  return [hooks](const base::Context& ctx, HookContext& hc) -> base::Result<bool> {
    if (hooks == nullptr || !hooks->Enabled(HookEvent::kPostToolUse)) return false;
    const provider::ToolCall& call = *hc.tool_call;
    std::string result = redact::Redact(hc.output);
    if (!hc.error.empty()) {
      if (!result.empty()) result += '\n';
      result += redact::Redact(hc.error);
    }
    std::vector<HookOutcome> outcomes = hooks->RunPostToolUse(
        ctx, hc.session_id, call.function.name, call.function.arguments, result);
    for (const HookOutcome& o : outcomes) {
      if (!o.error.empty()) {
        base::Log("hooks", "PostToolUse {}: {}", base::Quote(o.command), o.error);
      }
      if (o.block) {
        base::Log("hooks", "PostToolUse {} blocked {}: {}", base::Quote(o.command),
                  call.function.name, o.reason);
        if (!hc.feedback.empty()) hc.feedback += '\n';
        hc.feedback += "PostToolUse hook feedback: " + o.reason;
      }
      if (!o.output.empty()) {
        base::Log("hooks", "PostToolUse {}: {}", base::Quote(o.command), o.output);
      }
    }
    return false;
  };
}

std::unique_ptr<ToolPipeline> NewAgentPipeline(const Registry& registry,
                                               const ToolUseHooks* hooks) {
  auto pipeline = std::make_unique<ToolPipeline>(
      [&registry](const base::Context& ctx, std::string_view name, std::string_view args) {
        return registry.Execute(ctx, name, args);
      });
  pipeline->SetMetaResolver([&registry](std::string_view name) { return registry.Meta(name); });
  pipeline->AddPreHook(SafetyHook());
  pipeline->AddPreHook(ExternalPreToolHook(hooks));
  pipeline->AddPreHook(PermissionHook());
  pipeline->AddPreHook(LogHook());
  pipeline->AddPostHook(ExternalPostToolHook(hooks));
  // Probed now, at start-up, so that its status line comes with the others.
  Sandbox::Default();
  return pipeline;
}

}  // namespace quorel::tools
