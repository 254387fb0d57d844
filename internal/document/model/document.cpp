/*
 * Compares document content by value and answers a few structural questions about cells, tables
 * and section breaks. The comparison is recursive: paragraphs lead to tables and section
 * properties, and these lead back to paragraphs through cells, headers and footers. Fields are
 * listed by hand, so a field added to the model must be added here too, or two differing documents
 * will compare as equal.
 */
#include "internal/document/model/document.h"

#include <algorithm>

namespace quorel::document {
namespace {

bool SameImage(const std::shared_ptr<SegImage>& a, const std::shared_ptr<SegImage>& b) {
  // Two absent pictures are equal; an absent and a present one are not. After this line both
  // pointers can be followed.
  if (!a || !b) return !a && !b;
  return a->data == b->data && a->ext == b->ext && a->width_emu == b->width_emu &&
         a->height_emu == b->height_emu;
}

bool SameSegment(const Segment& a, const Segment& b) {
  return a.text == b.text && a.bold == b.bold && a.bold_from_style == b.bold_from_style &&
         a.italic == b.italic && a.underline == b.underline && a.strike == b.strike &&
         a.vert_align == b.vert_align && a.color == b.color && a.font == b.font &&
         a.size_half == b.size_half && a.href == b.href && SameImage(a.image, b.image) &&
         a.field == b.field && a.shadow_text == b.shadow_text && a.raw_id == b.raw_id;
}

bool SameCell(const DocCell& a, const DocCell& b) {
  // The span is compared as stored, so 0 and 1 differ here although CellCols gives one column for
  // both.
  return SameContent(a.paras, b.paras) && a.grid_span == b.grid_span &&
         a.v_merge_start == b.v_merge_start && a.v_merge_cont == b.v_merge_cont &&
         a.shading == b.shading && a.right == b.right && a.center == b.center &&
         a.src_id == b.src_id;
}

bool SameTable(const std::shared_ptr<DocTable>& a, const std::shared_ptr<DocTable>& b) {
  if (!a || !b) return !a && !b;
  // A shared table equals itself, which saves walking its nested content.
  if (a == b) return true;
  // The row counts must be compared before the loop below, which indexes b's rows by a's count.
  // Rows of different lengths are caught by the range comparison.
  if (a->grid != b->grid || a->header_rows != b->header_rows || a->bordered != b->bordered ||
      a->sig_table != b->sig_table || a->layout != b->layout || a->src_id != b->src_id ||
      a->rows.size() != b->rows.size()) {
    return false;
  }
  for (size_t r = 0; r < a->rows.size(); ++r) {
    if (!std::ranges::equal(a->rows[r], b->rows[r], SameCell)) return false;
  }
  return true;
}

bool SameParts(const std::map<std::string, SharedParagraphs>& a,
               const std::map<std::string, SharedParagraphs>& b) {
  // Both maps iterate in key order, so entries can be paired by position. A type that is present
  // with an empty list differs from one that is missing.
  return std::ranges::equal(a, b, [](const auto& x, const auto& y) {
    return x.first == y.first && SameContent(x.second.get(), y.second.get());
  });
}

bool SameSect(const std::shared_ptr<SectProps>& a, const std::shared_ptr<SectProps>& b) {
  if (!a || !b) return !a && !b;
  if (a == b) return true;
  return a->pg_sz_w == b->pg_sz_w && a->pg_sz_h == b->pg_sz_h && a->orient == b->orient &&
         a->pg_mar_top == b->pg_mar_top && a->pg_mar_right == b->pg_mar_right &&
         a->pg_mar_bottom == b->pg_mar_bottom && a->pg_mar_left == b->pg_mar_left &&
         a->pg_mar_header == b->pg_mar_header && a->pg_mar_footer == b->pg_mar_footer &&
         a->pg_mar_gutter == b->pg_mar_gutter && a->title_pg == b->title_pg &&
         SameParts(a->headers, b->headers) && SameParts(a->footers, b->footers);
}

}  // namespace

// A span of 0 or −3 gives 1, and 5000 gives 1000.
int64_t DocCell::CellCols() const { return std::clamp<int64_t>(grid_span, 1, kMaxGridSpan); }

int64_t DocTable::ColumnCount() const {
  // A grid decides even when the rows are wider than it.
  if (!grid.empty()) return static_cast<int64_t>(grid.size());
  int64_t cols = 0;
  for (const auto& row : rows) {
    int64_t sum = 0;
    // Cells covered by a vertical merge count too, since they still hold their place in the row. A
    // row with spans 0 and 3 takes 1 + 3 = 4 columns; a table without grid and rows gives 0.
    for (const DocCell& cell : row) sum += cell.CellCols();
    cols = std::max(cols, sum);
  }
  return cols;
}

bool SameContent(const Paragraph& a, const Paragraph& b) {
  return std::ranges::equal(a.segs, b.segs, SameSegment) && a.heading == b.heading &&
         a.center == b.center && a.right == b.right && a.bullet == b.bullet &&
         a.rule == b.rule && SameTable(a.table, b.table) && SameSect(a.sect_pr, b.sect_pr) &&
         a.synthetic_sect == b.synthetic_sect && a.justify == b.justify &&
         a.indent_left == b.indent_left && a.page_break == b.page_break &&
         a.strong == b.strong && a.num_id == b.num_id && a.ilvl == b.ilvl &&
         a.outline_lvl == b.outline_lvl && a.first_line == b.first_line &&
         a.first_line_set == b.first_line_set && a.spacing_before == b.spacing_before &&
         a.spacing_after == b.spacing_after && a.p_style == b.p_style &&
         a.keep_with_next == b.keep_with_next && a.src_id == b.src_id &&
         a.unread_text == b.unread_text;
}

bool SameContent(const std::vector<Paragraph>& a, const std::vector<Paragraph>& b) {
  // The lambda picks the single-paragraph overload, as an overloaded name cannot be passed
  // directly. Order and length both matter.
  return std::ranges::equal(a, b, [](const Paragraph& x, const Paragraph& y) {
    return SameContent(x, y);
  });
}

bool IsSectionBreak(const Paragraph& p) {
  // A segment with empty text already disqualifies the paragraph, because the list itself must be
  // empty. The source id and the synthetic mark play no part in the answer.
  return p.sect_pr && p.segs.empty() && !p.table && !p.rule && !p.bullet && !p.center &&
         !p.right && !p.justify && !p.strong && !p.keep_with_next && !p.page_break &&
         !p.first_line_set && p.heading == 0 && p.num_id == 0 && p.ilvl == 0 &&
         p.spacing_before == 0 && p.spacing_after == 0 && p.indent_left == 0 &&
         p.p_style.empty();
}

}  // namespace quorel::document
