#pragma once
// The source index of a main document part: every block of the body
// (paragraphs and tables, also inside table cells) with its number, exact
// byte range, depth, path, paragraph id, style and outline level, and the
// shape of every table. The numbers are the ids the live editor HTML
// carries. Built once per operation; not changed afterwards; no lock.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/base/result.h"
#include "internal/document/docx/read/doc_styles.h"
#include "internal/document/docx/read/images.h"
#include "internal/document/docx/read/read_budget.h"
#include "internal/document/model/document.h"

namespace quorel::docedit {

enum class BlockKind { kPara, kTable };
// "p" or "tbl".
std::string_view BlockKindName(BlockKind kind);

struct BlockSource {
  int64_t id = 0;  // 1-based, document order over all depths
  BlockKind kind = BlockKind::kPara;
  int64_t start = 0;  // the "<" that opens the element
  int64_t end = 0;    // just past the ">" that closes it
  int depth = 0;      // tables enclosing the block
  std::string path;
  std::string pid;       // w14:paraId, trimmed; paragraphs only
  std::string style_id;  // pPr/pStyle/@val, untrimmed
  int64_t outline_lvl = 0;
  bool outline_lvl_set = false;
};

struct TableShape;

struct BlockShape {
  BlockKind kind = BlockKind::kPara;
  const TableShape* table = nullptr;  // the nested table's shape, owned by the index
};

struct CellShape {
  int64_t grid_span = 1;
  std::string v_merge;  // "restart", "continue" or empty
  std::vector<BlockShape> blocks;
};

struct RowShape {
  std::vector<CellShape> cells;
};

struct TableShape {
  int64_t id = 0;
  std::string path;  // "tbl#" + id
  std::vector<RowShape> rows;
  bool opaque = false;  // a cell of this very table has a vertical merge
};

class SourceIndex {
 public:
  std::string part;    // the main part's name; filled by the caller
  std::string prefix;  // prefix of the WordprocessingML namespace on the root
  std::vector<BlockSource> blocks;
  // Every table's shape in the order the tables are met; stable addresses.
  std::vector<std::unique_ptr<TableShape>> shapes;
  document::ImgResolver img_ref;  // filled by the caller when needed
  document::DocStyles styles;     // filled by the caller when needed

  // Every block id except those inside tables with vertical merges (the
  // opaque table's own id included), in order.
  std::vector<int64_t> AddressableIDs() const;
  // 0 to 4: the block's own outline level, else its style's heading level.
  int64_t ParaHeadingLevel(const BlockSource* block) const;
  // By id, in constant time; nullptr when absent.
  const BlockSource* BlockByID(int64_t id) const;
  const TableShape* ShapeByID(int64_t id) const;

 private:
  friend class SourceIndexBuilder;
  std::unordered_map<int64_t, size_t> shape_pos_;
};

// The index of the main part's bytes, read one body element at a time.
// Errors: "docx source index: parse main part: <cause>", "docx source index:
// <w:body> not found"; with a budget, what the index holds is charged to it
// and passing it gives the budget's refusal.
base::Result<SourceIndex> BuildSourceIndex(std::string_view main_part,
                                           document::ReadBudget* budget = nullptr);

// Whether the model read from the same package has exactly the index's
// block structure (depth-0 blocks, and table shapes cell by cell). The
// model's section-only paragraphs are passed over. Errors begin
// "docx align: ".
base::Result<> AlignModelToIndex(const std::vector<document::Paragraph>* paras,
                                 const SourceIndex* index);

// The same check made one model block at a time, in order, for a model that
// is never held whole: Next for every block, then Finish.
class ModelAligner {
 public:
  explicit ModelAligner(const SourceIndex* index);
  base::Result<> Next(const document::Paragraph& p);
  // Whether the index has no block left over.
  base::Result<> Finish() const;

 private:
  const SourceIndex* index_;
  std::vector<const BlockSource*> top_;
  size_t next_ = 0;
  size_t pos_ = 0;  // the block's position in the model
};

// The namespace prefix the part's root element binds the WordprocessingML
// main namespace to; "" for the default namespace, "w" when none is found.
std::string WmlPrefixOf(std::string_view part);

}  // namespace quorel::docedit
