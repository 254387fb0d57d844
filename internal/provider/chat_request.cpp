/*
 * Converts tool definitions, requests and responses to JSON and back. Writing goes straight into a
 * JsonWriter, with a fixed key order and with unset optional fields left out. Reading walks a
 * parsed document and stops at the first field of the wrong kind, so a caller gets a whole record
 * or an error, never a half-filled one. The two directions mirror each other except for
 * session_id, which neither one touches.
 */
#include "internal/provider/chat_request.h"

#include <utility>

#include "internal/provider/json_fields.h"
#include "internal/provider/raw_json.h"

namespace quorel::provider {

namespace jf = json_fields;

void WriteJson(base::JsonWriter& w, const ToolDef& tool) {
  w.BeginObject();
  if (!tool.type.empty()) w.Field("type", tool.type);
  // Name and description are written even when empty, unlike type and the schema.
  w.Field("name", tool.name);
  w.Field("description", tool.description);
  // The schema is already JSON text, so it goes in raw; as a normal field it would become a quoted
  // string.
  if (!tool.input_schema.empty()) w.FieldRaw("input_schema", CompactRawJson(tool.input_schema));
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ChatRequest& r) {
  w.BeginObject();
  w.Field("model", r.model);
  w.Key("messages");
  // Written even without messages, as an empty array.
  WriteJson(w, r.messages);
  if (!r.system.empty()) w.Field("system", r.system);
  if (!r.tools.empty()) {
    w.Key("tools").BeginArray();
    for (const ToolDef& tool : r.tools) WriteJson(w, tool);
    w.EndArray();
  }
  // Zero stands for "not set" here and for the temperature, so a caller cannot send an explicit 0.
  if (r.max_tokens != 0) w.Field("max_tokens", r.max_tokens);
  if (r.temperature != 0) w.Field("temperature", r.temperature);
  if (r.stream) w.Field("stream", true);
  w.EndObject();
}

void WriteJson(base::JsonWriter& w, const ChatResponse& r) {
  w.BeginObject();
  w.Key("message");
  WriteJson(w, r.message);
  // Usage is written even when its counts are zero, so a reader can rely on the key.
  w.Key("usage");
  WriteJson(w, r.usage);
  if (!r.model.empty()) w.Field("model", r.model);
  if (!r.provider.empty()) w.Field("provider", r.provider);
  w.EndObject();
}

std::string ToJson(const ToolDef& tool) {
  base::JsonWriter w;
  WriteJson(w, tool);
  return w.Take();
}

std::string ToJson(const ChatRequest& request) {
  base::JsonWriter w;
  WriteJson(w, request);
  return w.Take();
}

std::string ToJson(const ChatResponse& response) {
  base::JsonWriter w;
  WriteJson(w, response);
  return w.Take();
}

base::Result<ToolDef> ToolDefFromJson(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "tool definition";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  ToolDef tool;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "type", tool.type));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "name", tool.name));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "description", tool.description));
  // ReadRaw reports no failure, so the kind of the schema value is not checked here.
  jf::ReadRaw(j, "input_schema", tool.input_schema);
  return tool;
}

base::Result<ChatRequest> ChatRequestFromJson(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "chat request";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  ChatRequest r;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "model", r.model));
  // An absent key leaves the default in place; only a value that is present can fail.
  if (const nlohmann::json* messages = jf::Find(j, "messages")) {
    QUOREL_ASSIGN_OR_RETURN(r.messages, MessagesFromJson(*messages));
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "system", r.system));
  if (const nlohmann::json* tools = jf::Find(j, "tools")) {
    if (!tools->is_array()) return jf::Mismatch(kRecord, "tools", jf::KindOf(*tools), "an array");
    for (const nlohmann::json& t : *tools) {
      // One bad tool fails the whole request instead of being dropped from the list.
      QUOREL_ASSIGN_OR_RETURN(ToolDef tool, ToolDefFromJson(t));
      r.tools.push_back(std::move(tool));
    }
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadInt(j, kRecord, "max_tokens", r.max_tokens));
  QUOREL_RETURN_IF_ERROR(jf::ReadDouble(j, kRecord, "temperature", r.temperature));
  QUOREL_RETURN_IF_ERROR(jf::ReadBool(j, kRecord, "stream", r.stream));
  // session_id stays empty, as it is not part of the JSON form.
  return r;
}

base::Result<ChatResponse> ChatResponseFromJson(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "chat response";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  ChatResponse r;
  if (const nlohmann::json* message = jf::Find(j, "message")) {
    // Errors from the nested readers pass through unchanged, so their text names the inner record,
    // such as "usage: ...", not the chat response.
    QUOREL_ASSIGN_OR_RETURN(r.message, MessageFromJson(*message));
  }
  if (const nlohmann::json* usage = jf::Find(j, "usage")) {
    QUOREL_ASSIGN_OR_RETURN(r.usage, UsageFromJson(*usage));
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "model", r.model));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "provider", r.provider));
  return r;
}

}  // namespace quorel::provider
