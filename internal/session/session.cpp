/*
 * Copies session records and turns them into JSON text and back. Each ToJson overload goes through
 * Encode, which picks the matching WriteJson; the readers take parsed JSON, fill a
 * default-constructed record field by field and return at the first error. Writers and readers
 * agree through defaults: a key left out for an empty or zero value reads back as that same value.
 * A field added to a record therefore needs its line in the writer, in the reader and, for
 * Session, in AssignSession.
 */
#include "internal/session/session.h"

#include "internal/provider/json_fields.h"

namespace quorel::session {

// Scans from the end, so the first match is the newest. For user "a", assistant "b", internal user
// "c" the loop skips c and b and returns "a". A matching message with empty content also gives an
// empty string, so callers can't tell that from no match.
std::string LastUserMessage(const std::vector<provider::Message>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user" && !it->internal) return it->content;
  }
  return {};
}

void AssignSession(Session& to, const Session& from) {
  // With one object on both sides, source and target messages would be the same vector; there is
  // nothing to copy, and AssignMessages is not called on an alias.
  if (&to == &from) return;
  to.id = from.id;
  to.name = from.name;
  provider::AssignMessages(to.messages, from.messages);
  to.model = from.model;
  to.mode = from.mode;
  to.parent_id = from.parent_id;
  to.archived = from.archived;
  to.created_at = from.created_at;
  to.updated_at = from.updated_at;
  to.sent_len = from.sent_len;
  to.model_actual = from.model_actual;
  to.provider_actual = from.provider_actual;
}

// Key order in the output is the order of these calls, and the tests compare the whole text, so
// moving a line changes the format they expect.
void WriteJson(base::JsonWriter& w, const Session& session) {
  w.BeginObject().Field("id", session.id).Field("name", session.name).Key("messages");
  // Key() above has only written the name; this call must come next on the same writer to supply
  // its value.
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

// Unlike the other two writers this one prints its time in UTC, so the text does not depend on the
// machine's zone: 06:04:05+03:00 comes out as 03:04:05Z. Zero input and output counts are still
// written; only the two cache counts are dropped at zero.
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

namespace {

namespace jf = provider::json_fields;

// The result is assigned only after a successful parse, so on an error or an absent key the field
// keeps what the caller put there, here the record's kZeroTime.
base::Result<> ReadTime(const nlohmann::json& j, std::string_view record, std::string_view key,
                        base::WallTime& out) {
  std::string text;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, record, key, text));
  // An explicit empty string counts as an absent time too and never reaches the parser, which
  // would need a full RFC 3339 text.
  if (text.empty()) return base::Ok();
  base::Result<base::WallTime> t = base::ParseRfc3339(text);
  if (!t) {
    return base::Fail(base::kInvalidArgument, "{}: field {}: {}", record, base::Quote(key),
                      t.error().What());
  }
  out = *t;
  return base::Ok();
}

}  // namespace

base::Result<Session> SessionFromJson(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "session";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  Session s;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "id", s.id));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "name", s.name));
  // A missing array is not an error: Find gives a null pointer and the message list stays empty.
  if (const nlohmann::json* messages = jf::Find(j, "messages")) {
    base::Result<std::vector<provider::Message>> read = provider::MessagesFromJson(*messages);
    // Adds the same record and field prefix that the other field errors carry, since
    // MessagesFromJson is not told which record it reads for.
    if (!read) return read.error().Wrap("session: field \"messages\"");
    s.messages = std::move(*read);
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "model", s.model));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "mode", s.mode));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "parent_id", s.parent_id));
  QUOREL_RETURN_IF_ERROR(jf::ReadBool(j, kRecord, "archived", s.archived));
  QUOREL_RETURN_IF_ERROR(ReadTime(j, kRecord, "created_at", s.created_at));
  QUOREL_RETURN_IF_ERROR(ReadTime(j, kRecord, "updated_at", s.updated_at));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "sent_len", s.sent_len));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "model_actual", s.model_actual));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "provider_actual", s.provider_actual));
  return s;
}

base::Result<SessionSummary> SessionSummaryFromJson(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "session summary";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  SessionSummary s;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "id", s.id));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "name", s.name));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "model", s.model));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "mode", s.mode));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "parent_id", s.parent_id));
  QUOREL_RETURN_IF_ERROR(jf::ReadBool(j, kRecord, "archived", s.archived));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "message_count", s.message_count));
  QUOREL_RETURN_IF_ERROR(ReadTime(j, kRecord, "created_at", s.created_at));
  QUOREL_RETURN_IF_ERROR(ReadTime(j, kRecord, "updated_at", s.updated_at));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "last_user_message", s.last_user_message));
  return s;
}

base::Result<UsageRecord> UsageRecordFromJson(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "usage record";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  UsageRecord r;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "session_id", r.session_id));
  QUOREL_RETURN_IF_ERROR(ReadTime(j, kRecord, "ts", r.ts));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "model", r.model));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "input_tokens", r.input_tokens));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "output_tokens", r.output_tokens));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "cache_hit_tokens", r.cache_hit_tokens));
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "cache_miss_tokens", r.cache_miss_tokens));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "source", r.source));
  return r;
}

}  // namespace quorel::session
