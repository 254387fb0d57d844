/*
 * Converts an error artifact to JSON text and back. The writer leaves out most empty or zero
 * fields, and the reader takes a missing key as that same empty or zero value, so the two must
 * change together. Helpers in the reader signal a wrong type by throwing, and ParseArtifact turns
 * the exception into an error result.
 */
#include "internal/diag/artifact.h"

#include <utility>

#include "internal/base/text.h"

namespace quorel::diag {
namespace {

// A missing key and an explicit null both give an empty string; a value of another type throws,
// which rejects the whole artifact.
std::string Str(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_string()) throw nlohmann::json::type_error::create(302, std::string(key) + " is not a string", nullptr);
  return it->get<std::string>();
}

int64_t Int(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  // A number written with a fraction or exponent is accepted and cut toward zero: 3.9 gives 3.
  if (it->is_number()) return static_cast<int64_t>(it->get<double>());
  throw nlohmann::json::type_error::create(302, std::string(key) + " is not a number", nullptr);
}

}  // namespace

// Writes a complete object as the value at the writer's current position, so the caller must have
// written the key first, as MarshalArtifact does. "version" is kept even when empty.
void WriteSnapshot(base::JsonWriter& w, const Snapshot& s) {
  w.BeginObject().Field("version", s.version);
  if (!s.session_id.empty()) w.Field("sessionId", s.session_id);
  if (!s.mode.empty()) w.Field("mode", s.mode);
  if (!s.model.empty()) w.Field("model", s.model);
  if (s.loop) {
    const LoopSnapshot& l = *s.loop;
    // "active" is written even when false: LoopSnapshot defaults to true, so leaving it out would
    // read back as true. The counters below default to zero and can be dropped.
    w.Key("loop").BeginObject().Field("active", l.active);
    if (l.fill_pct != 0) w.Field("fillPct", l.fill_pct);
    if (l.turn != 0) w.Field("turn", l.turn);
    if (!l.last_tool.empty()) w.Field("lastTool", l.last_tool);
    if (l.repeat_streak != 0) w.Field("repeatStreak", l.repeat_streak);
    if (l.diag_fail_streak != 0) w.Field("diagFailStreak", l.diag_fail_streak);
    w.EndObject();
  }
  if (s.timings.is_object()) w.Field("timings", s.timings);
  w.EndObject();
}

std::string MarshalArtifact(const ErrorArtifact& a, std::string_view indent) {
  base::JsonWriter w({.indent = std::string(indent)});
  w.BeginObject().Field("type", a.type).Field("code", a.code);
  if (!a.message.empty()) w.Field("message", a.message);
  if (a.meta.is_object() && !a.meta.empty()) w.Field("meta", a.meta);
  w.Field("timestamp", base::FormatRfc3339(a.timestamp, base::TimeZone::kUtc));
  w.Key("snapshot");
  WriteSnapshot(w, a.snapshot);
  w.Field("source", a.source);
  w.EndObject();
  return w.Take();
}

// Strictness differs by field: a string or counter of the wrong type fails the parse, while
// "meta", "snapshot", "loop", "timings", "active" and "fillPct" are skipped and keep their
// defaults.
base::Result<ErrorArtifact> ParseArtifact(std::string_view bytes) {
  try {
    const nlohmann::json j = nlohmann::json::parse(bytes);
    if (!j.is_object()) return base::Fail(base::kInvalidArgument, "артефакт не объект JSON");
    ErrorArtifact a;
    a.type = Str(j, "type");
    a.code = Str(j, "code");
    a.message = Str(j, "message");
    if (auto it = j.find("meta"); it != j.end() && it->is_object()) a.meta = *it;
    const std::string ts = Str(j, "timestamp");
    // An absent timestamp leaves the default time; one that is present but malformed is an error.
    if (!ts.empty()) {
      base::Result<base::WallTime> t = base::ParseRfc3339(ts);
      if (!t) return std::unexpected(t.error());
      a.timestamp = *t;
    }
    a.source = Str(j, "source");
    if (auto it = j.find("snapshot"); it != j.end() && it->is_object()) {
      const nlohmann::json& s = *it;
      a.snapshot.version = Str(s, "version");
      a.snapshot.session_id = Str(s, "sessionId");
      a.snapshot.mode = Str(s, "mode");
      a.snapshot.model = Str(s, "model");
      if (auto l = s.find("loop"); l != s.end() && l->is_object()) {
        LoopSnapshot loop;
        if (auto act = l->find("active"); act != l->end() && act->is_boolean()) {
          loop.active = act->get<bool>();
        }
        if (auto f = l->find("fillPct"); f != l->end() && f->is_number()) {
          loop.fill_pct = f->get<double>();
        }
        loop.turn = Int(*l, "turn");
        loop.last_tool = Str(*l, "lastTool");
        loop.repeat_streak = Int(*l, "repeatStreak");
        loop.diag_fail_streak = Int(*l, "diagFailStreak");
        a.snapshot.loop = std::move(loop);
      }
      if (auto t = s.find("timings"); t != s.end() && t->is_object()) a.snapshot.timings = *t;
    }
    return a;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::kInvalidArgument, "{}", e.what());
  }
}

}  // namespace quorel::diag
