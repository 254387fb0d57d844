/*
 * Compares an edited page with the index of its source document and stops at the first
 * disagreement, handing back a SpliceError. The checks come in two groups. One walks the HTML tree
 * or compares the parsed blocks with the index: markup, table shapes, order, kinds and paragraph
 * ids. The other, led by ValidateSplice, cuts each paragraph's XML out of the main part, scans it
 * into carriers and compares those with the client's runs. ValidateSplice looks blocks up by id
 * only, so extra or reordered blocks are ValidateBlockSequence's to catch.
 */
#include "internal/docedit/splice_validate.h"

#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "internal/docedit/carriers.h"
#include "internal/docedit/records.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {
namespace {

using document::HtmlKid;
using document::HtmlNode;

// The error aggregate takes the message before the blocks, the reverse of these parameters. An
// empty block list marks a refusal that points at no particular block.
base::Error Refuse(int code, std::vector<int64_t> blocks, std::string message) {
  return MakeSpliceError({code, std::move(message), std::move(blocks)});
}

base::Error Refuse409(int64_t id, std::string message) {
  return Refuse(409, {id}, std::move(message));
}

// WalkBlock and ClientCellBlocks share this test, so what counts as a paragraph in the markup
// check also counts as one in the cell comparison.
bool IsParaOrHeading(std::string_view name) { return name == "p" || IsHeadingName(name); }

// Declared ahead because WalkBlock hands paragraphs over to it. The walk does not return to block
// level from there: WalkInline recurses only into itself, so a table or a <p> inside a paragraph
// is refused as formatting.
base::Result<> WalkInline(const HtmlNode& n);

// Goes down through the block level and refuses at the first element it does not know. Kids
// without a node are skipped, so bare text between blocks is not judged here.
base::Result<> WalkBlock(const HtmlNode& n) {
  for (const HtmlKid& kid : n.kids) {
    if (!kid.node) continue;
    const HtmlNode& c = *kid.node;
    const std::string& name = c.name;
    if (IsParaOrHeading(name)) {
      if (auto r = WalkInline(c); !r) return r;
    } else if (name == "table" || name == "thead" || name == "tbody" || name == "tr" ||
               name == "td" || name == "th") {
      // The table names are let through at any level; whether rows and cells still match the
      // source is decided by CompareClientTable.
      if (auto r = WalkBlock(c); !r) return r;
    } else if (!c.AttrOr("data-dx-block").empty()) {
      // An element with a non-empty data-dx-block is passed over with its whole content. The
      // branch stands after the paragraph and table names, so those are walked even when they
      // carry the attribute.
      continue;
    } else if (name == "div" && c.attrs.empty()) {
      // Only a div with no attributes at all is transparent. One with as little as a class falls
      // through to the refusal below.
      if (auto r = WalkBlock(c); !r) return r;
    } else {
      return Refuse(
          400, {},
          fmt::format(
              "Неподдерживаемая блочная разметка (<{}>): в режиме чужого документа разрешены "
              "только существующие блоки.",
              name));
    }
  }
  return base::Ok();
}

base::Result<> WalkInline(const HtmlNode& n) {
  for (const HtmlKid& kid : n.kids) {
    if (!kid.node) continue;
    const HtmlNode& c = *kid.node;
    if (!SpliceInlineAllowed().contains(c.name)) {
      return Refuse(
          400, {},
          fmt::format("Неподдерживаемое форматирование (<{}>): ссылки, шрифты, цвета, размеры и "
                      "вложенные блоки в режиме чужого документа недоступны.",
                      c.name));
    }
    // The name set admits span, so its style needs a test of its own. A missing style and style=""
    // both read as empty here and pass.
    if (c.name == "span" && !c.AttrOr("style").empty()) {
      return Refuse(
          400, {},
          "Неподдерживаемое форматирование (span style): цвет, шрифт и размер в режиме чужого "
          "документа недоступны.");
    }
    // Allowed elements are searched too: in <strong><a>x</a></strong> the <a> is found one level
    // down and refused.
    if (auto r = WalkInline(c); !r) return r;
  }
  return base::Ok();
}

// Looks at direct kids only and keeps their order. The pointers borrow from the tree of `n` and
// must not outlive it.
std::vector<const HtmlNode*> ChildrenNamed(const HtmlNode& n,
                                           std::initializer_list<std::string_view> names) {
  std::vector<const HtmlNode*> out;
  for (const HtmlKid& kid : n.kids) {
    if (!kid.node) continue;
    for (std::string_view name : names) {
      if (kid.node->name == name) {
        out.push_back(kid.node.get());
        break;
      }
    }
  }
  return out;
}

// Cells of a table nested in one of these cells are not picked up, since only the row's own kids
// are listed.
std::vector<const HtmlNode*> HtmlTableCells(const HtmlNode& row) {
  return ChildrenNamed(row, {"td", "th"});
}

// The client's counterpart of CellShape::blocks. Other elements are left out together with what
// they hold, so a table wrapped in a <div> inside the cell does not count as one of its blocks.
std::vector<const HtmlNode*> ClientCellBlocks(const HtmlNode& cell) {
  std::vector<const HtmlNode*> out;
  for (const HtmlKid& kid : cell.kids) {
    if (kid.node && (kid.node->name == "table" || IsParaOrHeading(kid.node->name)))
      out.push_back(kid.node.get());
  }
  return out;
}

// `reason` is a bare phrase that lands in the parentheses after the table number, so it carries no
// punctuation of its own.
base::Error TableShapeErr(int64_t id, std::string_view reason) {
  return Refuse409(
      id, fmt::format("Изменена структура таблицы {} ({}): добавление/удаление строк и колонок, "
                      "объединение и разбиение ячеек не поддерживаются.",
                      id, reason));
}

// Visits each table in the tree, an outer one before those inside it, so a change of the outer
// shape is the one reported. It also reaches tables that sit in a wrapper inside a cell, where
// CompareClientTable's own recursion does not go.
base::Result<> WalkTables(const HtmlNode& n, const SourceIndex& idx) {
  for (const HtmlKid& kid : n.kids) {
    if (!kid.node) continue;
    if (kid.node->name == "table") {
      if (auto r = CompareClientTable(*kid.node, idx); !r) return r;
    }
    if (auto r = WalkTables(*kid.node, idx); !r) return r;
  }
  return base::Ok();
}

// The paragraph's element tree when its range is sound and its bytes read
// as XML; none otherwise (such a paragraph is left to the splice).
std::optional<document::XmlTree> ParaTree(std::string_view main, const BlockSource& src) {
  // Must come before the substr below: a negative start would turn into a huge unsigned offset and
  // make substr throw. The size is cast to signed so that the comparison itself stays signed. An
  // empty range counts as unsound too.
  if (src.start < 0 || src.end > static_cast<int64_t>(main.size()) || src.start >= src.end)
    return std::nullopt;
  auto tree = document::ParseXmlTree(main.substr(src.start, src.end - src.start));
  if (!tree || tree->Root() == nullptr) return std::nullopt;
  return std::move(*tree);
}

// `from` and `to` count runes, not bytes, and `to` is exclusive. With from equal to `to` the
// window is empty and the answer is false.
bool HasLineBreakOrTab(std::string_view s, size_t from, size_t to) {
  size_t i = 0;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    if (i >= from && i < to && (d.rune == U'\n' || d.rune == U'\t')) return true;
    // A decoded size of zero still moves one byte on; otherwise the loop would not end.
    s.remove_prefix(d.size == 0 ? 1 : d.size);
    ++i;
  }
  return false;
}

