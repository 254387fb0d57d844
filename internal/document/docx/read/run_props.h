#pragma once
// A run's direct formatting read from its w:rPr.

#include "internal/document/docx/read/paragraph_builder.h"

namespace quorel::document {

class XNode;

struct RunPropsData {
  RunFmt fmt;             // href and style_bold always empty here
  bool bold_set = false;  // a w:b with a recognised value was present
};

// Absent rPr: everything empty. Colours and fonts pass the value checks.
RunPropsData ParseRunProps(const XNode* rpr);

}  // namespace quorel::document
