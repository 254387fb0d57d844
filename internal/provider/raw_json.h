#pragma once
// Raw JSON values carried inside our records (tool arguments, input schemas,
// tool results): validity test and the compact form in which they are written.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/result.h"

namespace quorel::provider {

// Whether `text` is one complete JSON value (surrounding white space allowed).
bool IsValidJson(std::string_view text);

// Valid JSON without insignificant white space, with <, >, &, U+2028 and
// U+2029 inside strings written as \u escapes; everything else byte for byte
// (key order, number spelling). Text that is not valid JSON comes back as it
// is, for the writer to embed as a string.
std::string CompactRawJson(std::string_view text);

// Parses one JSON value keeping the key order of objects, so that raw values
// taken out of it (tool arguments) are sent on as they came. Bytes that are
// not valid UTF-8 are read as U+FFFD. Errors begin "invalid JSON: ".
base::Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text);

}  // namespace quorel::provider