// Has to step exactly as HasLineBreakOrTab does: ValidateScannedEdit subtracts a suffix length
// from this count and uses the result there as an index.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    base::DecodedRune d = base::DecodeRune(s);
    s.remove_prefix(d.size == 0 ? 1 : d.size);
    ++n;
  }
  return n;
}

}  // namespace

const std::unordered_set<std::string_view>& SpliceInlineAllowed() {
  // "br" is allowed although a typed line break is refused, because source paragraphs may already
  // hold one. Telling the two apart is left to ValidateScannedEdit. The views point at literals,
  // so they stay valid as long as the set does.
  static const std::unordered_set<std::string_view> names = {
      "strong", "b", "em", "i", "u", "s", "del", "strike", "sup", "sub", "br", "span"};
  return names;
}

const std::unordered_set<std::string_view>& UniqueIDElements() {
  // Bare local names, without the "w:" prefix. "del" here is a tracked deletion in
  // WordprocessingML, not the HTML strikethrough element that SpliceInlineAllowed lists under the
  // same name.
  static const std::unordered_set<std::string_view> names = {"bookmarkStart",
                                                             "bookmarkEnd",
                                                             "commentRangeStart",
                                                             "commentRangeEnd",
                                                             "ins",
                                                             "del",
                                                             "moveFrom",
                                                             "moveTo",
                                                             "moveFromRangeStart",
                                                             "moveFromRangeEnd",
                                                             "moveToRangeStart",
                                                             "moveToRangeEnd",
                                                             "permStart",
                                                             "permEnd",
                                                             "rPrChange",
                                                             "pPrChange",
                                                             "tblPrChange",
                                                             "trPrChange",
                                                             "tcPrChange",
                                                             "sectPrChange",
                                                             "numberingChange",
                                                             "tblGridChange",
                                                             "cellIns",
                                                             "cellDel",
                                                             "cellMerge",
                                                             "customXmlInsRangeStart",
                                                             "customXmlInsRangeEnd",
                                                             "customXmlDelRangeStart",
                                                             "customXmlDelRangeEnd",
                                                             "customXmlMoveFromRangeStart",
                                                             "customXmlMoveFromRangeEnd",
                                                             "customXmlMoveToRangeStart",
                                                             "customXmlMoveToRangeEnd"};
  return names;
}

