/*
 * Turns a WireEvent into one JSON object and makes changed copies of events. ToJson gives each
 * event a fresh writer, and WriteEvent puts the keys down in a fixed order, leaving out empty
 * fields through Str, Int and Opt. Opt passes a payload that is present to the Write overload for
 * its type, which decides for itself which inner keys may be missing. The With methods leave their
 * source event untouched, so calls can be chained.
 */
#include "internal/protocol/wire_event.h"

#include <utility>

#include "internal/base/json.h"

namespace quorel::protocol {
namespace {

using base::JsonWriter;

// An empty string and a missing key mean the same on the wire. Keys that must appear even when
// empty go through w.Field directly.
void Str(JsonWriter& w, std::string_view key, const std::string& v) {
  if (!v.empty()) w.Field(key, v);
}
// Drops only 0; a negative value is still written.
void Int(JsonWriter& w, std::string_view key, int64_t v) {
  if (v != 0) w.Field(key, v);
}
// Writes the key even for an empty list, as []. Callers that want the key left out test for
// emptiness first.
void Texts(JsonWriter& w, std::string_view key, const std::vector<std::string>& v) {
  w.Key(key).BeginArray();
  for (const auto& s : v) w.String(s);
  w.EndArray();
}

// The total is written as the payload holds it, not summed here, so whoever fills the payload must
// keep it in step with the other two.
void Write(JsonWriter& w, const UsagePayload& u) {
  w.BeginObject()
      .Field("input_tokens", u.input_tokens)
      .Field("output_tokens", u.output_tokens)
      .Field("total_tokens", u.total_tokens)
      .EndObject();
}

void Write(JsonWriter& w, const CostPayload& c) {
  w.BeginObject()
      .Field("input_cost", c.input_cost)
      .Field("output_cost", c.output_cost)
      .Field("total_cost", c.total_cost)
      .EndObject();
}

void Write(JsonWriter& w, const SessionLimitsPayload& l) {
  w.BeginObject().Field("token_limit", l.token_limit).Field("cost_limit", l.cost_limit).EndObject();
}

// The optional keys sit between required ones, so the chain of calls is split around them to keep
// the key order.
void Write(JsonWriter& w, const CacheDiagPayload& d) {
  w.BeginObject()
      .Field("system_hash", d.system_hash)
      .Field("tools_hash", d.tools_hash)
      .Field("head_hash", d.head_hash);
  Str(w, "intent", d.intent);
  Str(w, "miss_cause", d.miss_cause);
  if (!d.changed.empty()) Texts(w, "changed", d.changed);
  w.Field("hit_ratio", d.hit_ratio).Field("compaction", d.compaction).EndObject();
}

void Write(JsonWriter& w, const ToolReceiptPayload& r) {
  w.BeginObject()
      .Field("id", r.id)
      .Field("name", r.name)
      .Field("status", r.status)
      .Field("duration_ms", r.duration_ms);
  Str(w, "risk", r.risk);
  Str(w, "input_preview", r.input_preview);
  w.Field("output_chars", r.output_chars);
  Str(w, "error", r.error);
  Str(w, "session_id", r.session_id);
  w.EndObject();
}

void Write(JsonWriter& w, const ForkPayload& f) {
  w.BeginObject().Field("session_id", f.session_id).Field("parent_id", f.parent_id);
  Str(w, "name", f.name);
  w.EndObject();
}

void Write(JsonWriter& w, const SteerPayload& s) {
  w.BeginObject();
  Texts(w, "texts", s.texts);
  Str(w, "reason", s.reason);
  w.EndObject();
}

void Write(JsonWriter& w, const SkipStepPayload& s) {
  w.BeginObject().Field("id", s.id);
  Str(w, "reason", s.reason);
  w.EndObject();
}

// Questions and answers share this payload, so each key is optional: an answer that only declines
// becomes {"declined":true}.
void Write(JsonWriter& w, const QuestionPayload& q) {
  w.BeginObject();
  Str(w, "question", q.question);
  if (!q.options.empty()) Texts(w, "options", q.options);
  Str(w, "default", q.default_answer);
  Int(w, "timeout_s", q.timeout_s);
  Int(w, "deadline_ms", q.deadline_ms);
  Str(w, "text", q.text);
  if (q.declined) w.Field("declined", true);
  if (q.timed_out) w.Field("timed_out", true);
  w.EndObject();
}

// Only an absent payload drops the key; one that is present but full of zeros is written. A Write
// overload for a new payload type must stand above this template, because argument-dependent
// lookup does not search the unnamed namespace.
template <class T>
void Opt(JsonWriter& w, std::string_view key, const std::optional<T>& v) {
  if (!v) return;
  w.Key(key);
  Write(w, *v);
}

// The order of the calls below is the order of the keys, and tests compare whole strings, so
// moving a line changes the output. The type is written even when empty.
void WriteEvent(JsonWriter& w, const WireEvent& e) {
  w.BeginObject().Field("type", e.type);
  Str(w, "session_id", e.session_id);
  Str(w, "delta", e.delta);
  Str(w, "reasoning", e.reasoning);
  Str(w, "content", e.content);
  Int(w, "elapsed_ms", e.elapsed_ms);
  Str(w, "code", e.code);
  if (!e.tool_calls.empty()) {
    w.Key("tool_calls").BeginArray();
    for (const auto& call : e.tool_calls) provider::WriteJson(w, call);
    w.EndArray();
  }
  Str(w, "id", e.id);
  Str(w, "tool", e.tool);
  Str(w, "name", e.name);
  Str(w, "action", e.action);
  Str(w, "status", e.status);
  Str(w, "tool_call_id", e.tool_call_id);
  Str(w, "output", e.output);
  Str(w, "error", e.error);
  Str(w, "args", e.args);
  Str(w, "mode", e.mode);
  Opt(w, "usage", e.usage);
  Opt(w, "cost", e.cost);
  Str(w, "model", e.model);
  Opt(w, "limits", e.limits);
  Str(w, "message", e.message);
  Opt(w, "cache_diag", e.cache_diag);
  Opt(w, "tool_receipt", e.tool_receipt);
  Opt(w, "fork", e.fork);
  Opt(w, "steer", e.steer);
  Opt(w, "step", e.step);
  Opt(w, "question", e.question);
  w.EndObject();
}

}  // namespace

WireEvent WireEvent::WithSession(std::string id) const {
  WireEvent copy = *this;
  copy.session_id = std::move(id);
  return copy;
}

// Passing nullopt clears limits set earlier, and the key then disappears from the JSON.
WireEvent WireEvent::WithLimits(std::optional<SessionLimitsPayload> l) const {
  WireEvent copy = *this;
  copy.limits = std::move(l);
  return copy;
}

WireEvent WireEvent::WithElapsed(std::chrono::nanoseconds d) const {
  WireEvent copy = *this;
  // The cast cuts off the fraction: 1999999 ns becomes 1. A positive time under one millisecond
  // becomes 0, which replaces an earlier value and leaves the key out.
  if (d > std::chrono::nanoseconds::zero()) {
    copy.elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  return copy;
}

std::string ToJson(const WireEvent& e) {
  JsonWriter w;
  WriteEvent(w, e);
  return w.Take();
}

// Adds no separator, so a caller that batches events has to put its own between them.
void AppendJson(const WireEvent& e, std::string& out) { out += ToJson(e); }

}  // namespace quorel::protocol
