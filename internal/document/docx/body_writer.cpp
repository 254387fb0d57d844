/*
 * Turns one document paragraph, or the table it stands for, into WordprocessingML appended to a
 * string. WriteParagraph is the centre: it hands tables to WriteTable, writes rules itself, and
 * otherwise writes the properties followed by the segments. Table cells lead back into
 * WriteParagraph with a layout free of white space, so tables can nest. Pictures, links and
 * section properties go through the assembler, which hands out relationship ids, so the order of
 * writing decides the numbering.
 */
#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "internal/document/docx/assembler.h"
#include "internal/document/docx/image_info.h"
#include "internal/document/docx/xml_text.h"

namespace quorel::document {
namespace {

constexpr std::string_view kDefaultFont = "PT Astra Serif";
constexpr std::string_view kBulletPrefix = "\u2022  ";
// Twentieths of a point. It equals 11906 - 1701 - 567, the default page width less the side
// margins that the writer test reads back.
constexpr int64_t kTableWidth = 9638;
constexpr int64_t kMinColWidth = 300;
// 914400 EMU make an inch, so this takes pictures at 96 pixels per inch; the fallback below is one
// inch.
constexpr int64_t kEmuPerPixel = 9525;
constexpr int64_t kEmuFallback = 914400;

// Spacing is in twentieths of a point and size in half-points, so a size of 30 means 15 pt.
struct KindDefaults {
  int64_t before;
  int64_t after;
  int64_t size;
};

// Ordinary text is level 0 and shares the default branch with levels above 4.
KindDefaults Defaults(int64_t heading) {
  switch (heading) {
    case 1: return {240, 120, 30};
    case 2: return {200, 100, 28};
    case 3: return {160, 80, 26};
    case 4: return {120, 60, 24};
    default: return {0, 100, 24};
  }
}

void WriteParaSpacing(std::string& out, const Paragraph& p) {
  KindDefaults d = Defaults(p.heading);
  // Zero or less counts as not set, so a level 1 heading with spacing_before 0 still gets 240.
  int64_t before = p.spacing_before > 0 ? p.spacing_before : d.before;
  int64_t after = p.spacing_after > 0 ? p.spacing_after : d.after;
  out += "<w:spacing";
  if (before != 0) out += fmt::format(" w:before=\"{}\"", before);
  if (after != 0) out += fmt::format(" w:after=\"{}\"", after);
  // With the "auto" rule the value counts 240ths of a line, so 276 is 1.15 lines.
  out += " w:line=\"276\" w:lineRule=\"auto\"/>";
}

void WriteParaIndent(std::string& out, const Paragraph& p) {
  // A set first line switches off the 709 default further down, even when it is 0. Table cells
  // depend on this to start flush left.
  if (p.first_line_set) {
    if (p.first_line > 0 && p.indent_left > 0) {
      out += fmt::format("<w:ind w:left=\"{}\" w:firstLine=\"{}\"/>", p.indent_left, p.first_line);
    } else if (p.first_line > 0) {
      out += fmt::format("<w:ind w:firstLine=\"{}\"/>", p.first_line);
    } else if (p.indent_left > 0) {
      out += fmt::format("<w:ind w:left=\"{}\"/>", p.indent_left);
    }
    return;
  }
  // Headings, numbered, indented, centred and right-aligned paragraphs take no default first-line
  // indent. Bullets and justified text are not in the list, so they keep 709.
  if (p.heading > 0 || p.num_id > 0 || p.indent_left != 0 || p.center || p.right) {
    if (p.indent_left > 0) out += fmt::format("<w:ind w:left=\"{}\"/>", p.indent_left);
    return;
  }
  out += "<w:ind w:firstLine=\"709\"/>";
}

void WriteTextRun(std::string& out, bool first, const Paragraph& p, const Segment& s) {
  out += "<w:r><w:rPr><w:rFonts w:ascii=\"";
  std::string font = XmlEscaped(s.font.empty() ? kDefaultFont : std::string_view(s.font));
  out += fmt::format("{0}\" w:hAnsi=\"{0}\" w:cs=\"{0}\"/>", font);
  // Only heading levels 1 and 2 are bold by themselves; level 3 and below need a bold segment or a
  // strong paragraph.
  if (s.bold || p.strong || p.heading == 1 || p.heading == 2) out += "<w:b/>";
  if (s.italic) out += "<w:i/>";
  if (s.underline) out += "<w:u w:val=\"single\"/>";
  if (s.strike) out += "<w:strike/>";
  if (!s.color.empty()) out += fmt::format("<w:color w:val=\"{}\"/>", XmlEscaped(s.color));
  int64_t size = s.size_half > 0 ? s.size_half : Defaults(p.heading).size;
  out += fmt::format("<w:sz w:val=\"{0}\"/><w:szCs w:val=\"{0}\"/>", size);
  // Other values are dropped, which is why this attribute can go out without escaping.
  if (s.vert_align == "superscript" || s.vert_align == "subscript") {
    out += fmt::format("<w:vertAlign w:val=\"{}\"/>", s.vert_align);
  }
  out += "</w:rPr><w:t xml:space=\"preserve\">";
  // The bullet is literal text, not list numbering, and goes only into the first segment. The
  // preserved white space keeps the two spaces after it.
  if (p.bullet && first) out += kBulletPrefix;
  AppendXmlEscaped(out, s.text);
  out += "</w:t></w:r>";
}

void WriteImage(std::string& out, DocxAssembler& as, const Segment& s) {
  const SegImage& img = *s.image;
  // Leaving before AddImage means an empty picture registers no relationship.
  if (img.data.empty()) return;
  // The given extension wins, then the one read from the bytes, then png. The result serves only
  // to measure the picture here; AddImage receives the extension as it was given.
  std::string ext = NormalizeExt(img.ext);
  if (ext.empty()) ext = SniffImageExt(img.data);
  if (ext.empty()) ext = "png";
  int64_t cx = img.width_emu;
  int64_t cy = img.height_emu;
  // One missing side discards the other too, so both come from the same source. A 200 by 100 pixel
  // picture becomes 1905000 by 952500.
  if (cx <= 0 || cy <= 0) {
    if (auto px = ImagePixelSize(img.data, ext)) {
      cx = px->width * kEmuPerPixel;
      cy = px->height * kEmuPerPixel;
    } else {
      cx = cy = kEmuFallback;
    }
  }
  std::string rid = as.AddImage(img.data, img.ext);
  out += fmt::format(
      "<w:r><w:drawing xmlns:wp=\"http://schemas.openxmlformats.org/drawingml/2006/"
      "wordprocessingDrawing\" xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:pic=\"http://schemas.openxmlformats.org/drawingml/2006/picture\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
      "<wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"{0}\" cy=\"{1}\"/>"
      "<wp:effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/><wp:docPr id=\"1\" name=\"Picture\"/>"
      "<a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/picture\">"
      "<pic:pic><pic:nvPicPr><pic:cNvPr id=\"0\" name=\"Picture\"/><pic:cNvPicPr/></pic:nvPicPr>"
      "<pic:blipFill><a:blip r:embed=\"{2}\"/><a:stretch><a:fillRect/></a:stretch></pic:blipFill>"
      "<pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/><a:ext cx=\"{0}\" cy=\"{1}\"/></a:xfrm>"
      "<a:prstGeom prst=\"rect\"><a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData>"
      "</a:graphic></wp:inline></w:drawing></w:r>",
      cx, cy, rid);
}

// The first kind that matches wins, in this order: shadow text, raw XML, field, picture, link,
// plain text. A picture that also has an href is therefore written without the link.
void WriteSeg(std::string& out, DocxAssembler& as, bool first, const Paragraph& p, const Segment& s) {
  if (s.shadow_text) return;
  if (!s.raw_id.empty()) {
    // A raw piece is copied verbatim, without escaping; an id that the table does not hold writes
    // nothing.
    if (auto it = as.raw().find(s.raw_id); it != as.raw().end()) out += it->second;
    return;
  }
  if (!s.field.empty()) {
    out += fmt::format("<w:fldSimple w:instr=\"{}\"/>", XmlEscaped(s.field));
    return;
  }
  if (s.image) {
    WriteImage(out, as, s);
    return;
  }
  if (!s.href.empty()) {
    std::string rid = as.AddHyperlink(s.href);
    out += fmt::format("<w:hyperlink r:id=\"{}\">", rid);
    WriteTextRun(out, first, p, s);
    out += "</w:hyperlink>";
    return;
  }
  WriteTextRun(out, first, p, s);
}

// Body paragraphs and table lines start with four spaces and end with a line
// feed; inside a table cell everything is written without white space.
struct Layout {
  std::string_view lead;
  std::string_view end;
};
constexpr Layout kBodyLayout{"    ", "\n"};
constexpr Layout kCellLayout{"", ""};

void WriteParagraph(std::string& out, DocxAssembler& as, const Paragraph& p, Layout layout);

// Keeps the positive grid widths and shares what is left of the table width among the other
// columns. Grid entries past cols are ignored.
std::vector<int64_t> TableColWidths(const DocTable& t, int64_t cols) {
  std::vector<int64_t> widths(static_cast<size_t>(cols), 0);
  int64_t total = 0;
  int64_t missing = 0;
  for (int64_t c = 0; c < cols; ++c) {
    auto at = static_cast<size_t>(c);
    if (at < t.grid.size() && t.grid[at] > 0) {
      widths[at] = t.grid[at];
      total += t.grid[at];
    } else {
      ++missing;
    }
  }
  if (missing == 0) return widths;
  // The floor keeps the new columns from vanishing when the fixed ones fill the table. For grid
  // {9000, 0, 0} the rest is 638, but 3 * 300 = 900 is larger, so the two open columns get 450
  // each. The table may then be wider than kTableWidth.
  int64_t room = std::max(kTableWidth - total, cols * kMinColWidth);
  int64_t share = room / missing;
  int64_t remainder = room % missing;
  for (int64_t c = 0; c < cols; ++c) {
    auto at = static_cast<size_t>(c);
    if (at < t.grid.size() && t.grid[at] > 0) continue;
    widths[at] = share;
    // The units left by the division go to the leftmost open columns, one each: 9638 over three
    // columns gives 3213, 3213 and 3212.
    if (remainder > 0) {
      ++widths[at];
      --remainder;
    }
  }
  return widths;
}

void WriteTableBorders(std::string& out, bool on) {
  out += "<w:tblBorders>";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    if (on) {
      out += fmt::format("<w:{} w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"999999\"/>", side);
    } else {
      out += fmt::format("<w:{} w:val=\"none\" w:sz=\"0\" w:space=\"0\" w:color=\"auto\"/>", side);
    }
  }
  out += "</w:tblBorders>";
}

void WriteCellParagraph(std::string& out, DocxAssembler& as, const Paragraph& para,
                        const DocCell& cell, bool header) {
  // Works on a copy because the cell defaults below must not reach the caller's paragraph.
  Paragraph p = para;
  if (!p.first_line_set) {
    p.first_line_set = true;
    p.first_line = 0;
  }
  // Headings keep their own default spacing, and an explicit value stays as it is.
  if (p.spacing_after == 0 && p.heading == 0) p.spacing_after = 40;
  bool own_alignment = p.center || p.right || p.justify;
  // The paragraph's own alignment comes first. Without one, a header cell is centred whatever the
  // cell asks for, and a body cell follows the cell's flags, right before centre.
  if (header) {
    p.strong = true;
    if (!own_alignment) p.center = true;
  } else if (!own_alignment) {
    if (cell.right) p.right = true;
    else if (cell.center) p.center = true;
  }
  WriteParagraph(out, as, p, kCellLayout);
}

void WriteCellContent(std::string& out, DocxAssembler& as, const DocCell& cell, bool header) {
  // Marks where this cell's content begins, so the check at the end looks at nothing written
  // earlier.
  size_t start = out.size();
  if (cell.paras.empty()) {
    WriteCellParagraph(out, as, Paragraph{}, cell, header);
  } else {
    for (const Paragraph& p : cell.paras) WriteCellParagraph(out, as, p, cell, header);
  }
  // A cell must end with a paragraph: one whose content wrote nothing (an
  // empty table) still gets its <w:p/>.
  std::string_view written(out.data() + start, out.size() - start);
  if (!written.ends_with("</w:p>") && !written.ends_with("<w:p/>")) out += "<w:p/>";
}

void WriteTableCell(std::string& out, DocxAssembler& as, const DocCell& cell, bool header,
                    int64_t width) {
  out += fmt::format("<w:tc><w:tcPr><w:tcW w:w=\"{}\" w:type=\"dxa\"/>", width);
  if (cell.CellCols() > 1) out += fmt::format("<w:gridSpan w:val=\"{}\"/>", cell.CellCols());
  if (cell.v_merge_start) out += "<w:vMerge w:val=\"restart\"/>";
  else if (cell.v_merge_cont) out += "<w:vMerge/>";
  if (!cell.shading.empty()) {
    out += fmt::format("<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"{}\"/>", XmlEscaped(cell.shading));
  } else if (header) {
    out += "<w:shd w:val=\"clear\" w:color=\"auto\" w:fill=\"F2F2F2\"/>";
  }
  out += "</w:tcPr>";
  // A continued cell shows the content of the cell that started the merge, so its own paragraphs
  // are skipped. The empty paragraph stays, since a cell needs one.
  if (cell.v_merge_cont && !cell.v_merge_start) {
    out += "<w:p/></w:tc>";
    return;
  }
  WriteCellContent(out, as, cell, header);
  out += "</w:tc>";
}

void WriteTable(std::string& out, DocxAssembler& as, const DocTable& t, Layout layout) {
  int64_t cols = t.ColumnCount();
  if (cols == 0) return;
  out += layout.lead;
  out += "<w:tbl><w:tblPr><w:tblW w:w=\"0\" w:type=\"auto\"/>";
  WriteTableBorders(out, t.bordered);
  if (t.layout == "fixed") out += "<w:tblLayout w:type=\"fixed\"/>";
  out += "</w:tblPr>";
  out += layout.end;
  out += layout.lead;
  out += "<w:tblGrid>";
  std::vector<int64_t> widths = TableColWidths(t, cols);
  for (int64_t w : widths) out += fmt::format("<w:gridCol w:w=\"{}\"/>", w);
  out += "</w:tblGrid>";
  out += layout.end;
  for (size_t r = 0; r < t.rows.size(); ++r) {
    bool header = static_cast<int64_t>(r) < t.header_rows;
    out += layout.lead;
    out += "<w:tr>";
    // Marks the row to be repeated at the top of each page the table runs onto.
    if (header) out += "<w:trPr><w:tblHeader/></w:trPr>";
    int64_t col = 0;
    for (const DocCell& cell : t.rows[r]) {
      int64_t span = cell.CellCols();
      int64_t width = 0;
      // A spanning cell is as wide as the columns it covers. The c < cols test keeps the index
      // inside widths when a span reaches past the last column.
      for (int64_t c = col; c < col + span && c < cols; ++c) width += widths[static_cast<size_t>(c)];
      WriteTableCell(out, as, cell, header, width);
      col += span;
    }
    out += "</w:tr>";
    out += layout.end;
  }
  out += layout.lead;
  out += "</w:tbl>";
  out += layout.end;
  // Word joins tables that follow each other directly, so a paragraph is put between them. For a
  // nested table it also serves as the closing paragraph that WriteCellContent looks for.
  out += layout.lead;
  out += "<w:p/>";
  out += layout.end;
}

void WriteParagraph(std::string& out, DocxAssembler& as, const Paragraph& p, Layout layout) {
  // A table takes the place of the paragraph, so this test comes before any output; a table
  // without columns then leaves not even the lead behind.
  if (p.table) {
    WriteTable(out, as, *p.table, layout);
    return;
  }
  out += layout.lead;
  if (p.rule) {
    out += "<w:p><w:pPr><w:pBdr><w:bottom w:val=\"single\" w:sz=\"6\" w:space=\"1\" "
           "w:color=\"999999\"/></w:pBdr><w:spacing w:before=\"120\" w:after=\"120\"/></w:pPr></w:p>";
    out += layout.end;
    return;
  }
  out += "<w:p><w:pPr>";
  if (p.page_break) out += "<w:pageBreakBefore/>";
  if (p.keep_with_next) out += "<w:keepNext/>";
  WriteParaSpacing(out, p);
  if (p.num_id > 0) {
    out += fmt::format("<w:numPr><w:ilvl w:val=\"{}\"/><w:numId w:val=\"{}\"/></w:numPr>",
                       std::clamp<int64_t>(p.ilvl, 0, 9), p.num_id);
  }
  WriteParaIndent(out, p);
  // At most one alignment is written: centre wins over right, and right over justified.
  if (p.center) out += "<w:jc w:val=\"center\"/>";
  else if (p.right) out += "<w:jc w:val=\"right\"/>";
  else if (p.justify) out += "<w:jc w:val=\"both\"/>";
  if (p.heading > 0) out += fmt::format("<w:outlineLvl w:val=\"{}\"/>", std::max<int64_t>(p.outline_lvl, 0));
  // Section properties inside a paragraph's properties make it the last paragraph of that section.
  if (p.sect_pr) as.WriteSectPr(out, *p.sect_pr);
  out += "</w:pPr>";
  for (size_t i = 0; i < p.segs.size(); ++i) WriteSeg(out, as, i == 0, p, p.segs[i]);
  out += "</w:p>";
  out += layout.end;
}

}  // namespace

void WriteDocxParagraph(std::string& out, DocxAssembler& as, const Paragraph& p) {
  WriteParagraph(out, as, p, kBodyLayout);
}

}  // namespace quorel::document