// Names no blocks because differing counts alone do not tell which block came or went.
base::Error BlocksAddedOrRemoved() {
  return MakeSpliceError(
      {409,
       "Структура документа изменена: блоки добавлены или удалены. Такие правки не "
       "поддерживаются.",
       {}});
}

// The text belongs to no block, so there is no id to report with it.
base::Error StrayTextRefused() {
  return MakeSpliceError(
      {409,
       "Текст вне абзацев не сохраняется: в открытом документе DOCX текст пишется только в "
       "абзацах, заголовках и ячейках таблиц. Перенесите его в абзац.",
       {}});
}

// Stops at the first rune that is not a space. An empty string counts as blank.
bool IsBlankText(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune d = base::DecodeRune(s);
    if (!base::IsSpaceRune(d.rune)) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

// Passes only when the client has the same ids in the same order as the source. The counts are
// compared first, which lets the loop index both lists together; one block removed and another
// added keeps the count and is then caught by position. Swapping blocks 1 and 2 gives 2 against 1
// and 1 against 2, so `bad` becomes {2, 1}: client ids in client order.
base::Result<> ValidateBlockSequence(const SourceIndex& idx,
                                     const std::vector<SpliceBlock>& blocks) {
  std::vector<int64_t> ids = idx.AddressableIDs();
  if (ids.size() != blocks.size()) return std::unexpected(BlocksAddedOrRemoved());
  std::vector<int64_t> bad;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != blocks[i].id) bad.push_back(blocks[i].id);
  }
  if (!bad.empty()) {
    return Refuse(
        409, std::move(bad),
        "Структура документа изменена: блоки переставлены или имеют чужой номер. Такие правки не "
        "поддерживаются.");
  }
  return base::Ok();
}

base::Result<> ValidateBlockKinds(const SourceIndex& idx, const std::vector<SpliceBlock>& blocks) {
  for (const SpliceBlock& b : blocks) {
    const BlockSource* src = idx.BlockByID(b.id);
    // An id the index does not know is no kind mismatch; ValidateBlockSequence is the check that
    // refuses it.
    if (src == nullptr) continue;
    if (src->kind != b.kind)
      return Refuse409(b.id, fmt::format("Блок {}: тип блока изменён.", b.id));
    // Heading levels are compared only outside tables, where depth is 0. A level 1 heading sent
    // back as <h3> is refused here, while a cell paragraph sent back as <h2> passes.
    if (src->kind == BlockKind::kPara && src->depth == 0 &&
        idx.ParaHeadingLevel(src) != b.heading) {
      return Refuse409(
          b.id, fmt::format("Блок {}: абзац изменён в заголовок (или уровень заголовка). Стиль "
                            "абзаца в режиме чужого документа не меняется.",
                            b.id));
    }
  }
  return base::Ok();
}

base::Result<> ValidateInlineAllowed(const HtmlNode& root) { return WalkBlock(root); }

base::Result<> ValidateTableShapes(const HtmlNode& root, const SourceIndex& idx) {
  return WalkTables(root, idx);
}

