#pragma once
// The edit checks and the splice of a save in one pass over the source
// paragraphs, each paragraph read and scanned once instead of once per
// step, paragraphs shared out among a few threads for a long document.
// Pure; the caller's buffers and the index are only read.

#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/docedit/client_html.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"

namespace quorel::docedit {

// ValidateSplice followed by SpliceDocumentEdits: the same edits, errors and
// report. A refusal of the checks wins over a splice failure met earlier,
// and leaves the report empty, as when the checks run first over all
// paragraphs. Blocks not in the order of the index's addressable ids (which
// ParseSpliceHTML never returns) take the two steps one after the other.
base::Result<std::vector<ByteEdit>> ValidateAndSplice(std::string_view main, const SourceIndex* idx,
                                                      const std::vector<SpliceBlock>& blocks,
                                                      SpliceReport& report);

// ParseSpliceHTML of `html` followed by ValidateAndSplice: the same edits,
// errors and report, the blocks examined while the page is still read, so
// that the runs of all its blocks are never held at once.
base::Result<std::vector<ByteEdit>> ParseValidateAndSplice(std::string_view main,
                                                           const SourceIndex* idx,
                                                           std::string_view html,
                                                           SpliceReport& report);

}  // namespace quorel::docedit
