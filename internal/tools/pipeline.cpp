#include "internal/tools/pipeline.h"

#include <utility>

#include "internal/base/log.h"
#include "internal/tools/escaped_text.h"
#include "internal/tools/files/confine.h"
#include "internal/tools/shell/sandbox.h"

namespace quorel::tools {

ToolPipeline::ToolPipeline(ToolExecutor executor) : executor_(std::move(executor)) {}

void ToolPipeline::AddPreHook(ToolHook hook) { pre_hooks_.push_back(std::move(hook)); }

void ToolPipeline::AddPostHook(ToolHook hook) { post_hooks_.push_back(std::move(hook)); }

void ToolPipeline::SetMetaResolver(ToolMetaResolver resolver) {
  auto shared = resolver ? std::make_shared<const ToolMetaResolver>(std::move(resolver)) : nullptr;
  std::lock_guard lock(mu_);
  meta_resolver_ = std::move(shared);
}

PipelineResult ToolPipeline::Run(const base::Context& ctx, HookContext& hc) const {
  PipelineResult result;
  if (hc.tool_call == nullptr) {
    result.error = "tool pipeline: no tool call";
    return result;
  }
  provider::ToolCall& call = *hc.tool_call;
  result.tool_call_id = call.id;

  std::shared_ptr<const ToolMetaResolver> resolver;
  {
    std::lock_guard lock(mu_);
    resolver = meta_resolver_;
  }
  if (resolver != nullptr) {
    if (std::optional<ToolMeta> meta = (*resolver)(call.function.name)) {
      hc.external = meta->external;
      hc.risk = std::move(meta->risk);
    }
  }

  for (const ToolHook& hook : pre_hooks_) {
    base::Result<bool> verdict = hook(ctx, hc);
    if (!verdict) {
      result.error = CleanToolText(verdict.error().What());
      return result;
    }
    if (*verdict) {
      result.skipped = true;
      result.skip_reason = CleanToolText(hc.skip_reason);
      return result;
    }
  }

  const base::Context exec_ctx =
      WithCommandGrant(ctx, CommandGrant{.mode = hc.mode, .approved = hc.approved});
  ToolOutput out = executor_
                       ? executor_(exec_ctx, call.function.name, call.function.arguments)
                       : ToolOutput(base::Error(base::kInternal, "tool pipeline: no executor"));
  // Whatever made the result (a file's bytes, a command's output, an outside
  // server), control characters and bytes that are not text reach neither
  // the model nor the card as they are: a terminal escape or a lone carriage
  // return could make the card show something else than the model reads.
  result.output = CleanToolText(std::move(out.text));
  if (out.error) {
    result.error = CleanToolText(out.error->What());
    if (const PathDeniedError* denial = FindPathDenied(*out.error)) {
      // A confinement refusal keeps the handler's text and tells the UI what was refused.
      result.denied = provider::ToolDenied{.tool = call.function.name,
                                           .reason = denial->reason,
                                           .path = CleanToolText(denial->path),
                                           .detail = result.error};
    } else {
      result.output = result.error;
    }
  }
  hc.output = result.output;
  hc.error = result.error;

  for (const ToolHook& hook : post_hooks_) {
    base::Result<bool> done = hook(ctx, hc);
    if (!done) base::Log("pipeline", "post-hook error: {}", done.error().What());
  }

  if (!hc.feedback.empty()) {
    if (!result.output.empty()) result.output += "\n\n";
    result.output += CleanToolText(hc.feedback);
  }
  return result;
}

}  // namespace quorel::tools
