#include "desktop/bridge/call_json.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include <simdjson.h>

namespace quorel::desktop {
namespace {

using nlohmann::json;
namespace od = simdjson::ondemand;
using simdjson::error_code;

static_assert(CallBody::kRoom >= simdjson::SIMDJSON_PADDING);

// Nesting past this is refused, as by the parser's own limit.
constexpr int kMaxDepth = 1024;

json Discarded() { return json(json::value_t::discarded); }

bool Space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The text of a value that holds no other, up to the next value's start.
error_code RawToken(od::value& v, std::string_view& token) {
  token = v.raw_json_token();
  return simdjson::SUCCESS;
}
error_code RawToken(od::document& doc, std::string_view& token) {
  return doc.raw_json_token().get(token);
}

// A string. Text without escapes (base64, say) is copied once, straight
// from the body; only text with escapes is unescaped first.
template <class V>
error_code ReadString(V& v, json& out) {
  std::string_view token;
  if (error_code e = RawToken(v, token)) return e;
  while (!token.empty() && Space(token.back())) token.remove_suffix(1);
  if (token.size() >= 2 && token.front() == '"' && token.back() == '"') {
    const std::string_view text = token.substr(1, token.size() - 2);
    if (text.find('\\') == std::string_view::npos) {
      od::raw_json_string raw;
      if (error_code e = v.get_raw_json_string().get(raw)) return e;
      out = std::string(text);
      return simdjson::SUCCESS;
    }
  }
  std::string_view text;
  if (error_code e = v.get_string().get(text)) return e;
  out = std::string(text);
  return simdjson::SUCCESS;
}

// A value that holds no other: non-negative integers unsigned, as nlohmann
// reads them.
template <class V>
error_code ReadScalar(V& v, od::json_type type, json& out) {
  switch (type) {
    case od::json_type::string:
      return ReadString(v, out);
    case od::json_type::number: {
      // A number the parser cannot hold (beyond 64 bits) is read by
      // nlohmann, as a floating value: NUMBER_ERROR sends the body there.
      od::number_type kind;
      if (v.get_number_type().get(kind)) return simdjson::NUMBER_ERROR;
      if (kind == od::number_type::signed_integer) {
        int64_t n;
        if (v.get_int64().get(n)) return simdjson::NUMBER_ERROR;
        out = n >= 0 ? json(static_cast<uint64_t>(n)) : json(n);
      } else if (kind == od::number_type::unsigned_integer) {
        uint64_t n;
        if (v.get_uint64().get(n)) return simdjson::NUMBER_ERROR;
        out = n;
      } else {
        double d;
        if (v.get_double().get(d)) return simdjson::NUMBER_ERROR;
        out = d;
      }
      return simdjson::SUCCESS;
    }
    case od::json_type::boolean: {
      bool b;
      if (error_code e = v.get_bool().get(b)) return e;
      out = b;
      return simdjson::SUCCESS;
    }
    case od::json_type::null: {
      std::string_view token;
      if (error_code e = RawToken(v, token)) return e;
      while (!token.empty() && Space(token.back())) token.remove_suffix(1);
      if (token != "null") return simdjson::INCORRECT_TYPE;
      // A null inside a document is stepped over; the document's own is
      // taken as it stands (its trailing white space is judged below).
      if constexpr (std::is_same_v<V, od::value>) {
        bool is_null = false;
        if (error_code e = v.is_null().get(is_null)) return e;
        if (!is_null) return simdjson::INCORRECT_TYPE;
      }
      out = nullptr;
      return simdjson::SUCCESS;
    }
    default:
      return simdjson::INCORRECT_TYPE;
  }
}

error_code ReadValue(od::value v, json& out, int depth) {
  od::json_type type;
  if (error_code e = v.type().get(type)) return e;
  if (type == od::json_type::array) {
    if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
    od::array array;
    if (error_code e = v.get_array().get(array)) return e;
    out = json::array();
    auto& items = out.get_ref<json::array_t&>();
    for (auto item : array) {
      od::value element;
      if (error_code e = item.get(element)) return e;
      json value;
      if (error_code e = ReadValue(element, value, depth + 1)) return e;
      items.push_back(std::move(value));
    }
    return simdjson::SUCCESS;
  }
  if (type == od::json_type::object) {
    if (depth >= kMaxDepth) return simdjson::DEPTH_ERROR;
    od::object object;
    if (error_code e = v.get_object().get(object)) return e;
    out = json::object();
    auto& members = out.get_ref<json::object_t&>();
    for (auto field : object) {
      std::string_view key;
      if (error_code e = field.unescaped_key().get(key)) return e;
      od::value member;
      if (error_code e = field.value().get(member)) return e;
      json value;
      if (error_code e = ReadValue(member, value, depth + 1)) return e;
      // A repeated key keeps its last value, as nlohmann's parser does.
      members[std::string(key)] = std::move(value);
    }
    return simdjson::SUCCESS;
  }
  return ReadScalar(v, type, out);
}

}  // namespace

json ParseCallJson(const CallBody& body) {
  if (body.size() < kInPlaceJsonFrom) {
    return json::parse(body.view(), nullptr, /*allow_exceptions=*/false);
  }
  // The parser's buffers live as long as this call: a large call leaves
  // nothing of them behind.
  od::parser parser;
  od::document doc;
  json out;
  error_code error = parser
                         .iterate(simdjson::padded_string_view(body.data(), body.size(),
                                                               body.size() + CallBody::kRoom))
                         .get(doc);
  od::json_type type = od::json_type::null;
  if (!error) error = doc.type().get(type);
  // Where the value ends: nothing but white space may follow it.
  const char* last = nullptr;
  if (!error) {
    if (type == od::json_type::array || type == od::json_type::object) {
      od::value root;
      error = doc.get_value().get(root);
      if (!error) error = ReadValue(root, out, 0);
      // Read through, the document has no token left.
      if (!error) {
        const error_code at = doc.current_location().error();
        error = at == simdjson::OUT_OF_BOUNDS ? simdjson::SUCCESS : simdjson::TRAILING_CONTENT;
        last = body.data() + body.size() - 1;
      }
    } else {
      std::string_view token;
      error = RawToken(doc, token);
      if (!error) error = ReadScalar(doc, type, out);
      while (!token.empty() && Space(token.back())) token.remove_suffix(1);
      if (!error && token.empty()) error = simdjson::TAPE_ERROR;
      if (!error) last = token.data() + token.size() - 1;
    }
  }
  if (!error) {
    for (const char* p = last + 1; p < body.data() + body.size(); ++p) {
      if (!Space(*p)) {
        error = simdjson::TRAILING_CONTENT;
        break;
      }
    }
  }
  if (error == simdjson::NUMBER_ERROR) {
    // A number beyond 64 bits, which nlohmann reads as a floating value.
    return json::parse(body.view(), nullptr, /*allow_exceptions=*/false);
  }
  if (error) return Discarded();
  return out;
}

}  // namespace quorel::desktop