// Compares one table with its recorded shape from the outside in: rows, cells per row, then each
// cell's span, block count and block kinds. Every count is checked before the loop that relies on
// it, so the source side is not indexed past its end.
base::Result<> CompareClientTable(const HtmlNode& table, const SourceIndex& idx) {
  int64_t id = SpliceBlockID(table);
  if (id == 0) {
    return Refuse(409, {},
                  "В правке есть таблица без адреса блока. Структурные правки не поддерживаются.");
  }
  const TableShape* shape = idx.ShapeByID(id);
  if (shape == nullptr)
    return Refuse409(id, fmt::format("Таблица {} не найдена в исходном документе.", id));
  // Comes before any counting: an opaque table may not return as an editable <table> at all, even
  // with an unchanged shape.
  if (shape->opaque) {
    return Refuse409(
        id, fmt::format("Таблица {} с вертикальным объединением ячеек не редактируется: она должна "
                        "остаться целым блоком.",
                        id));
  }
  std::vector<const HtmlNode*> rows = document::HtmlTableRows(table);
  if (rows.size() != shape->rows.size()) return TableShapeErr(id, "число строк");
  for (size_t r = 0; r < rows.size(); ++r) {
    std::vector<const HtmlNode*> cells = HtmlTableCells(*rows[r]);
    const RowShape& row = shape->rows[r];
    if (cells.size() != row.cells.size()) return TableShapeErr(id, "число ячеек");
    for (size_t c = 0; c < cells.size(); ++c) {
      const CellShape& cell = row.cells[c];
      // A colspan counts only when it parses as 2 or more. Missing, unreadable, "0" and "1" all
      // leave the span at 1, so dropping the colspan of a cell with grid_span 2 gives 1 against 2
      // and is refused.
      int64_t span = 1;
      if (const std::string* cs = cells[c]->Attr("colspan"); cs != nullptr) {
        std::optional<int64_t> v = document::HtmlIntAttr(*cs);
        if (v && *v >= 2) span = *v;
      }
      if (span != cell.grid_span) return TableShapeErr(id, "объединение ячеек");
      std::vector<const HtmlNode*> kids = ClientCellBlocks(*cells[c]);
      if (kids.size() != cell.blocks.size()) return TableShapeErr(id, "блоки в ячейке");
      for (size_t k = 0; k < kids.size(); ++k) {
        // ClientCellBlocks returns nothing but tables, paragraphs and headings, so whatever is not
        // a table counts as a paragraph here.
        BlockKind kind = kids[k]->name == "table" ? BlockKind::kTable : BlockKind::kPara;
        if (kind != cell.blocks[k].kind) return TableShapeErr(id, "вид блока в ячейке");
        if (kind == BlockKind::kTable) {
          // The nested table is looked up by its own id, and its refusal names that table rather
          // than the outer one.
          if (auto res = CompareClientTable(*kids[k], idx); !res) return res;
        }
      }
    }
  }
  return base::Ok();
}

base::Result<> ValidatePids(const SourceIndex& idx, const std::vector<SpliceBlock>& blocks) {
  for (const SpliceBlock& b : blocks) {
    const BlockSource* src = idx.BlockByID(b.id);
    // Paragraphs without an id in the source are not compared, so one sent by the client is
    // ignored. Where the source has one, an empty client value is a mismatch as well.
    if (src == nullptr || src->pid.empty()) continue;
    if (b.pid != src->pid) {
      return Refuse409(
          b.id,
          fmt::format("Блок {}: идентификатор абзаца не совпадает (ожидался {}).", b.id, src->pid));
    }
  }
  return base::Ok();
}

base::Result<> ValidateSplice(std::string_view main, const SourceIndex* idx,
                              const std::vector<SpliceBlock>& blocks) {
  if (idx == nullptr) return Refuse(400, {}, "Проверка правки: нет индекса исходного документа.");
  std::unordered_map<int64_t, const SpliceBlock*> by_id;
  // Holds pointers into `blocks`, which outlives the call. If an id occurs twice, the later block
  // wins.
  for (const SpliceBlock& b : blocks) by_id[b.id] = &b;
  std::vector<int64_t> addr = idx->AddressableIDs();
  std::unordered_set<int64_t> addressable(addr.begin(), addr.end());
  for (const BlockSource& src : idx->blocks) {
    // idx->blocks also lists paragraphs that cannot be addressed, such as those in a table with a
    // vertical merge. The client does not send them, so without this filter they would be reported
    // as missing.
    if (src.kind != BlockKind::kPara || !addressable.contains(src.id)) continue;
    auto it = by_id.find(src.id);
    if (it == by_id.end())
      return Refuse409(src.id, fmt::format("Блок {} отсутствует в правке.", src.id));
    // Both checks read the same carriers: the paragraph is parsed once.
    auto tree = ParaTree(main, src);
    if (!tree) continue;
    const CarrierScan scan = ScanCarriersBarriers(*tree->Root(), idx->img_ref);
    // Markers go first because the text check does not see them: deleting only the placeholder
    // from "before [mark]after" leaves the text equal, and ValidateScannedEdit alone would pass
    // it.
    if (auto r = ValidateScannedMarkers(scan, *it->second); !r) return r;
    if (auto r = ValidateScannedEdit(scan, *it->second); !r) return r;
  }
  return base::Ok();
}

