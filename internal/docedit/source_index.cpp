/*
 * Lists the paragraphs and tables of a document's main part with their source ranges, ids, depths
 * and paths, and checks a parsed document model against that list. BuildSourceIndex reads the body
 * one child at a time and passes each to a builder, which numbers blocks in document order and
 * records the rows and cells of tables as separate shapes. ModelAligner then takes the model's
 * blocks in the same order, pairs them with the top-level entries and descends into the shapes for
 * tables. Both sides must agree on what counts as a block, or the alignment fails.
 */
#include "internal/docedit/source_index.h"

#include <algorithm>
#include <optional>

#include <expat.h>

#include "internal/base/text.h"
#include "internal/document/docx/read/docx_parser.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_child_reader.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {

using document::XNode;

std::string_view BlockKindName(BlockKind kind) { return kind == BlockKind::kTable ? "tbl" : "p"; }

namespace {

// Compared as an exact string. A root that binds only some other namespace has no match and ends
// with the fallback prefix "w".
constexpr std::string_view kWmlNs = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Carries the parser into the callback so that it can stop the parse. An unset prefix means no
// declaration was found, while an empty one means the namespace is the default and elements have
// no prefix.
struct PrefixScan {
  XML_Parser parser = nullptr;
  std::optional<std::string> prefix;
};

// Sees only the root, because it stops the parser whatever it finds. Expat passes names and values
// in turn, ended by a null. The first match wins: for "xmlns:w", dropping the 6 characters of
// "xmlns:" leaves "w".
void XMLCALL OnRootStart(void* data, const XML_Char* /*name*/, const XML_Char** attrs) {
  auto* scan = static_cast<PrefixScan*>(data);
  for (int i = 0; attrs[i] != nullptr; i += 2) {
    std::string_view name = attrs[i];
    if (std::string_view(attrs[i + 1]) != kWmlNs) continue;
    if (name == "xmlns") {
      scan->prefix = "";
      break;
    }
    if (name.starts_with("xmlns:")) {
      scan->prefix = std::string(name.substr(6));
      break;
    }
  }
  XML_StopParser(scan->parser, XML_FALSE);
}

}  // namespace

