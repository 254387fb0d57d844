/*
 * Writes a ModelInfo as a JSON object and reads one back from a parsed tree, using the same five
 * keys in both directions, so a new field has to be added to WriteJson and ModelInfoFromJson
 * alike.
 */
#include "internal/provider/model_info.h"

#include "internal/provider/json_fields.h"

namespace quorel::provider {

namespace jf = json_fields;

void WriteJson(base::JsonWriter& w, const ModelInfo& m) {
  w.BeginObject();
  w.Field("id", m.id);
  w.Field("name", m.name);
  w.Field("provider", m.provider);
  w.Field("tier", m.tier);
  w.Field("vision", m.vision);
  w.EndObject();
}

std::string ToJson(const ModelInfo& model) {
  base::JsonWriter w;
  WriteJson(w, model);
  return w.Take();
}

base::Result<ModelInfo> ModelInfoFromJson(const nlohmann::json& j) {
  constexpr std::string_view kRecord = "model info";
  QUOREL_RETURN_IF_ERROR(jf::ExpectObject(j, kRecord));
  // Filled one field at a time and returned only after the last read succeeds, so callers get a
  // complete record or an error.
  ModelInfo m;
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "id", m.id));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "name", m.name));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "provider", m.provider));
  QUOREL_RETURN_IF_ERROR(jf::ReadString(j, kRecord, "tier", m.tier));
  QUOREL_RETURN_IF_ERROR(jf::ReadBool(j, kRecord, "vision", m.vision));
  return m;
}

}  // namespace quorel::provider