// Parses the paragraph for this check alone. Ok also comes back when the bytes cannot be read, so
// it does not prove that the markers were compared.
base::Result<> ValidateBlockMarkers(std::string_view main, const BlockSource& src,
                                    const SpliceBlock& client,
                                    const document::ImgResolver& resolver) {
  auto tree = ParaTree(main, src);
  if (!tree) return base::Ok();
  return ValidateScannedMarkers(ScanCarriersBarriers(*tree->Root(), resolver), client);
}

// Reduces each side to a list of flags, true for an image and false for any other placeholder, and
// compares the lists. The ids themselves are not compared, so two raw placeholders may trade
// places. With {false, false} in the source, an image put in place of the first gives {true,
// false} and fails at index 0.
base::Result<> ValidateScannedMarkers(const CarrierScan& scan, const SpliceBlock& client) {
  std::vector<bool> want;
  for (const Carrier& c : scan.carriers) {
    if (c.kind == CarKind::kMark) want.push_back(c.mark_img);
  }
  std::vector<bool> got;
  for (const SpliceRun& r : client.runs) {
    if (!r.raw_id.empty()) {
      got.push_back(false);
    } else if (!r.img_id.empty()) {
      got.push_back(true);
    }
  }
  const int64_t id = client.id;
  if (got.size() < want.size()) {
    return Refuse409(
        id,
        fmt::format("Блок {}: нередактируемые плейсхолдеры удалены. Вероятно, они стёрты вместе с "
                    "текстом — это недопустимо.",
                    id));
  }
  if (got.size() > want.size()) {
    return Refuse409(
        id,
        fmt::format("Блок {}: в правке есть плейсхолдер, которого нет в исходном документе.", id));
  }
  // Both lists have the same length by now, so one index serves both.
  for (size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      return Refuse409(id, fmt::format("Блок {}: нередактируемый плейсхолдер заменён другим.", id));
    }
  }
  return base::Ok();
}

base::Result<> ValidateBlockEdit(std::string_view main, const BlockSource& src,
                                 const SpliceBlock& client, const document::ImgResolver& resolver) {
  auto tree = ParaTree(main, src);
  if (!tree) return base::Ok();
  return ValidateScannedEdit(ScanCarriersBarriers(*tree->Root(), resolver), client);
}

// Compares plain text only: formatting of the client's runs is not looked at, and runs that stand
// for placeholders are left out. Making a word bold beside a link therefore passes, while retyping
// it does not.
base::Result<> ValidateScannedEdit(const CarrierScan& scan, const SpliceBlock& client) {
  bool barrier = !scan.bars.empty();
  std::string source;
  for (const Carrier& c : scan.carriers) {
    if (c.kind == CarKind::kBar) barrier = true;
    if (c.kind == CarKind::kText) source += c.text;
  }
  std::string edited;
  for (const SpliceRun& r : client.runs) {
    if (r.raw_id.empty() && r.img_id.empty()) edited += r.text;
  }
  // Must precede the barrier test; otherwise a paragraph with a field or link would be refused
  // even when its text came back untouched.
  if (source == edited) return base::Ok();
  const int64_t id = client.id;
  if (barrier) {
    return Refuse409(
        id, fmt::format("Блок {}: правка затрагивает конструкцию, которую нельзя изменить, не "
                        "переписав абзац (поле/ссылка/служебный элемент).",
                        id));
  }
  // Only the part between the common prefix and suffix is new, so breaks already in the source
  // survive an edit elsewhere. For "one\ntwo" changed to "one\ntwo!" the prefix is 7, the suffix 0
  // and n is 8: the window [7, 8) holds just "!". For "Hello world" with a tab typed over the
  // space, both are 5 and n is 11, so the window [5, 6) holds the tab.
  PrefixSuffix ps = CommonPrefixSuffix(source, edited);
  size_t n = RuneCount(edited);
  if (HasLineBreakOrTab(edited, ps.p, n - ps.s)) {
    return Refuse409(
        id,
        fmt::format("Блок {}: перевод строки или табуляция внутри абзаца не поддерживаются.", id));
  }
  return base::Ok();
}

}  // namespace quorel::docedit
