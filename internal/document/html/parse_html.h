#pragma once
// Reads the rich-text editor's HTML back into document paragraphs: blocks,
// headings, nested lists, tables with colspan/rowspan, inline formatting,
// links, data-URL pictures, raw placeholders and block ids. HTML that is not
// readable as XML (after the editor's named references are replaced and void
// elements closed) falls back to its plain text with the block breaks kept.
// Pure, thread-safe, never fails.

#include <string_view>
#include <vector>

#include "internal/document/model/document.h"

namespace quorel::document {

// The paragraphs of the editor's HTML; none for blank input.
std::vector<Paragraph> ParseHTML(std::string_view html);

// The plain-text reading: block elements and br/hr break lines, other tags
// are removed, every HTML character reference is decoded, and each
// non-blank line becomes a paragraph.
std::vector<Paragraph> HtmlFallback(std::string_view html);

// The largest column and row spans read from a cell.
inline constexpr int64_t kMaxHtmlColspan = 1000;
inline constexpr int64_t kMaxHtmlRowspan = 65534;

}  // namespace quorel::document
