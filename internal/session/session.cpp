#include "internal/session/session.h"

namespace quorel::session {

std::string LastUserMessage(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user" && !it->internal) return it->content;
  }
  return {};
}

void WriteJson(base::JsonWriter& w, const Session& session) {
  w.BeginObject().Field("id", session.id).Field("name", session.name).Key("messages");
  provider::WriteJson(w, session.messages);
  w.Field("model", session.model).Field("mode", session.mode);
  if (!session.parent_id.empty()) w.Field("parent_id", session.parent_id);
  w.Field("archived", session.archived)
      .Field("created_at", base::FormatRfc3339(session.created_at, base::TimeZone::kLocal))
      .Field("updated_at", base::FormatRfc3339(session.updated_at, base::TimeZone::kLocal));
  if (session.sent_len != 0) w.Field("sent_len", session.sent_len);
  if (!session.model_actual.empty()) w.Field("model_actual", session.model_actual);
  if (!session.provider_actual.empty()) w.Field("provider_actual", session.provider_actual);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const SessionSummary& summary) {
  w.BeginObject()
      .Field("id", summary.id)
      .Field("name", summary.name)
      .Field("model", summary.model)
      .Field("mode", summary.mode);
  if (!summary.parent_id.empty()) w.Field("parent_id", summary.parent_id);
  w.Field("archived", summary.archived);
  if (summary.message_count != 0) w.Field("message_count", summary.message_count);
  w.Field("created_at", base::FormatRfc3339(summary.created_at, base::TimeZone::kLocal))
      .Field("updated_at", base::FormatRfc3339(summary.updated_at, base::TimeZone::kLocal));
  if (!summary.last_user_message.empty()) {
    w.Field("last_user_message", summary.last_user_message);
  }
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const UsageRecord& record) {
  w.BeginObject()
      .Field("session_id", record.session_id)
      .Field("ts", base::FormatRfc3339(record.ts, base::TimeZone::kUtc))
      .Field("model", record.model)
      .Field("input_tokens", record.input_tokens)
      .Field("output_tokens", record.output_tokens);
  if (record.cache_hit_tokens != 0) w.Field("cache_hit_tokens", record.cache_hit_tokens);
  if (record.cache_miss_tokens != 0) w.Field("cache_miss_tokens", record.cache_miss_tokens);
  w.Field("source", record.source).EndObject();
}

namespace {

template <class T>
std::string Encode(const T& value) {
  base::JsonWriter w;
  WriteJson(w, value);
  return w.Take();
}

}  // namespace

std::string ToJson(const Session& session) { return Encode(session); }
std::string ToJson(const SessionSummary& summary) { return Encode(summary); }
std::string ToJson(const UsageRecord& record) { return Encode(record); }

}  // namespace quorel::session
