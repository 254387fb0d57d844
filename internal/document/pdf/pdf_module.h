#pragma once
// The PDF renderer's module as the program sees it: cairo and pango (with
// pixman, harfbuzz, fontconfig and the X11 client libraries beneath them)
// live in a module the program carries and loads when it writes its first
// PDF, so a program that never writes one never maps them.

#include <string>
#include <vector>

#include "internal/document/model/document.h"

namespace quorel::document {

// Writes `paras` as a PDF into `out`; false with `error` set when it fails.
using PdfRenderFn = bool (*)(const std::vector<Paragraph>& paras, std::string& out,
                             std::string& error);

// The entry the module exports: its renderer, or null for another version.
inline constexpr int kPdfModuleVersion = 1;
using PdfModuleEntry = PdfRenderFn (*)(int version);
inline constexpr const char* kPdfModuleEntryName = "quorel_pdf_module";

}  // namespace quorel::document
