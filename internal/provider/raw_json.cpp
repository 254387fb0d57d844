#include "internal/provider/raw_json.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::provider {

bool IsValidJson(std::string_view text) {
  // The parser stops at a NUL byte as at the end of its input: "{}\0x" would
  // pass. A raw NUL is never part of JSON text.
  if (text.find('\0') != std::string_view::npos) return false;
  try {
    return nlohmann::json::accept(text);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

std::string CompactRawJson(std::string_view text) {
  if (!IsValidJson(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    switch (c) {
      case '\\':
        out.push_back(c);
        // A valid text never ends inside an escape; the bound keeps it so.
        if (i + 1 < text.size()) out.push_back(text[++i]);
        break;
      case '"':
        in_string = false;
        out.push_back(c);
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xE2':
        if (i + 2 < text.size() && text[i + 1] == '\x80' &&
            (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
          out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

base::Result<nlohmann::ordered_json> ParseOrderedJson(std::string_view text) {
  std::string storage;
  QUOREL_ASSIGN_OR_RETURN(text, base::SanitizeJsonText(text, storage));
  try {
    return base::Result<nlohmann::ordered_json>(std::in_place, nlohmann::ordered_json::parse(text));
  } catch (const nlohmann::ordered_json::exception& e) {
    std::string_view what = e.what();
    // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
    if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return base::Fail(base::kInvalidArgument, "invalid JSON: {}", what);
  }
}

}  // namespace quorel::provider
