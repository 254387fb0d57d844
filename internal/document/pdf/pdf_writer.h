#pragma once
// Writes document paragraphs as a flowing A4 PDF: DejaVu Sans regular and
// bold embedded as subsets, two heading levels, bullets, rules, tables drawn
// as ruled grids and pictures scaled to the text width. Thread-safe (calls
// are serialised around the shared font map, which keeps faces loaded).

#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/document/model/document.h"

namespace quorel::document {

base::Result<std::string> RenderPdf(const std::vector<Paragraph>& paras);

}  // namespace quorel::document
