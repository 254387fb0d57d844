#include "desktop/bridge/call_json.h"

#include <cstdint>
#include <string>

#include <simdjson.h>

namespace quorel::desktop {
namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

static_assert(CallBody::kRoom >= simdjson::SIMDJSON_PADDING);

json Discarded() { return json(json::value_t::discarded); }

// The parsed document as nlohmann values. The depth is bounded by the
// parser's own limit.
json ToJson(dom::element e) {
  switch (e.type()) {
    case dom::element_type::ARRAY: {
      json out = json::array();
      auto& items = out.get_ref<json::array_t&>();
      const dom::array array = e.get_array().value_unsafe();
      for (dom::element item : array) items.push_back(ToJson(item));
      return out;
    }
    case dom::element_type::OBJECT: {
      json out = json::object();
      auto& members = out.get_ref<json::object_t&>();
      // A repeated key keeps its last value, as nlohmann's parser does.
      const dom::object object = e.get_object().value_unsafe();
      for (dom::key_value_pair member : object) {
        members[std::string(member.key)] = ToJson(member.value);
      }
      return out;
    }
    case dom::element_type::INT64: {
      const int64_t v = e.get_int64().value_unsafe();
      if (v >= 0) return json(static_cast<uint64_t>(v));
      return json(v);
    }
    case dom::element_type::UINT64:
      return json(e.get_uint64().value_unsafe());
    case dom::element_type::DOUBLE:
      return json(e.get_double().value_unsafe());
    case dom::element_type::STRING:
      return json(std::string(e.get_string().value_unsafe()));
    case dom::element_type::BOOL:
      return json(e.get_bool().value_unsafe());
    case dom::element_type::NULL_VALUE:
      return json(nullptr);
  }
  return json(nullptr);
}

}  // namespace

json ParseCallJson(const CallBody& body) {
  if (body.size() < kInPlaceJsonFrom) {
    return json::parse(body.view(), nullptr, /*allow_exceptions=*/false);
  }
  // The parser's buffers live as long as this call: a large call leaves
  // nothing of them behind.
  dom::parser parser;
  dom::element root;
  const simdjson::error_code error =
      parser.parse(reinterpret_cast<const uint8_t*>(body.data()), body.size(),
                   /*realloc_if_needed=*/false)
          .get(root);
  if (error == simdjson::NUMBER_ERROR) {
    // A number beyond 64 bits, which nlohmann reads as a floating value.
    return json::parse(body.view(), nullptr, /*allow_exceptions=*/false);
  }
  if (error != simdjson::SUCCESS) return Discarded();
  return ToJson(root);
}

}  // namespace quorel::desktop
