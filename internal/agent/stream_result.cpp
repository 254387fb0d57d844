/*
 * Writes the turn's records as JSON, with one WriteJson overload per record. An overload opens and
 * closes its own object, so a nested record is written by giving its key and then calling its
 * overload. Keys come out in the order of the code, and ToJson runs the two outer records through
 * a fresh writer. StreamResult leaves out what is unset, while ChatResult writes its four keys in
 * all cases.
 */
#include "internal/agent/stream_result.h"

namespace quorel::agent {

void WriteJson(base::JsonWriter& w, const ToolRunStatus& s) {
  w.BeginObject()
      .Field("id", s.id)
      .Field("name", s.name)
      .Field("action", s.action)
      .Field("status", s.status);
  // Only the reason is optional; the four fields above are written even when they are empty
  // strings.
  if (!s.reason.empty()) w.Field("reason", s.reason);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ToolOutputStatus& s) {
  w.BeginObject().Field("id", s.id).Field("name", s.name);
  if (!s.output.empty()) w.Field("output", s.output);
  if (!s.error.empty()) w.Field("error", s.error);
  // Presence of the optional decides, not its content. The key has to be followed directly by its
  // value, here the object that the provider's overload writes.
  if (s.denied) {
    w.Key("denied");
    provider::WriteJson(w, *s.denied);
  }
  w.EndObject();
}

// The two numbers are written even at zero, so a receipt with only id, name and status set still
// carries "duration_ms":0 and "output_chars":0. The optional texts are placed between and after
// them, which fixes the key order.
void WriteJson(base::JsonWriter& w, const ToolReceiptStatus& s) {
  w.BeginObject()
      .Field("id", s.id)
      .Field("name", s.name)
      .Field("status", s.status)
      .Field("duration_ms", s.duration_ms);
  if (!s.risk.empty()) w.Field("risk", s.risk);
  if (!s.input_preview.empty()) w.Field("input_preview", s.input_preview);
  w.Field("output_chars", s.output_chars);
  if (!s.error.empty()) w.Field("error", s.error);
  if (!s.session_id.empty()) w.Field("session_id", s.session_id);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ForkInfo& f) {
  w.BeginObject().Field("session_id", f.session_id).Field("parent_id", f.parent_id);
  if (!f.name.empty()) w.Field("name", f.name);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const CacheDiag& d) {
  w.BeginObject()
      .Field("system_hash", d.system_hash)
      .Field("tools_hash", d.tools_hash)
      .Field("head_hash", d.head_hash);
  if (!d.intent.empty()) w.Field("intent", d.intent);
  if (!d.miss_cause.empty()) w.Field("miss_cause", d.miss_cause);
  if (!d.changed.empty()) {
    w.Key("changed").BeginArray();
    for (const std::string& c : d.changed) w.String(c);
    w.EndArray();
  }
  // A zero is left out here, so a missing key means 0. The hit ratio and the compaction text below
  // are written even when they are 0 or empty.
  if (d.prefix_break != 0) w.Field("prefix_break", d.prefix_break);
  if (d.prefix_break_tokens != 0) w.Field("prefix_break_tokens", d.prefix_break_tokens);
  w.Field("hit_ratio", d.hit_ratio).Field("compaction", d.compaction);
  w.EndObject();
}

// A result that sets nothing becomes {}. Each field is tested by itself, so the function does not
// enforce which fields may come together.
void WriteJson(base::JsonWriter& w, const StreamResult& r) {
  w.BeginObject();
  if (!r.delta.empty()) w.Field("delta", r.delta);
  if (!r.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const provider::ToolCall& c : r.tool_calls) provider::WriteJson(w, c);
    w.EndArray();
  }
  if (r.usage) {
    w.Key("usage");
    provider::WriteJson(w, *r.usage);
  }
  if (r.done) w.Field("done", true);
  // Tested apart from done: a finished turn with 1500 gives "done":true,"elapsed_ms":1500, and one
  // with 0 gives only "done":true.
  if (r.elapsed_ms > 0) w.Field("elapsed_ms", r.elapsed_ms);
  if (!r.error.empty()) w.Field("error", r.error);
  if (!r.code.empty()) w.Field("code", r.code);
  if (r.thinking) w.Field("thinking", true);
  if (!r.thinking_text.empty()) w.Field("thinking_text", r.thinking_text);
  if (r.tool_run) {
    w.Key("tool_run");
    WriteJson(w, *r.tool_run);
  }
  if (r.tool_out) {
    // The key differs from the field's name, tool_out; readers of the JSON depend on the key.
    w.Key("tool_output");
    WriteJson(w, *r.tool_out);
  }
  if (!r.notice.empty()) w.Field("notice", r.notice);
  if (r.cache_diag) {
    w.Key("cache_diag");
    WriteJson(w, *r.cache_diag);
  }
  if (r.tool_receipt) {
    w.Key("tool_receipt");
    WriteJson(w, *r.tool_receipt);
  }
  if (r.fork) {
    w.Key("fork");
    WriteJson(w, *r.fork);
  }
  if (!r.steer_leftover.empty()) {
    w.Key("steer_leftover").BeginArray();
    for (const std::string& s : r.steer_leftover) w.String(s);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ChatResult& r) {
  w.BeginObject().Key("message");
  provider::WriteJson(w, r.message);
  // An empty list is written as [] and an unused usage as its zero counts, unlike in StreamResult,
  // where both keys would be absent.
  w.Key("tool_calls").BeginArray();
  for (const provider::ToolCall& c : r.tool_calls) provider::WriteJson(w, c);
  w.EndArray().Key("usage");
  provider::WriteJson(w, r.usage);
  w.Field("done", r.done).EndObject();
}

std::string ToJson(const StreamResult& result) {
  base::JsonWriter w;
  WriteJson(w, result);
  return w.Take();
}

std::string ToJson(const ChatResult& result) {
  base::JsonWriter w;
  WriteJson(w, result);
  return w.Take();
}

}  // namespace quorel::agent
