#pragma once
// The entry points through which the rest of the program asks for a document:
// from the assistant's chat text, from the editor's HTML, and from the PDF
// module's page layout.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::document {

struct DocIR;

// The chat text as a "docx" or "pdf" document (format as given: callers trim
// and lower-case it). Other formats fail with `unsupported export format "x"`.
// The title is not written into the document.
base::Result<std::string> Generate(std::string_view format, std::string_view text,
                                   std::string_view title);

// The rich-text editor's HTML as a DOCX document; only "docx" is accepted
// (`html export supported only for docx, got "x"`). Raw placeholders of the
// HTML write nothing.
base::Result<std::string> GenerateHTML(std::string_view format, std::string_view html,
                                       std::string_view title);

// The page-layout representation as a document, in the same formats. An
// absent representation or one without pages fails with "empty document IR".
base::Result<std::string> GenerateIR(std::string_view format, const DocIR* ir,
                                     std::string_view title);

}  // namespace quorel::document
