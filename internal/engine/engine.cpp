/*
 * Turns engine and function records into JSON, with availability placed flat beside an engine's
 * identity fields.
 */
#include "internal/engine/engine.h"

#include <nlohmann/json.hpp>

namespace quorel::engine {

void to_json(nlohmann::json& j, const Info& info) {
  j = nlohmann::json{
      {"id", info.id}, {"name", info.name}, {"kind", info.kind}, {"free", info.free}};
}

void to_json(nlohmann::json& j, const EngineInfo& e) {
  // Must come first: it assigns the whole object and would drop a key set earlier.
  to_json(j, e.info);
  j["available"] = e.available;
}

void to_json(nlohmann::json& j, const FunctionSnapshot& f) {
  j = nlohmann::json{{"id", f.id}, {"name", f.name}, {"mode", f.mode}, {"engines", f.engines}};
}

}  // namespace quorel::engine
