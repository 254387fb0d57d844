#pragma once
// Reading the live editor HTML back when the user saves: every block that
// still carries its id, in document order, each paragraph cut into runs by
// direct formatting and placeholders. The structural checks run before the
// list is returned, so a list returned always has the source's block
// structure. Pure; thread-safe.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/docedit/records.h"
#include "internal/docedit/source_index.h"
#include "internal/document/html/html_tree.h"

namespace quorel::docedit {

// One block as it comes back from the editor.
struct SpliceBlock {
  int64_t id = 0;                     // data-dx-b, or data-dx-block for a read-only block; > 0
  BlockKind kind = BlockKind::kPara;  // p and h1..h6: para; table and read-only: table
  int heading = 0;                    // 0 for p, 1..4 for h1..h4 (h5, h6: 4)
  std::string pid;                    // data-dx-pid as it stands
  std::vector<SpliceRun> runs;        // paragraphs only
  bool atom = false;                  // a read-only block, never spliced
};

// The blocks of the edited HTML, checked against `idx` (block sequence,
// kinds and heading levels, inline markup, table shapes, paragraph ids). A
// paragraph or heading without an id is refused like any added block.
// Errors are SpliceErrors: 400 "Разбор HTML: нет индекса исходного
// документа." without an index, 400 "HTML документа не разобран: <cause>"
// for text that does not read as a tree, else the first failing check's.
base::Result<std::vector<SpliceBlock>> ParseSpliceHTML(std::string_view html,
                                                       const SourceIndex* idx);

// The text as a tree: named references expanded, void elements closed, read
// strictly. Fails with the reader's error.
base::Result<std::unique_ptr<document::HtmlNode>> ParseSpliceTree(std::string_view html);
// The blocks among a node's children, appended to `out`. A paragraph or
// heading without an id gives no block; `unaddressed`, when given, counts
// those outside tables (one in a table cell is the table check's to refuse).
// Whether `node` holds text outside every paragraph and heading (bare, in a
// <div>, between table cells) that CollectSpliceBlocks would leave out, or
// text inside a placeholder or a read-only block, which the save never reads
// either. Blanks do not count.
bool HasStrayText(const document::HtmlNode& node);

void CollectSpliceBlocks(const document::HtmlNode& node, std::vector<SpliceBlock>& out,
                         size_t* unaddressed = nullptr);
// The trimmed data-dx-b as a positive decimal id; 0 when there is none.
int64_t SpliceBlockID(const document::HtmlNode& node);
// The runs of a paragraph's children, starting with no marks.
std::vector<SpliceRun> SpliceInlineRuns(const document::HtmlNode& para);

bool IsHeadingName(std::string_view name);
// 1..4 for h1..h6 (capped at 4); 0 for anything else.
int HeadingLevelFromTag(std::string_view name);

}  // namespace quorel::docedit
