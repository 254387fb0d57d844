#pragma once
// The entry point through which the rest of the program asks for a document
// made from the assistant's chat text.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::document {

// The chat text as a "docx" or "pdf" document (format as given: callers trim
// and lower-case it). Other formats fail with `unsupported export format "x"`.
// The title is not written into the document.
base::Result<std::string> Generate(std::string_view format, std::string_view text,
                                   std::string_view title);

}  // namespace quorel::document
