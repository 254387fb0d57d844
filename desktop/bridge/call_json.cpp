#include "desktop/bridge/call_json.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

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

// A string. Text without escapes (base64, say) is copied once, straight
// from the body; only text with escapes is unescaped first.
error_code ReadString(od::value& v, json& out) {
  std::string_view token = v.raw_json_token();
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

// A value that holds no other, of the kind nlohmann gives it: an integer
// written with a minus sign is signed (-0 too), one without unsigned. Kept
// out of ReadValue's frame, which a thousand levels of nesting repeat.
[[gnu::noinline]] error_code ReadScalar(od::value& v, od::json_type type, json& out) {
  switch (type) {
    case od::json_type::string:
      return ReadString(v, out);
    case od::json_type::number: {
      // A number the parser cannot hold (beyond 64 bits) is read by
      // nlohmann, as a floating value: NUMBER_ERROR sends the body there.
      std::string_view token = v.raw_json_token();
      while (!token.empty() && Space(token.back())) token.remove_suffix(1);
      od::number_type kind;
      if (v.get_number_type().get(kind)) return simdjson::NUMBER_ERROR;
      if (kind == od::number_type::signed_integer) {
        int64_t n;
        if (v.get_int64().get(n)) return simdjson::NUMBER_ERROR;
        out = token.starts_with('-') ? json(n) : json(static_cast<uint64_t>(n));
      } else if (kind == od::number_type::unsigned_integer) {
        uint64_t n;
        if (v.get_uint64().get(n)) return simdjson::NUMBER_ERROR;
        out = n;
      } else {
        // The parser checks the number's form; its value is read from the
        // text to the nearest double, as nlohmann reads it: this parser
        // misreads some with more digits than a double holds.
        double d;
        if (v.get_double().get(d)) return simdjson::NUMBER_ERROR;
        const char* end = token.data() + token.size();
        const std::from_chars_result read = std::from_chars(token.data(), end, d);
        if (read.ec != std::errc() || read.ptr != end) return simdjson::NUMBER_ERROR;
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
      bool is_null = false;
      if (error_code e = v.is_null().get(is_null)) return e;
      if (!is_null) return simdjson::INCORRECT_TYPE;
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

// nlohmann's reader, with the same limit on nesting as the parser in place.
// A NUL byte, which JSON has nowhere (a string holds it escaped), is refused
// here: nlohmann would take it for the end of the body and drop the rest.
json ReadWhole(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return Discarded();
  bool too_deep = false;
  json out = json::parse(
      text,
      [&too_deep](int depth, json::parse_event_t event, json&) {
        if ((event == json::parse_event_t::array_start ||
             event == json::parse_event_t::object_start) &&
            depth >= kMaxDepth) {
          too_deep = true;
        }
        return true;
      },
      /*allow_exceptions=*/false);
  return too_deep ? Discarded() : out;
}

}  // namespace

json ParseCallJson(const CallBody& body) {
  if (body.size() < kInPlaceJsonFrom) return ReadWhole(body.view());
  // A byte-order mark at the start is stepped over, as nlohmann does.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  const size_t skip = body.view().starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0;
  // The parser's buffers live as long as this call: a large call leaves
  // nothing of them behind.
  od::parser parser;
  od::document doc;
  const simdjson::padded_string_view text(body.data() + skip, body.size() - skip,
                                          body.size() - skip + CallBody::kRoom);
  error_code error = parser.iterate(text).get(doc);
  od::json_type type = od::json_type::null;
  if (!error) error = doc.type().get(type);
  if (error) return Discarded();
  // One value that holds no other (never a call's arguments) is read as a
  // small body is: the parser in place reads such a value only when
  // nothing but a few bytes follow it.
  if (type != od::json_type::array && type != od::json_type::object) {
    return ReadWhole(body.view());
  }
  json out;
  od::value root;
  error = doc.get_value().get(root);
  if (!error) error = ReadValue(root, out, 0);
  // Read through, the document has no token left: nothing but white space
  // follows the value.
  if (!error && doc.current_location().error() != simdjson::OUT_OF_BOUNDS) {
    error = simdjson::TRAILING_CONTENT;
  }
  if (error == simdjson::NUMBER_ERROR) {
    // A number beyond 64 bits, which nlohmann reads as a floating value.
    return ReadWhole(body.view());
  }
  if (error) return Discarded();
  return out;
}

}  // namespace quorel::desktop
