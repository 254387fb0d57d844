#pragma once
// The edited live editor HTML read in one streaming pass: the blocks to
// splice and the findings of the markup and table checks, without holding
// the page as a tree (only each table is kept as one while it is read).
// Pure; thread-safe.

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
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
  // Whether text stands outside every paragraph and heading, or inside a
  // placeholder or a read-only block (as HasStrayText finds it on the
  // tree): the splice would not carry it.
  bool stray_text = false;
  // The refusal ValidateInlineAllowed gives for that tree, and the one
  // ValidateTableShapes gives against the index; none when they pass.
  std::optional<base::Error> inline_error;
  std::optional<base::Error> table_error;
};

// Given the blocks the read has finished, in order, while it reads on, with
// the position of the first in the list; it may take their runs, which are
// then not held to the end of the read.
using SpliceBlockSink = std::function<void(std::span<SpliceBlock> blocks, size_t first)>;

// Fails exactly where ParseSpliceTree fails for the same text, with the
// same error. With a sink, every block goes to it once complete: some
// thousands at a time, the last ones when the read has succeeded.
base::Result<SpliceHTMLRead> ReadSpliceHTML(std::string_view html, const SourceIndex& idx,
                                            const SpliceBlockSink* sink = nullptr);

// ParseSpliceHTML, the blocks going to `sink` as ReadSpliceHTML gives them;
// the blocks returned are as the sink left them.
base::Result<std::vector<SpliceBlock>> ParseSpliceHTMLWith(std::string_view html,
                                                           const SourceIndex* idx,
                                                           const SpliceBlockSink* sink);

}  // namespace quorel::docedit
