/*
 * Reads members of a JSON message and reports failure through the return value.
 */
#include "internal/lan/json_fields.h"

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/json.h"

namespace quorel::lan {

std::optional<nlohmann::json> ParseObject(std::string_view text) {
  try {
    // parse throws on malformed text; the catch below turns that into an empty result.
    nlohmann::json j = nlohmann::json::parse(text);
    if (!j.is_object()) return std::nullopt;
    return j;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  return base::ReadStringMember(obj, key, out).has_value();
}

bool ReadBytes(const nlohmann::json& obj, const char* key, std::string& out) {
  std::string text;
  if (!ReadText(obj, key, text)) return false;
  // A missing, null or empty member ends here as success, so a caller that needs the bytes must
  // check for them itself.
  if (text.empty()) return true;
  auto decoded = base::DecodeBase64(text);
  if (!decoded) return false;
  out = std::move(*decoded);
  return true;
}

}  // namespace quorel::lan
