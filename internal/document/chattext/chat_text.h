#pragma once
// The assistant's light Markdown-like chat text as document paragraphs:
// headings, bullets, a rule, pipe tables, the "@@sig" signature grid, ">>"
// and ">>>" alignment blocks, and "*"/"_" inline marks. Accepts any text;
// every pass is linear in its input. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/document/model/document.h"

namespace quorel::document {

// The paragraphs of a chat text (blocks are separated by a blank line).
std::vector<Paragraph> ParseParagraphs(std::string_view text);
// The paragraphs of one block, given as its lines.
std::vector<Paragraph> ParseBlock(const std::vector<std::string_view>& lines);
// The segments of one line; a line that yields none gives one empty segment.
std::vector<Segment> ParseInline(std::string_view s);

// A pipe table (header row, separator, body rows) when the lines form one.
std::optional<DocTable> DetectTable(const std::vector<std::string_view>& lines);
// The trimmed cells of one pipe line.
std::vector<std::string> SplitPipe(std::string_view line);

}  // namespace quorel::document
