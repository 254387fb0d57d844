/*
 * Converts the content blocks and replies of the Messages wire to and from JSON. Writing goes
 * field by field into a JsonWriter. Reading is done by two templates, one for a block and one for
 * a reply that calls it for each element; the public overloads only choose the JSON type. The
 * first mismatch ends a read with an error, so a caller never gets a half-filled record.
 */
#include "internal/provider/anthropic_wire.h"

#include <utility>

#include "internal/provider/json_fields.h"
#include "internal/provider/raw_json.h"

namespace quorel::provider {

namespace jf = json_fields;

// The order of the calls is the order of the keys. A block with type "tool_use", id "t1", name
// "read" and input "{}" becomes {"type":"tool_use","id":"t1","name":"read","input":{}}.
void WriteJson(base::JsonWriter& w, const AnthropicContent& b) {
  w.BeginObject();
  w.Field("type", b.type);
  if (!b.text.empty()) w.Field("text", b.text);
  if (!b.thinking.empty()) w.Field("thinking", b.thinking);
  if (!b.id.empty()) w.Field("id", b.id);
  if (!b.name.empty()) w.Field("name", b.name);
  // The member holds JSON text, so it is written raw; Field would turn it into a quoted string.
  // The test is for empty text, so an empty object, "{}", is still written.
  if (!b.input.empty()) w.FieldRaw("input", CompactRawJson(b.input));
  if (!b.tool_use_id.empty()) w.Field("tool_use_id", b.tool_use_id);
  if (!b.content.empty()) w.FieldRaw("content", CompactRawJson(b.content));
  // Inside a source the three keys are written even when their values are empty.
  if (b.source) {
    w.Key("source").BeginObject();
    w.Field("type", b.source->type);
    w.Field("media_type", b.source->media_type);
    w.Field("data", b.source->data);
    w.EndObject();
  }
  w.EndObject();
}

namespace {

template <class J>
base::Result<AnthropicContent> ReadContent(const J& j) {
  constexpr std::string_view kRecord = "content block";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  AnthropicContent b;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "type", b.type));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "text", b.text));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "thinking", b.thinking));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "id", b.id));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "name", b.name));
  // Kept as JSON text, here and for "content" below; no particular kind of value is demanded.
  jf::ReadRaw(j, "input", b.input);
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "tool_use_id", b.tool_use_id));
  jf::ReadRaw(j, "content", b.content);
  if (const J* source = jf::Find(j, "source")) {
    constexpr std::string_view kSource = "image source";
    QUOREL_RETURN_IF_ERROR(jf::ExpectObject(*source, kSource));
    AnthropicImageSource s;
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*source, kSource, "type", s.type));
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*source, kSource, "media_type", s.media_type));
    QUOREL_RETURN_IF_ERROR(jf::ReadString(*source, kSource, "data", s.data));
    // Set only after its three strings were read, so a source is complete or absent.
    b.source = std::move(s);
  }
  return b;
}

// One bad block fails the whole reply instead of being left out.
template <class J>
base::Result<AnthropicResponse> ReadResponse(const J& j) {
  constexpr std::string_view kRecord = "reply";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  AnthropicResponse r;
  if (const J* content = jf::Find(j, "content")) {
    // Without "content" the list stays empty; a value of another kind is an error.
    if (!content->is_array()) {
      return jf::Mismatch(kRecord, "content", jf::KindOf(*content), "an array");
    }
    for (const J& block : *content) {
      QUOREL_ASSIGN_OR_RETURN(AnthropicContent b, ReadContent(block));
      r.content.push_back(std::move(b));
    }
  }
  if (const J* usage = jf::Find(j, "usage")) {
    QUOREL_ASSIGN_OR_RETURN(r.usage, UsageFromJson(*usage));
  }
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "stop_reason", r.stop_reason));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "model", r.model));
  return r;
}

}  // namespace

// nlohmann::json sorts object keys, so an input {"b":1,"a":2} read through this form comes back as
// {"a":2,"b":1}.
base::Result<AnthropicContent> AnthropicContentFromJson(const nlohmann::json& j) {
  return ReadContent(j);
}
base::Result<AnthropicContent> AnthropicContentFromJson(const nlohmann::ordered_json& j) {
  return ReadContent(j);
}
base::Result<AnthropicResponse> AnthropicResponseFromJson(const nlohmann::json& j) {
  return ReadResponse(j);
}
base::Result<AnthropicResponse> AnthropicResponseFromJson(const nlohmann::ordered_json& j) {
  return ReadResponse(j);
}

}  // namespace quorel::provider
