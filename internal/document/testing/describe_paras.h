/*
 * Writes paragraphs as one short string, so that a test can compare a whole result with a single
 * literal. Paragraphs are joined by spaces and their segments by bars, and a table cell goes
 * through the same path again for its own paragraphs. Most properties appear only when they differ
 * from their default, which keeps plain cases short.
 */
#pragma once
// Test helper: a compact text form of paragraphs for the HTML tests' tables of cases:
// "p{'a'}", "h2#5c{b'x'}", "n1.0{'item'}", "T h1[{^,x2(p{'a'})}]", ...

#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/document/model/document.h"

namespace quorel::document {

// Declared ahead because DescribePara calls it for table cells while it calls DescribePara in
// turn.
inline std::string DescribeParas(const std::vector<Paragraph>& paras);

inline std::string DescribeSeg(const Segment& s) {
  std::string out;
  if (s.bold) out += "b";
  if (s.italic) out += "i";
  if (s.underline) out += "u";
  if (s.strike) out += "s";
  // Any value other than "superscript" that is not empty is shown as a subscript.
  if (!s.vert_align.empty()) out += s.vert_align == "superscript" ? "^" : "_";
  if (!s.color.empty()) out += "#" + s.color;
  if (!s.font.empty()) out += "f=" + s.font + ";";
  if (s.size_half != 0) out += fmt::format("z{}", s.size_half);
  if (!s.href.empty()) out += "@" + s.href + ";";
  if (!s.raw_id.empty()) out += "raw=" + s.raw_id;
  if (s.image) {
    out += fmt::format("img({},{},{},{}B)", s.image->ext, s.image->width_emu, s.image->height_emu,
                       s.image->data.size());
  }
  // A segment with no text, raw id or image still prints '', so a stray empty segment shows up in
  // a comparison.
  if (!s.text.empty() || (s.raw_id.empty() && !s.image)) {
    std::string t;
    for (char c : s.text) t += c == '\n' ? std::string("\\n") : std::string(1, c);
    out += "'" + t + "'";
  }
  return out;
}

inline std::string DescribePara(const Paragraph& p) {
  std::string out;
  // A table returns early, so the paragraph's own alignment, indents and segments are not shown
  // for it.
  if (p.table) {
    const DocTable& t = *p.table;
    out += "T";
    if (t.src_id != 0) out += fmt::format("#{}", t.src_id);
    if (t.header_rows != 0) out += fmt::format(" h{}", t.header_rows);
    out += "[";
    for (size_t r = 0; r < t.rows.size(); ++r) {
      if (r > 0) out += "|";
      for (size_t i = 0; i < t.rows[r].size(); ++i) {
        const DocCell& c = t.rows[r][i];
        if (i > 0) out += ",";
        if (c.v_merge_cont) out += "^";
        if (c.v_merge_start) out += "v";
        if (c.grid_span > 1) out += fmt::format("x{}", c.grid_span);
        if (c.src_id != 0) out += fmt::format("#{}", c.src_id);
        out += "(" + DescribeParas(c.paras) + ")";
      }
    }
    return out + "]";
  }
  if (p.rule) return "hr";
  // A heading wins over a list number. Heading 2 in list 5 gives "h2n5" without the list level,
  // while a plain item gives "n5.0".
  out += p.heading > 0 ? fmt::format("h{}", p.heading) : (p.num_id > 0 ? fmt::format("n{}.{}", p.num_id, p.ilvl) : "p");
  // Heading 2 normally has outline level 1 and prints nothing more; with level 3 it becomes
  // "h2o3".
  if (p.heading > 0 && p.outline_lvl != p.heading - 1) out += fmt::format("o{}", p.outline_lvl);
  if (p.heading > 0 && p.num_id > 0) out += fmt::format("n{}", p.num_id);
  if (p.src_id != 0) out += fmt::format("#{}", p.src_id);
  if (p.center) out += "c";
  if (p.right) out += "r";
  if (p.justify) out += "j";
  if (p.strong) out += "S";
  // Tests the flag and not the value, so an indent set to zero prints "f0" and differs from one
  // never set.
  if (p.first_line_set) out += fmt::format("f{}", p.first_line);
  if (p.indent_left != 0) out += fmt::format("i{}", p.indent_left);
  if (p.page_break) out += "B";
  out += "{";
  for (size_t i = 0; i < p.segs.size(); ++i) {
    if (i > 0) out += "|";
    out += DescribeSeg(p.segs[i]);
  }
  return out + "}";
}

inline std::string DescribeParas(const std::vector<Paragraph>& paras) {
  std::string out;
  for (size_t i = 0; i < paras.size(); ++i) {
    if (i > 0) out += " ";
    out += DescribePara(paras[i]);
  }
  return out;
}

}  // namespace quorel::document
