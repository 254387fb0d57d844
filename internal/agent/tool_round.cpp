#include "internal/agent/tool_round.h"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/result_send.h"
#include "internal/base/text.h"
#include "internal/permissions/permissions.h"
#include "internal/redact/redact.h"
#include "internal/tools/pipeline.h"
#include "internal/tools/registry.h"

namespace quorel::agent {
namespace {

// Output shown to the user for one call.
constexpr size_t kShownOutputChars = 2000;
// Longest argument preview.
constexpr size_t kPreviewRunes = 120;

StreamResult RunResult(ToolRunStatus status) {
  StreamResult r;
  r.tool_run = std::move(status);
  return r;
}

}  // namespace

std::string DenialMessage(const provider::ToolDenied& denied) {
  const std::string tool = denied.tool.empty() ? "tool" : denied.tool;
  if (denied.reason == "no_workspace") {
    return tool + ": denied — workspace is not configured (file access disabled)";
  }
  if (denied.reason == "outside_workspace") {
    if (denied.path.empty()) return tool + ": denied — path is outside the workspace";
    return tool + ": denied — path is outside the workspace: " + denied.path;
  }
  if (denied.detail.empty()) return tool + ": denied";
  return tool + ": denied — " + denied.detail;
}

std::string ArgPreview(std::string_view tool, std::string_view args) {
  (void)tool;
  std::string flat;
  flat.reserve(std::min(args.size(), kPreviewRunes * 4));
  bool space = false;
  for (char c : args) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      space = true;
      continue;
    }
    if (space && !flat.empty()) flat += ' ';
    space = false;
    flat += c;
    if (flat.size() > kPreviewRunes * 4) break;
  }
  flat = redact::Redact(flat);
  if (base::CountRunes(flat) <= kPreviewRunes) return flat;
  return base::TruncateRunes(flat, kPreviewRunes) + "…";
}

std::string PruneToolOutput(std::string_view output, size_t max_chars) {
  if (max_chars == 0 || output.size() <= max_chars) return std::string(output);
  const size_t head = 3 * max_chars / 5;
  const size_t tail = 2 * max_chars / 5;
  const size_t count = base::CountRunes(output);
  if (count <= head + tail) return std::string(output);
  std::string first = base::TruncateRunes(output, head);
  // The last `tail` characters: walk back over continuation bytes.
  size_t pos = output.size();
  for (size_t n = 0; n < tail && pos > 0; ++n) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(output[pos]) & 0xC0) == 0x80) --pos;
  }
  return fmt::format("{}\n[... {} chars omitted ...]\n{}", first, count - head - tail,
                     output.substr(pos));
}

SequentialToolRound::SequentialToolRound(const tools::ToolPipeline& pipeline,
                                         const tools::Registry& registry,
                                         const permissions::Engine& perm,
                                         ToolContextFunc tool_context)
    : pipeline_(pipeline),
      registry_(registry),
      perm_(perm),
      tool_context_(std::move(tool_context)) {}

DoomVerdict SequentialToolRound::Run(const base::Context& ctx, ToolRoundRequest& request,
                                     ResultChan& out) {
  session::Session& session = *request.session;
  const base::Context tool_ctx = tool_context_ ? tool_context_(ctx, session.id) : ctx;
  for (const provider::ToolCall& model_call : request.calls) {
    if (tool_ctx.Done()) break;
    provider::ToolCall call = model_call;
    const std::string& name = call.function.name;
    const std::string preview = ArgPreview(name, call.function.arguments);
    SafeSend(
        out, tool_ctx,
        RunResult(
            {.id = call.id, .name = name, .action = preview, .status = std::string(kToolRunning)}));
    const auto start = std::chrono::steady_clock::now();

    tools::HookContext hc;
    hc.tool_call = &call;
    hc.mode = request.mode;
    hc.session_id = session.id;
    hc.perm_check = [this](const base::Context& c, const permissions::Request& r) {
      return perm_.Check(c, r);
    };
    hc.perm_check_args = [this](const base::Context& c, const permissions::Request& r) {
      return perm_.CheckArgs(c, r);
    };
    tools::PipelineResult result = pipeline_.Run(tool_ctx, hc);

    std::vector<std::string> parts =
        redact::RedactParts({std::move(result.output), std::move(result.error)});
    result.output = std::move(parts[0]);
    result.error = std::move(parts[1]);
    if (result.denied) {
      std::vector<std::string> denial =
          redact::RedactParts({std::move(result.denied->path), std::move(result.denied->detail)});
      result.denied->path = std::move(denial[0]);
      result.denied->detail = std::move(denial[1]);
    }

    std::string content;
    ToolOutputStatus shown{.id = call.id, .name = name};
    if (result.denied) {
      content = DenialMessage(*result.denied);
      shown.error = result.error;
      shown.denied = result.denied;
    } else if (!result.skipped && result.error.empty()) {
      content = result.output;
    } else {
      content = result.output;
      if (result.skipped && !result.skip_reason.empty()) content = result.skip_reason;
      if (content.empty()) content = fmt::format("Tool {} rejected by permission policy", name);
      shown.error = result.error;
    }
    shown.output = PruneToolOutput(content, kShownOutputChars);
    StreamResult out_result;
    out_result.tool_out = std::move(shown);
    SafeSend(out, tool_ctx, std::move(out_result));

    ToolReceiptStatus receipt;
    receipt.id = call.id;
    receipt.name = name;
    receipt.status = !result.error.empty() ? "error" : result.skipped ? "skipped" : "ok";
    receipt.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - start)
                              .count();
    if (std::optional<tools::ToolMeta> meta = registry_.Meta(name)) receipt.risk = meta->risk;
    receipt.input_preview = preview;
    receipt.output_chars = static_cast<int64_t>(content.size());
    receipt.error = result.error;
    receipt.session_id = session.id;
    StreamResult receipt_result;
    receipt_result.tool_receipt = std::move(receipt);
    SafeSend(out, tool_ctx, std::move(receipt_result));

    provider::Message msg;
    msg.role = "tool";
    msg.tool_call_id = call.id;
    msg.name = name;
    msg.content = std::move(content);
    msg.denied = result.denied;
    session.messages.push_back(std::move(msg));

    SafeSend(out, tool_ctx,
             RunResult({.id = call.id,
                        .name = name,
                        .status = std::string(result.skipped ? kToolSkipped : kToolDone)}));
  }
  return {};
}

}  // namespace quorel::agent
