#pragma once
// Reading WordprocessingML attribute values: on/off properties and integers.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quorel::document {

class XNode;

struct BoolPropValue {
  bool value = false;
  bool recognised = false;
};

// The element's `val`, trimmed and lower-cased: missing, empty, "1", "on",
// "true" are true; "0", "off", "false" false; anything else unrecognised.
BoolPropValue BoolProp(const XNode& element);

// The attribute of that local name, trimmed, as a decimal integer with an
// optional sign; nullopt when missing or not an integer.
std::optional<int64_t> IntAttr(const XNode& element, std::string_view name);

// The same without trimming ("plain integer").
std::optional<int64_t> PlainIntAttr(const XNode& element, std::string_view name);

}  // namespace quorel::document
