#pragma once
// Run properties patched for the five marks the editor can change: only the
// children carrying a changed mark are removed, new ones go where the
// WordprocessingML schema orders them, every other byte stays. Also the two
// text operations every written text goes through. Pure.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/docedit/carriers.h"
#include "internal/docedit/records.h"

namespace quorel::document {
class XNode;
}

namespace quorel::docedit {

// The element name with the WordprocessingML prefix ("w:r"), or alone for
// the default namespace.
std::string Qual(std::string_view prefix, std::string_view name);

// The local names of run properties in schema order; -1 for a name outside.
int RprRank(std::string_view name);

// The marks a run's own properties set; all off without properties.
SpliceMarks DirectMarks(const document::XNode* rpr);

struct MarkElem {
  int rank = 0;
  std::string text;
};
// The elements that make the changed marks come out as wanted, in the order
// bold, italic, underline, strike, vertical alignment. Values are written
// in the WordprocessingML namespace through the same prefix.
std::vector<MarkElem> DesiredMarkElems(std::string_view prefix, const SpliceMarks& want,
                                       const SpliceMarks& direct);

// The properties element with the changed marks patched: an exact copy when
// nothing changes, a new element for an empty one, nothing without one when
// nothing is on. `rpr` is an element of the tree parsed from `para`.
std::string PatchedRPr(std::string_view para, const document::XNode* rpr, std::string_view prefix,
                       const SpliceMarks& want, const SpliceMarks& direct);

// Where an element of `rank` goes in `rpr`, relative to the paragraph's bytes.
int64_t RprInsertOffset(const document::XNode& rpr, int rank,
                        const std::vector<std::string_view>& dropped);

std::string WrapRPr(std::string_view prefix, std::vector<MarkElem> elems);

// One edit of an element's own bytes.
struct RelEdit {
  int64_t start = 0;
  int64_t end = 0;
  std::string repl;
  int seq = 0;
};
// The edits applied from the end towards the start; edits outside the
// bytes are passed over.
std::string ApplyRelEdits(std::string_view bytes, std::vector<RelEdit> edits);

// The edit putting `props` into the carrier's run: replacing its properties
// element, or inserted just past the run's start tag. `base` is the
// paragraph's offset in the main part.
ByteEdit RprReplaceEdit(std::string_view para, int64_t base, const Carrier& carrier,
                        std::string props);

bool IsSelfClosing(std::string_view element);
// The text begins or ends with white space.
bool NeedsXMLSpace(std::string_view text);
// & < > escaped; quotes stay.
std::string EscapeXMLText(std::string_view text);

}  // namespace quorel::docedit
