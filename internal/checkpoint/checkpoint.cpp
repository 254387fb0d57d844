/*
 * Turns a checkpoint into one JSON object and back. The encoder leaves out empty optional values,
 * and the decoder starts from a default Checkpoint and overwrites just the keys it finds, so what
 * was left out returns as its default. Decoding stops at the first bad key, and the caller then
 * gets an error, not a half-filled point.
 */
#include "internal/checkpoint/checkpoint.h"

#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace quorel::checkpoint {
namespace {

using Json = nlohmann::json;

// Treats a missing key and a null alike, which gives the readers below one test for "keep the
// default". The pointer leads into the object and is valid only as long as that object is.
const Json* Member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<> ReadString(const Json& object, const char* key, std::string& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return base::Ok();
  if (!v->is_string())
    return base::Fail(base::kInvalidArgument, "checkpoint: {} is not a string", key);
  out = v->get<std::string>();
  return base::Ok();
}

// Leaves out untouched when the key is absent. A number with a fraction part, even 3.0, is not
// accepted as an integer.
base::Result<> ReadInt(const Json& object, const char* key, int64_t& out) {
  const Json* v = Member(object, key);
  if (v == nullptr) return base::Ok();
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
    // The JSON library keeps non-negative integers as unsigned 64-bit, and those above the int64_t
    // maximum turn negative in the conversion: 9223372036854775808 becomes the int64_t minimum. A
    // negative result from an unsigned value therefore means overflow.
    if (v->is_number_unsigned() && out < 0) {
      return base::Fail(base::kInvalidArgument, "checkpoint: {} out of range", key);
    }
    return base::Ok();
  }
  return base::Fail(base::kInvalidArgument, "checkpoint: {} is not an integer", key);
}

}  // namespace

std::string EncodeCheckpoint(const Checkpoint& point) {
  base::JsonWriter w;
  w.BeginObject();
  w.Field("turn_id", point.turn_id);
  w.Field("session_id", point.session_id);
  w.Field("message_idx", point.message_idx);
  if (!point.commit.empty()) w.Field("commit", point.commit);
  if (!point.reason.empty()) w.Field("reason", point.reason);
  if (point.files != 0) w.Field("files_changed", point.files);
  w.Field("has_snapshot", point.has_snapshot);
  w.Field("ts", base::FormatRfc3339(point.ts, base::TimeZone::kLocal));
  if (!point.skipped.empty()) {
    w.Key("skipped").BeginArray();
    for (const std::string& path : point.skipped) w.String(path);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

base::Result<Checkpoint> DecodeCheckpoint(std::string_view json) {
  QUOREL_ASSIGN_OR_RETURN(Json v, base::ParseJson(json));
  if (!v.is_object()) return base::Fail(base::kInvalidArgument, "checkpoint: not an object");
  Checkpoint point;
  QUOREL_RETURN_IF_ERROR(ReadString(v, "turn_id", point.turn_id));
  QUOREL_RETURN_IF_ERROR(ReadString(v, "session_id", point.session_id));
  QUOREL_RETURN_IF_ERROR(ReadInt(v, "message_idx", point.message_idx));
  QUOREL_RETURN_IF_ERROR(ReadString(v, "commit", point.commit));
  QUOREL_RETURN_IF_ERROR(ReadString(v, "reason", point.reason));
  QUOREL_RETURN_IF_ERROR(ReadInt(v, "files_changed", point.files));
  if (const Json* b = Member(v, "has_snapshot")) {
    if (!b->is_boolean()) {
      return base::Fail(base::kInvalidArgument, "checkpoint: has_snapshot is not a boolean");
    }
    point.has_snapshot = b->get<bool>();
  }
  if (const Json* list = Member(v, "skipped")) {
    if (!list->is_array()) {
      return base::Fail(base::kInvalidArgument, "checkpoint: skipped is not an array");
    }
    for (const Json& item : *list) {
      // A null inside the list is an error, unlike a null in place of the whole list, which reads
      // as no list.
      if (!item.is_string()) {
        return base::Fail(base::kInvalidArgument, "checkpoint: skipped holds a non-string");
      }
      point.skipped.push_back(item.get<std::string>());
    }
  }
  std::string ts;
  QUOREL_RETURN_IF_ERROR(ReadString(v, "ts", ts));
  // An empty string counts as a missing time and keeps kZeroTime; other text must parse.
  if (!ts.empty()) {
    auto parsed = base::ParseRfc3339(ts);
    if (!parsed) return base::Fail(base::kInvalidArgument, "checkpoint: ts: {}", parsed.error());
    point.ts = *parsed;
  }
  return point;
}

}  // namespace quorel::checkpoint
