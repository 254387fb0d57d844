/*
 * Interprets attribute values for the property parsers, which use the results to tell a usable
 * value from one to ignore.
 */
#include "internal/document/docx/read/xml_attrs.h"

#include <string>

#include "internal/base/text.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {

BoolPropValue BoolProp(const XNode& element) {
  std::string v = base::ToLowerAscii(base::TrimSpace(element.Attr("val")));
  // Attr gives "" for a missing val, so a bare element such as b counts as on.
  if (v.empty() || v == "1" || v == "on" || v == "true") return {true, true};
  if (v == "0" || v == "off" || v == "false") return {false, true};
  return {false, false};
}

std::optional<int64_t> IntAttr(const XNode& element, std::string_view name) {
  const std::string_view* v = element.FindAttr(name);
  if (!v) return std::nullopt;
  // Text that is no integer ends as nullopt, just like a missing attribute; callers cannot tell
  // them apart.
  return base::ParseDecimalInt64(base::TrimSpace(*v));
}

std::optional<int64_t> PlainIntAttr(const XNode& element, std::string_view name) {
  const std::string_view* v = element.FindAttr(name);
  if (!v) return std::nullopt;
  return base::ParseDecimalInt64(*v);
}

}  // namespace quorel::document
