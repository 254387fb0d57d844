#pragma once
// ToolPipeline: the one road of every tool call a model makes. Pre-hooks may
// refuse, skip or rewrite the call; the executor runs the tool; post-hooks see
// the result and may add feedback for the model. Run may be called from many
// threads at once; the hook lists are fixed before the first call.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/permissions/permissions.h"
#include "internal/provider/message.h"
#include "internal/tools/tool.h"

namespace quorel::tools {

// The state of one tool call, made by the caller and passed to every hook.
struct HookContext {
  // The model's call; must be set. Shared with the caller: the permission step
  // may replace its arguments.
  provider::ToolCall* tool_call = nullptr;
  std::string mode{};                                  // the session's work mode
  permissions::PermissionCheck perm_check{};           // may be empty
  permissions::PermissionCheckArgs perm_check_args{};  // may be empty
  std::string risk{};                                  // filled by Run from the registry
  bool external = false;                               // filled by Run from the registry
  std::string skip_reason{};                           // why a pre-hook skipped the call
  // Set by the permission step: the user was asked and agreed. Commands the
  // user approved get a writable sandbox; what ran unasked stays read-only.
  bool approved = false;
  std::string session_id{};
  std::string output{};    // the result text, set by Run before the post-hooks
  std::string error{};     // the error text, set by Run before the post-hooks
  std::string feedback{};  // what post-hooks want the model to see with the result
};

// A pre-hook returns an error to fail the call, true to skip it (after
// setting skip_reason), false to let it go on. A post-hook's value means
// nothing and its error is only logged.
using ToolHook = std::function<base::Result<bool>(const base::Context&, HookContext&)>;

// The outcome of one call.
struct PipelineResult {
  std::string tool_call_id{};
  std::string output{};
  std::string error{};
  bool skipped = false;
  std::string skip_reason{};
  // Set when the tool refused a path outside the workspace or a protected file.
  std::optional<provider::ToolDenied> denied{};
};

// Runs a tool by name with the given arguments (the registry's Execute).
using ToolExecutor =
    std::function<ToolOutput(const base::Context&, std::string_view name, std::string_view args)>;
// The risk and origin of a tool by name (the registry's Meta), nullopt when unknown.
using ToolMetaResolver = std::function<std::optional<ToolMeta>(std::string_view name)>;

class ToolPipeline {
 public:
  explicit ToolPipeline(ToolExecutor executor);
  ToolPipeline(const ToolPipeline&) = delete;
  ToolPipeline& operator=(const ToolPipeline&) = delete;

  // Assembly: add every hook before the first Run.
  void AddPreHook(ToolHook hook);
  void AddPostHook(ToolHook hook);
  // May be set or replaced at any time.
  void SetMetaResolver(ToolMetaResolver resolver);

  // Runs one call: pre-hooks in order (the first error or skip ends the call),
  // the executor, then the post-hooks; feedback of the post-hooks is appended
  // to the output after a blank line. The executor's context carries the
  // call's CommandGrant (the mode, and whether the user approved it). Every
  // text of the result has its control characters and bytes that are not
  // text escaped (CleanToolText), whichever tool or hook made it.
  PipelineResult Run(const base::Context& ctx, HookContext& hc) const;

 private:
  ToolExecutor executor_;
  std::vector<ToolHook> pre_hooks_;
  std::vector<ToolHook> post_hooks_;
  mutable std::mutex mu_;  // guards meta_resolver_ only
  std::shared_ptr<const ToolMetaResolver> meta_resolver_;
};

}  // namespace quorel::tools