std::string WmlPrefixOf(std::string_view part) {
  // Created without namespace handling, so the xmlns declarations reach the callback as ordinary
  // attributes.
  XML_Parser parser = XML_ParserCreate("UTF-8");
  if (parser == nullptr) return "w";
  PrefixScan scan;
  scan.parser = parser;
  XML_SetUserData(parser, &scan);
  XML_SetStartElementHandler(parser, OnRootStart);
  // Fed in pieces, so only the bytes up to the root are read.
  constexpr size_t kChunk = 4096;
  for (size_t at = 0; at < part.size() && !scan.prefix;) {
    size_t n = std::min(kChunk, part.size() - at);
    // Expat must be told which piece is the last. For 10000 bytes the pieces are 4096, 4096 and
    // 1808, and only the third is marked.
    bool last = at + n == part.size();
    XML_Status st = XML_Parse(parser, part.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    // Also the normal way out: a parser stopped for good by the callback returns an error status.
    // The prefix was stored before that, so the result is kept.
    if (st == XML_STATUS_ERROR) break;
    XML_ParsingStatus ps;
    XML_GetParsingStatus(parser, &ps);
    if (ps.parsing == XML_SUSPENDED || ps.parsing == XML_FINISHED) break;
    at += n;
  }
  XML_ParserFree(parser);
  return scan.prefix.value_or("w");
}

// Fills an index it does not own. Each id is taken just before its block is appended, so block n
// sits at position n - 1, which BlockByID relies on. Once the budget is exceeded the index may be
// incomplete and must be dropped. A null budget means no limit.
class SourceIndexBuilder {
 public:
  SourceIndexBuilder(SourceIndex& idx, document::ReadBudget* budget) : idx_(idx), budget_(budget) {}

  // One element of the body as the walk of the whole body meets it.
  void WalkBodyChild(const XNode& child) {
    std::vector<const XNode*> blocks;
    // Section properties are let through here, but WalkBlocks passes over them, so they get no id.
    if (child.name == "p" || child.name == "tbl" || child.name == "sectPr") {
      blocks.push_back(&child);
    } else if (child.name == "AlternateContent") {
      // Only one branch is walked, since the branches are alternatives for the same content and
      // indexing both would count it twice. Fallback is used only where there is no Choice.
      const XNode* branch = child.Child("Choice");
      if (branch == nullptr) {
        for (const XNode& c : child.Children()) {
          if (c.name == "Fallback") branch = &c;
        }
      }
      blocks = document::SectionBlocks(branch ? *branch : child);
    } else {
      blocks = document::SectionBlocks(child);
    }
    WalkBlocks(blocks);
  }

  bool OverBudget() const { return budget_ != nullptr && budget_->Exceeded(); }

 private:
  void WalkBlocks(const std::vector<const XNode*>& blocks) {
    for (const XNode* block : blocks) {
      if (OverBudget()) return;
      if (block->name == "p") {
        AddPara(*block, 0, "");
      } else if (block->name == "tbl") {
        // The table takes its id before its contents do: if the table is 3, the first paragraph in
        // its first cell is 4.
        int64_t id = ++next_;
        Append(id, BlockKind::kTable, *block, 0, "tbl#" + std::to_string(id));
        WalkTable(*block, id, 0);
      }
    }
  }

  void Charge(size_t bytes) {
    if (budget_) budget_->Charge(bytes);
  }
  // A capacity of up to 15 counts as nothing, as short text can be kept inside the string object.
  // A capacity of 30 counts as 47.
  static size_t StringHeap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 17 : 0; }

  void Append(int64_t id, BlockKind kind, const XNode& n, int depth, std::string path) {
    BlockSource b;
    b.id = id;
    b.kind = kind;
    b.start = n.raw_start;
    b.end = n.raw_end;
    b.depth = depth;
    b.path = std::move(path);
    // Growth is done by hand so that it can be refused beforehand: room for 64 blocks first, then
    // 128, charging only the added 64. On refusal the block is not appended, so callers must check
    // the budget before touching the last entry.
    if (budget_ && idx_.blocks.size() == idx_.blocks.capacity()) {
      // The larger room is charged before it is taken.
      size_t old_room = idx_.blocks.capacity();
      size_t new_room = old_room == 0 ? 64 : old_room * 2;
      if (!budget_->Charge((new_room - old_room) * sizeof(BlockSource))) return;
      idx_.blocks.reserve(new_room);
    }
    Charge(StringHeap(b.path));
    idx_.blocks.push_back(std::move(b));
  }

  // `path` empty: a body paragraph ("p#" + id); else the cell's path
  // with "/p#k" already appended.
  void AddPara(const XNode& p, int depth, std::string path) {
    int64_t id = ++next_;
    if (path.empty()) path = "p#" + std::to_string(id);
    Append(id, BlockKind::kPara, p, depth, std::move(path));
    // Without this return, back() could be the previous block, or undefined on an empty list.
    if (OverBudget()) return;  // not added
    BlockSource& b = idx_.blocks.back();
    b.pid = std::string(base::TrimSpace(p.Attr("paraId")));
    Charge(StringHeap(b.pid));
    if (const XNode* ppr = p.Child("pPr")) {
      if (const XNode* ps = ppr->Child("pStyle")) b.style_id = std::string(ps->Attr("val"));
      if (const XNode* ol = ppr->Child("outlineLvl")) {
        // The separate flag tells an explicit level 0 from no level at all; a value that cannot be
        // read leaves it unset.
        if (auto v = document::IntAttr(*ol, "val")) {
          b.outline_lvl = *v;
          b.outline_lvl_set = true;
        }
      }
    }
  }

  // Records the table's shape and appends the blocks of its cells, calling itself for nested
  // tables. The returned pointer stays valid while the list of shapes grows, because the list
  // holds owning pointers and not the shapes themselves.
  TableShape* WalkTable(const XNode& tbl, int64_t id, int depth) {
    auto owned = std::make_unique<TableShape>();
    TableShape* shape = owned.get();
    shape->id = id;
    // Starts at this table even when it is nested, so a paragraph in nested table 7 has a path
    // like "tbl#7/tr#0/tc#0/p#0", without the outer table.
    shape->path = "tbl#" + std::to_string(id);
    idx_.shape_pos_[id] = idx_.shapes.size();
    idx_.shapes.push_back(std::move(owned));
    Charge(sizeof(TableShape) + 64);
    int row_no = 0;
    for (const XNode& tr : tbl.Children()) {
      if (OverBudget()) break;
      if (tr.name != "tr") continue;
      if (tr.Child("tc") == nullptr) continue;  // a row without cells gets no number
      RowShape row;
      int cell_no = 0;
      for (const XNode& tc : tr.Children()) {
        if (tc.name != "tc") continue;
        CellShape cell;
        if (const XNode* pr = tc.Child("tcPr")) {
          if (const XNode* span = pr->Child("gridSpan")) {
            // Spans below 2 leave the default in place; AlignTableShape likewise reads such spans
            // in the model as 1.
            if (auto v = document::IntAttr(*span, "val"); v && *v > 1) cell.grid_span = *v;
          }
          if (const XNode* vm = pr->Child("vMerge")) {
            // A merge mark with no value, or with any value but "restart", continues the cell
            // above. One such mark makes the whole table opaque, which hides its contents from
            // AddressableIDs.
            cell.v_merge = base::EqualFoldAscii(base::TrimSpace(vm->Attr("val")), "restart")
                               ? "restart"
                               : "continue";
            shape->opaque = true;
          }
        }
        std::string cell_path = shape->path + "/tr#" + std::to_string(row_no) + "/tc#" +
                                std::to_string(cell_no);
        // Counts paragraphs and tables together: a paragraph, a table and a paragraph give p#0,
        // the table by its id, then p#2.
        int k = 0;
        for (const XNode* block : document::BodyBlocks(tc)) {
          if (block->name == "p") {
            AddPara(*block, depth + 1, cell_path + "/p#" + std::to_string(k));
            // The other branch takes whatever is not a paragraph for a table, so it depends on
            // BodyBlocks returning only these two kinds.
            cell.blocks.push_back({BlockKind::kPara, nullptr});
          } else {
            int64_t nested = ++next_;
            Append(nested, BlockKind::kTable, *block, depth + 1,
                   cell_path + "/tbl#" + std::to_string(nested));
            const TableShape* inner = WalkTable(*block, nested, depth + 1);
            cell.blocks.push_back({BlockKind::kTable, inner});
          }
          ++k;
        }
        Charge(sizeof(CellShape) + cell.blocks.size() * sizeof(BlockShape) + 32);
        row.cells.push_back(std::move(cell));
        ++cell_no;
        if (OverBudget()) break;
      }
      shape->rows.push_back(std::move(row));
      ++row_no;
    }
    return shape;
  }

  SourceIndex& idx_;
  document::ReadBudget* budget_;
  int64_t next_ = 0;
};

