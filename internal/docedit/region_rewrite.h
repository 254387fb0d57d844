#pragma once
// Gear 2 of the splice: one region of a paragraph written anew, one run per
// client run, each built on the source run that held the text at the same
// place (its start tag and every property the editor cannot show carry
// over; only the five marks are patched). Pure.

#include <string>
#include <string_view>
#include <vector>

#include "internal/docedit/carriers.h"
#include "internal/docedit/records.h"

namespace quorel::docedit {

// The bytes that replace the region. `ss` and `cs` are the region's source
// and client texts.
std::string SpliceRegion(std::string_view para, const std::vector<Carrier>& carriers,
                         const SplitRegion& region, std::string_view ss,
                         const std::vector<ClientRun>& client, std::string_view cs,
                         std::string_view prefix);

// The text carrier of the region holding the code point at `pos` of the
// region's source text; the last one past the end; nullptr without any.
const Carrier* CarrierAtRune(const std::vector<Carrier>& carriers,
                             const std::vector<size_t>& slots, size_t pos);

struct RunTags {
  std::string open;
  std::string close;
};
// The run's own start and end tags, or bare ones without a run.
RunTags RunTagBytes(std::string_view para, const document::XNode* run, std::string_view prefix);

// Text, tab and break elements for `text`; nothing for the empty text.
std::string RunContentBytes(std::string_view prefix, std::string_view text);

}  // namespace quorel::docedit
