#pragma once
// The JSON readers the hello and the join messages share: a message is one
// JSON object, byte values are padded standard base64 strings, a missing or
// null member leaves its field as it was. Pure; safe on any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorel::lan {

// The text as a JSON object; nothing for bad JSON or another kind of value.
std::optional<nlohmann::json> ParseObject(std::string_view text);
// Member `key` into `out` when it is a string; false for any other type.
bool ReadText(const nlohmann::json& obj, const char* key, std::string& out);
// Member `key` decoded from base64 into `out` (an empty string leaves `out`);
// false for a value that is not a string or not base64.
bool ReadBytes(const nlohmann::json& obj, const char* key, std::string& out);

}  // namespace quorel::lan
