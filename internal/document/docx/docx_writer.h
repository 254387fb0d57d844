#pragma once
// Writes document paragraphs as a new WordprocessingML package (.docx): fixed
// styles and numbering parts, shared header and footer parts, pictures and
// links, section properties. Equal input gives byte-equal packages. Pure.

#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/document/model/document.h"

namespace quorel::document {

// Raw placeholders are resolved through `raw` (verbatim XML pieces). Fails
// only when the archive cannot be written ("empty docx output" for none).
base::Result<std::string> RenderDocx(const std::vector<Paragraph>& paras, const RawTable& raw = {});

}  // namespace quorel::document
