#pragma once
// Where a package keeps its styles and numbering: the one place that decides
// it, for the reader and for every later check of the same package.

#include <string>
#include <string_view>

#include "internal/document/docx/part_names.h"

namespace quorel::document {

inline constexpr std::string_view kStylesPartName = "word/styles.xml";
inline constexpr std::string_view kNumberingPartName = "word/numbering.xml";

// The styles part of `parts` (fixed name, not found through relationships),
// or nullptr when the package has none.
const std::string* StylesPartOf(const PartTable& parts);
const std::string* NumberingPartOf(const PartTable& parts);

}  // namespace quorel::document
