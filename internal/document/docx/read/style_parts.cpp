/*
 * Finds the styles and numbering parts in the part table by their fixed names and returns pointers
 * into that table, not copies.
 */
#include "internal/document/docx/read/style_parts.h"

namespace quorel::document {
namespace {

const std::string* Find(const PartTable& parts, std::string_view name) {
  auto it = parts.find(name);
  return it == parts.end() ? nullptr : &it->second;
}

}  // namespace

const std::string* StylesPartOf(const PartTable& parts) { return Find(parts, kStylesPartName); }
const std::string* NumberingPartOf(const PartTable& parts) {
  return Find(parts, kNumberingPartName);
}

}  // namespace quorel::document