// Indexes the body of the main part. A body without blocks gives an empty index, whereas a missing
// body is an error. The styles are not filled here.
base::Result<SourceIndex> BuildSourceIndex(std::string_view main_part, document::ReadBudget* budget) {
  SourceIndex idx;
  SourceIndexBuilder builder(idx, budget);
  document::XmlChildReader reader(main_part, "body", budget);
  while (true) {
    auto child = reader.Next();
    if (!child) {
      // Checked first, so that a read cut short by the budget is reported as a refusal and not as
      // broken XML.
      if (builder.OverBudget()) return budget->Refusal();
      return std::unexpected(base::Error::WithCause(
          "docx source index: parse main part: " + child.error().What(), child.error()));
    }
    if (*child == nullptr) break;
    builder.WalkBodyChild(**child);
    if (builder.OverBudget()) return budget->Refusal();
  }
  if (!reader.ContainerFound()) return base::Fail("docx source index: <w:body> not found");
  // The list grew by doubling; what follows the index holds it to the end.
  idx.blocks.shrink_to_fit();
  idx.prefix = WmlPrefixOf(main_part);
  return idx;
}

std::vector<int64_t> SourceIndex::AddressableIDs() const {
  std::vector<int64_t> out;
  out.reserve(blocks.size());
  std::optional<int> skip;
  for (const BlockSource& b : blocks) {
    // Skips what lies inside an opaque table but keeps the table. With an opaque table 2 at depth
    // 0, blocks 3 and 4 in its cells and paragraph 5 after it, the result has 2 and 5. The first
    // block no deeper than the table ends the skip.
    if (skip && b.depth > *skip) continue;
    out.push_back(b.id);
    const TableShape* shape = b.kind == BlockKind::kTable ? ShapeByID(b.id) : nullptr;
    if (shape != nullptr && shape->opaque) {
      skip = b.depth;
    } else {
      skip.reset();
    }
  }
  return out;
}

