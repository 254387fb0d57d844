#pragma once
// The passes over a page-layout representation before it becomes a DOCX:
// a text replaced throughout, and the proofreading request and the write-back
// of its corrected lines. Pure.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/document/ir/doc_ir.h"

namespace quorel::app {

// Replaces every occurrence of `find` by `replace` inside each segment (left
// to right, no overlaps); a text running across two segments is not found.
// Nothing when `find` is empty.
void ApplyReplace(document::DocIR& ir, std::string_view find, std::string_view replace);

// The texts of all segments of all lines (of one line) joined, trimmed.
std::string IRBlockText(const document::IRBlock& block);
std::string IRLineText(const document::IRLine& line);
// The block's lines become one line per non-empty trimmed line of `text`,
// one plain segment each; nothing when no such line remains.
void ApplyBlockText(document::IRBlock& block, std::string_view text);

// One text sent for proofreading: a whole block (line -1) or one line of it.
struct IRPlace {
  size_t page = 0;
  size_t block = 0;
  int line = -1;
  std::string text;
};
// The places of the representation in order: tables, table rows, headings,
// titles and rules are left out; blocks of one line are one place, longer
// blocks one place per non-empty line.
std::vector<IRPlace> ProofreadPlaces(const document::DocIR& ir);
// The request text: the fixed instructions, then "[[n]] text" per place.
std::string ProofreadPrompt(const std::vector<IRPlace>& places);
// The corrected texts of a reply by the position of its markers ("[[" digits
// "]]"): the n-th text runs from the end of the n-th marker to the next one,
// trimmed. Fewer markers than places: nullopt-like empty result and `markers`
// tells how many were found.
std::vector<std::string> ProofreadTexts(std::string_view reply, size_t places, size_t& markers);
// Writes the corrected texts back; an empty text leaves its place alone, a
// line given two lines stays as it was.
void ApplyProofread(document::DocIR& ir, const std::vector<IRPlace>& places,
                    const std::vector<std::string>& texts);

// "YYYYMMDD-HHMMSS-<stem>.docx" in local time.
std::string PDFDocxFileName(base::WallTime now, std::string_view stem);

}  // namespace quorel::app
