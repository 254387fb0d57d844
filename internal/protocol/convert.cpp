/*
 * Splits one agent stream result into the wire events it stands for. A result can carry several
 * things at once, so the filled parts are tested one after another and appended in a fixed order,
 * which is the order of the returned list. A result with nothing filled gives an empty list. The
 * input is only read, and its values are copied into the events.
 */
#include "internal/protocol/convert.h"

#include "internal/protocol/constructors.h"

namespace quorel::protocol {

std::vector<WireEvent> FromStreamResult(const agent::StreamResult& r) {
  std::vector<WireEvent> out;
  // At most one of these three is sent, and an error wins: a result with both error and done set
  // yields no "done" event.
  if (!r.error.empty()) {
    out.push_back(r.code.empty() ? Error(r.error) : ErrorCode(r.code, r.error));
  } else if (r.thinking) {
    out.push_back(Thinking());
  } else if (r.done) {
    out.push_back(Done().WithElapsed(std::chrono::milliseconds(r.elapsed_ms)));
  }
  // Independent of the chain above, so a result with done and a delta gives "done" first, then
  // "delta".
  if (!r.delta.empty()) out.push_back(Delta(r.delta));
  if (!r.thinking_text.empty()) out.push_back(ThinkingDelta(r.thinking_text));
  if (!r.notice.empty()) out.push_back(Notice(r.notice));
  if (!r.tool_calls.empty()) out.push_back(ToolCalls(r.tool_calls));
  if (r.tool_run)
    out.push_back(
        ToolRun(r.tool_run->id, r.tool_run->name, r.tool_run->action, r.tool_run->status));
  if (r.tool_out)
    out.push_back(
        ToolOutput(r.tool_out->id, r.tool_out->name, r.tool_out->output, r.tool_out->error));
  // A usage report with both counts at zero is dropped instead of being sent as an empty event.
  if (r.usage && (r.usage->input_tokens > 0 || r.usage->output_tokens > 0)) {
    out.push_back(Usage(r.usage->TotalInput(), r.usage->output_tokens));
  }
  if (r.cache_diag) {
    const auto& d = *r.cache_diag;
    out.push_back(CacheDiag({.system_hash = d.system_hash,
                             .tools_hash = d.tools_hash,
                             .head_hash = d.head_hash,
                             .intent = d.intent,
                             .miss_cause = d.miss_cause,
                             .changed = d.changed,
                             .hit_ratio = d.hit_ratio,
                             .compaction = d.compaction}));
  }
  if (r.tool_receipt) {
    const auto& t = *r.tool_receipt;
    out.push_back(ToolReceipt({.id = t.id,
                               .name = t.name,
                               .status = t.status,
                               .duration_ms = t.duration_ms,
                               .risk = t.risk,
                               .input_preview = t.input_preview,
                               .output_chars = t.output_chars,
                               .error = t.error,
                               .session_id = t.session_id}));
  }
  if (r.fork) out.push_back(SessionForked(r.fork->session_id, r.fork->parent_id, r.fork->name));
  // Leftover texts from a result carry the fixed reason "turn_over".
  if (!r.steer_leftover.empty()) out.push_back(SteerLeftover(r.steer_leftover, "turn_over"));
  return out;
}

}  // namespace quorel::protocol