// A level set on the paragraph wins over its style. Levels count from 0 and results from 1, capped
// at 4: 0 gives 1, 3 and 8 both give 4. A value such as 9 falls through to the style, and 0 means
// no heading.
int64_t SourceIndex::ParaHeadingLevel(const BlockSource* block) const {
  if (block == nullptr) return 0;
  if (block->outline_lvl_set && block->outline_lvl >= 0 && block->outline_lvl <= 8) {
    return std::min<int64_t>(block->outline_lvl + 1, 4);
  }
  if (block->style_id.empty()) return 0;
  return document::HeadingStyle(styles, block->style_id).level;
}

const BlockSource* SourceIndex::BlockByID(int64_t id) const {
  // Ids are handed out 1, 2, … in the order blocks are appended.
  if (id < 1 || id > static_cast<int64_t>(blocks.size())) return nullptr;
  const BlockSource& b = blocks[static_cast<size_t>(id - 1)];
  return b.id == id ? &b : nullptr;
}

// Gives null for a paragraph's id, since only tables have shapes.
const TableShape* SourceIndex::ShapeByID(int64_t id) const {
  auto it = shape_pos_.find(id);
  return it == shape_pos_.end() ? nullptr : shapes[it->second].get();
}

namespace {

// Yields the same words WalkTable stores, so that the two can be compared as strings.
std::string ModelMerge(const document::DocCell& c) {
  if (c.v_merge_start) return "restart";
  if (c.v_merge_cont) return "continue";
  return "";
}

// Stops at the first difference and names its place. Each count is compared before the elements,
// which keeps the shared indexes within both sides. Nested tables are checked by recursion, so
// their errors name the inner table.
base::Result<> AlignTableShape(const document::DocTable* t, const TableShape* shape) {
  if (t == nullptr || shape == nullptr) {
    return base::Fail("docx align: {}: пустая таблица", shape ? shape->path : "<table>");
  }
  const std::string& path = shape->path;
  if (t->rows.size() != shape->rows.size()) {
    return base::Fail("docx align: {}: строк в модели {}, в индексе {}", path, t->rows.size(),
                      shape->rows.size());
  }
  for (size_t r = 0; r < t->rows.size(); ++r) {
    const auto& mrow = t->rows[r];
    const RowShape& srow = shape->rows[r];
    if (mrow.size() != srow.cells.size()) {
      return base::Fail("docx align: {}/tr#{}: ячеек в модели {}, в индексе {}", path, r, mrow.size(),
                        srow.cells.size());
    }
    for (size_t c = 0; c < mrow.size(); ++c) {
      const document::DocCell& mc = mrow[c];
      const CellShape& sc = srow.cells[c];
      int64_t span = mc.grid_span < 2 ? 1 : mc.grid_span;
      if (span != sc.grid_span) {
        return base::Fail("docx align: {}/tr#{}/tc#{}: gridSpan модели {}, индекса {}", path, r, c,
                          span, sc.grid_span);
      }
      std::string merge = ModelMerge(mc);
      if (merge != sc.v_merge) {
        return base::Fail("docx align: {}/tr#{}/tc#{}: vMerge модели {}, индекса {}", path, r, c,
                          base::Quote(merge), base::Quote(sc.v_merge));
      }
      if (mc.paras.size() != sc.blocks.size()) {
        return base::Fail("docx align: {}/tr#{}/tc#{}: блочных детей в модели {}, в индексе {}", path,
                          r, c, mc.paras.size(), sc.blocks.size());
      }
      for (size_t k = 0; k < mc.paras.size(); ++k) {
        const document::Paragraph& mp = mc.paras[k];
        const BlockShape& sb = sc.blocks[k];
        if (mp.table) {
          if (sb.kind != BlockKind::kTable || sb.table == nullptr) {
            return base::Fail("docx align: {}/tr#{}/tc#{}: модель — вложенная таблица, индекс — {}",
                              path, r, c, BlockKindName(sb.kind));
          }
          QUOREL_RETURN_IF_ERROR(AlignTableShape(mp.table.get(), sb.table));
        } else if (sb.kind != BlockKind::kPara) {
          return base::Fail("docx align: {}/tr#{}/tc#{}: модель — абзац, индекс — {}", path, r, c,
                            BlockKindName(sb.kind));
        }
      }
    }
  }
  return base::Ok();
}

}  // namespace

