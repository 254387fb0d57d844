#pragma once
// A document's paragraphs as plain text, for readers that take text only (the
// model's read tool): one line per paragraph, headings after "#" marks, list
// items after "- ", tables as rows of cells between "|", pictures as
// "[image]". Text a viewer shows inside a kept raw piece (an insertion) counts;
// deleted revisions do not. Pure; thread-safe.

#include <string>
#include <vector>

#include "internal/document/model/document.h"

namespace quorel::document {

std::string PlainText(const std::vector<Paragraph>& paras);

}  // namespace quorel::document
