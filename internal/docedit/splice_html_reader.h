#pragma once
// The edited live editor HTML read in one streaming pass: the blocks to
// splice and the findings of the markup and table checks, without holding
// the page as a tree (only each table is kept as one while it is read).
// Pure; thread-safe.

#include <optional>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/docedit/client_html.h"
#include "internal/docedit/source_index.h"

namespace quorel::docedit {

struct SpliceHTMLRead {
  // What CollectSpliceBlocks gives for the page's tree.
  std::vector<SpliceBlock> blocks;
  // The paragraphs and headings without an id outside tables (no block
  // each), as CollectSpliceBlocks counts them.
  size_t unaddressed = 0;
  // The refusal ValidateInlineAllowed gives for that tree, and the one
  // ValidateTableShapes gives against the index; none when they pass.
  std::optional<base::Error> inline_error;
  std::optional<base::Error> table_error;
};

// Fails exactly where ParseSpliceTree fails for the same text, with the
// same error.
base::Result<SpliceHTMLRead> ReadSpliceHTML(std::string_view html, const SourceIndex& idx);

}  // namespace quorel::docedit
