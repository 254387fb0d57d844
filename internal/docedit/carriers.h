#pragma once
// The text carriers of one paragraph element: which elements carry the text
// the editor shows (and may change), which ones it shows as placeholders,
// and which (fields, links, embedded objects) must not be changed. Offsets
// are in the paragraph's own bytes (its start tag at 0). Pure; the carriers
// point into the tree they were made from.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/document/docx/read/images.h"

namespace quorel::document {
class XNode;
}

namespace quorel::docedit {

enum class CarKind : uint8_t {
  kText = 0,  // text the editor shows and may change
  kMark = 1,  // shown as one placeholder (raw or image)
  kBar = 2,   // part of a field; never changed
};

struct Carrier {
  CarKind kind = CarKind::kText;
  int64_t start = 0;  // the element's range
  int64_t end = 0;
  std::string text;          // text carriers only
  int64_t inner_start = 0;   // the element's content range, when has_inner
  int64_t inner_end = 0;
  bool has_inner = false;
  int64_t run_start = 0;     // the enclosing run's range (the element's own without one)
  int64_t run_end = 0;
  const document::XNode* run = nullptr;
  const document::XNode* rpr = nullptr;  // the run's first rPr
  std::string space;         // the element's xml:space
  bool mark_img = false;     // marks only: an image
};

// An element whose inside must not be edited (a hyperlink, an embedded
// object, a simple field other than a page number).
struct BarrierSpan {
  int64_t start = 0;
  int64_t end = 0;
};

struct CarrierScan {
  std::vector<Carrier> carriers;
  std::vector<BarrierSpan> bars;
};

// The carriers of the paragraph element `p` (parsed from its own bytes).
std::vector<Carrier> ScanCarriers(const document::XNode& p, const document::ImgResolver& resolver);
// The same with the barrier spans.
CarrierScan ScanCarriersBarriers(const document::XNode& p, const document::ImgResolver& resolver);

// The content range of an element's bytes, relative to its first byte; none
// (self_close true) for an element written as one empty tag.
struct TagInnerRange {
  int64_t inner_start = 0;
  int64_t inner_end = 0;
  bool self_close = true;
};
TagInnerRange TagInner(std::string_view element);
// Just past the first ">" outside a quoted attribute value, scanning from
// index 1; -1 when there is none.
int64_t ScanTagEnd(std::string_view bytes);

}  // namespace quorel::docedit
