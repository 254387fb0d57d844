#pragma once
// Writes document paragraphs as the rich-text editor's HTML: one fragment of
// p, h1-h4, hr, nested ul/ol, tables with colspan/rowspan, inline a, sub/sup,
// strong, em, u, s, styled span, br, data-URL pictures and raw placeholders
// (span data-dx-raw class="dx-raw"). Block ids go out as data-dx-b, cell
// positions as data-dx-tc. Links other than http, https, mailto, tel and "#"
// anchors are written as plain text. Pure, thread-safe, never fails.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/document/model/document.h"

namespace quorel::document {

// EMU per pixel at 96 pixels per inch.
inline constexpr int64_t kEmuPerPixel = 9525;

// The editor HTML of the paragraphs; empty for no paragraphs.
std::string RenderHTML(const std::vector<Paragraph>& paras);

// Appends one table exactly as RenderHTML writes it; nothing for a table
// without columns.
void RenderHTMLTable(std::string& b, const DocTable* t);

// The text with & ' < > " escaped and every line feed written as "<br/>".
std::string HtmlEscapeInline(std::string_view text);
// The five-character escape alone.
void AppendHtmlEscaped(std::string& b, std::string_view text);

// The style of a segment's span: "color:#rrggbb", "font-size:Npt" and
// "font-family:Name", those present joined by ";"; empty when none is.
std::string HtmlSpanStyle(const Segment& seg);

// A size given in half-points in points with its unit: 21 -> "10.5pt", 24 -> "12pt".
std::string HalfPointsPt(int64_t n);

}  // namespace quorel::document
