#pragma once
// The checks between the edited live editor HTML and the byte splice: the
// structural ones the HTML reader runs (block sequence, block kinds and
// heading levels, inline markup, table shapes, paragraph ids) and the edit
// checks against the source paragraphs (every paragraph back, placeholders
// intact, no text changed next to a field, link or other service element,
// no line break or tab typed in). Every refusal is a SpliceError: 400 for
// markup not allowed, 409 for a conflict with the source. Pure; the name
// sets are read-only after start.

#include <string_view>
#include <unordered_set>
#include <vector>

#include "internal/base/result.h"
#include "internal/docedit/carriers.h"
#include "internal/docedit/client_html.h"
#include "internal/docedit/source_index.h"
#include "internal/document/html/html_tree.h"

namespace quorel::docedit {

// Element names allowed inside a paragraph of the live editor HTML.
const std::unordered_set<std::string_view>& SpliceInlineAllowed();
// WordprocessingML local names whose "id" must stay unique in a part.
const std::unordered_set<std::string_view>& UniqueIDElements();

base::Result<> ValidateBlockSequence(const SourceIndex& idx,
                                     const std::vector<SpliceBlock>& blocks);
// The refusal of a page whose blocks were added or removed (409, no blocks).
base::Error BlocksAddedOrRemoved();
// The refusal of a page with text that no paragraph, heading or table cell
// paragraph holds (in a <div>, bare between blocks): saving would drop it.
base::Error StrayTextRefused();
// Whether `s` is only white space (as IsSpaceRune): what stands between
// blocks as layout, not as text.
bool IsBlankText(std::string_view s);
base::Result<> ValidateBlockKinds(const SourceIndex& idx, const std::vector<SpliceBlock>& blocks);
base::Result<> ValidateInlineAllowed(const document::HtmlNode& root);
base::Result<> ValidateTableShapes(const document::HtmlNode& root, const SourceIndex& idx);
base::Result<> CompareClientTable(const document::HtmlNode& table, const SourceIndex& idx);
base::Result<> ValidatePids(const SourceIndex& idx, const std::vector<SpliceBlock>& blocks);

// Every addressable paragraph of the source against its client block:
// present, placeholders in place, text changes allowed. `idx` may be null
// (400).
base::Result<> ValidateSplice(std::string_view main, const SourceIndex* idx,
                              const std::vector<SpliceBlock>& blocks);
base::Result<> ValidateBlockMarkers(std::string_view main, const BlockSource& src,
                                    const SpliceBlock& client,
                                    const document::ImgResolver& resolver);
base::Result<> ValidateBlockEdit(std::string_view main, const BlockSource& src,
                                 const SpliceBlock& client, const document::ImgResolver& resolver);
// The same two checks on a paragraph already read: `scan` holds the
// carriers and barrier spans of its element.
base::Result<> ValidateScannedMarkers(const CarrierScan& scan, const SpliceBlock& client);
base::Result<> ValidateScannedEdit(const CarrierScan& scan, const SpliceBlock& client);

}  // namespace quorel::docedit