// Keeps pointers into the index's blocks, so the index must outlive the aligner and its block list
// must not change meanwhile. Deeper blocks are left out here, as they are compared through the
// table shapes.
ModelAligner::ModelAligner(const SourceIndex* index) : index_(index) {
  if (index == nullptr) return;
  for (const BlockSource& b : index->blocks) {
    if (b.depth == 0) top_.push_back(&b);
  }
}

base::Result<> ModelAligner::Next(const document::Paragraph& p) {
  size_t i = pos_++;
  if (index_ == nullptr) return base::Fail("docx align: nil document or index");
  // A synthetic section paragraph has no source block, so it advances the model position but not
  // the index. For paragraph, synthetic, table, the model positions 0 and 2 pair with top-level
  // blocks 0 and 1.
  if (p.synthetic_sect) return base::Ok();
  if (next_ >= top_.size()) {
    return base::Fail("docx align: модель содержит блок без индекса (позиция в модели {})", i);
  }
  const BlockSource* b = top_[next_++];
  if (p.table) {
    if (b->kind != BlockKind::kTable) {
      return base::Fail("docx align: {}: модель — таблица, индекс — {}", b->path, BlockKindName(b->kind));
    }
    const TableShape* shape = index_->ShapeByID(b->id);
    if (shape == nullptr) return base::Fail("docx align: {}: форма таблицы не найдена в индексе", b->path);
    QUOREL_RETURN_IF_ERROR(AlignTableShape(p.table.get(), shape));
  } else if (b->kind != BlockKind::kPara) {
    return base::Fail("docx align: {}: модель — абзац, индекс — {}", b->path, BlockKindName(b->kind));
  }
  return base::Ok();
}

// Needed after the last Next, which notices a model that is too long but not one that ends early.
base::Result<> ModelAligner::Finish() const {
  if (index_ == nullptr) return base::Fail("docx align: nil document or index");
  if (next_ < top_.size()) {
    return base::Fail(
        "docx align: индекс содержит лишние блоки: модель исчерпана, индекс — нет (осталось {})",
        top_.size() - next_);
  }
  return base::Ok();
}

base::Result<> AlignModelToIndex(const std::vector<document::Paragraph>* paras,
                                 const SourceIndex* index) {
  if (paras == nullptr || index == nullptr) return base::Fail("docx align: nil document or index");
  ModelAligner aligner(index);
  for (const document::Paragraph& p : *paras) QUOREL_RETURN_IF_ERROR(aligner.Next(p));
  return aligner.Finish();
}

}  // namespace quorel::docedit
