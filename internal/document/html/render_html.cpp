/*
 * Turns document paragraphs into the editor's HTML, appending everything to one string. RenderHTML
 * reserves an estimated size and hands the paragraphs to a Renderer, which groups neighbouring
 * list paragraphs into nested lists and writes the others one by one. Tables recurse: each cell's
 * paragraphs go back through the same path one level deeper, after PlanMerges has worked out the
 * rowspans. Text and attribute values taken from the document pass through one escaping routine,
 * while links, colors and fonts are first put to the value checks.
 */
#include "internal/document/html/render_html.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include <fmt/format.h>

#include "internal/base/base64.h"
#include "internal/document/docx/image_info.h"
#include "internal/document/html/value_checks.h"

namespace quorel::document {

namespace {

// Nested tables deeper than this are left out rather than recursed into.
constexpr int kMaxTableNesting = 256;

// Returns 0 for no list, 1 for bulleted and 2 for numbered. The bullet flag is tested first, so it
// wins over any num_id.
int ListKindOf(const Paragraph& p) {
  if (p.num_id == 1 || p.bullet) return 1;
  if (p.num_id <= 0) return 0;
  return 2;
}

// If several flags are set, the first one tested wins. The empty result for default alignment lets
// Para leave out the style attribute.
std::string_view HtmlAlignStyle(const Paragraph& p) {
  if (p.center) return "text-align:center";
  if (p.right) return "text-align:right";
  if (p.justify) return "text-align:justify";
  return {};
}

// Rounds to the nearest pixel, with 4762 as half of 9525. Dividing first keeps the sum from
// overflowing for huge values. For example, 14288 is 1 pixel with 4763 left over; adding 4762
// makes 9525, so the result is 2, while 14287 gives 1.
int64_t EmuToPx(int64_t e) { return e > 0 ? (e / kEmuPerPixel) + ((e % kEmuPerPixel) + 4762) / kEmuPerPixel : 0; }

// Only the value is escaped, so the name must be a fixed attribute name and not document text.
void AppendAttr(std::string& b, std::string_view name, std::string_view value) {
  b += ' ';
  b += name;
  b += "=\"";
  AppendHtmlEscaped(b, value);
  b += '"';
}

void AppendIntAttr(std::string& b, std::string_view name, int64_t value) {
  fmt::format_to(std::back_inserter(b), " {}=\"{}\"", name, value);
}

// The bytes the five-character escape (and, inline, a line feed) replaces.
constexpr std::array<bool, 256> kEscaped = [] {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("&'<>\"\n")) t[c] = true;
  return t;
}();

// The escape, with every line feed written as "<br/>" when `inline_breaks`.
void AppendEscapedText(std::string& b, std::string_view text, bool inline_breaks) {
  // Bytes that need no escape are copied in runs, with run marking the first byte not yet written.
  // "a<b" appends "a", then "&lt;", and the "b" is left for the append after the loop. Every
  // replaced character is ASCII, so going byte by byte can't split a UTF-8 sequence.
  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  for (; p < end; ++p) {
    if (!kEscaped[static_cast<unsigned char>(*p)]) continue;
    std::string_view rep;
    switch (*p) {
      case '&': rep = "&amp;"; break;
      case '\'': rep = "&#39;"; break;
      case '<': rep = "&lt;"; break;
      case '>': rep = "&gt;"; break;
      case '"': rep = "&#34;"; break;
      default:
        // This continues the outer loop without moving run, so the line feed is copied along with
        // the text around it.
        if (!inline_breaks) continue;
        rep = "<br/>";
        break;
    }
    b.append(run, static_cast<size_t>(p - run));
    b += rep;
    run = p + 1;
  }
  b.append(run, static_cast<size_t>(end - run));
}

void AppendEscapedInline(std::string& b, std::string_view text) { AppendEscapedText(b, text, true); }

// Writes into a string owned by the caller, which must outlive the renderer. Paras, Para and Table
// call each other for nested tables. One list stack is enough because ListRun empties it before
// returning and list items write only segments, never tables.
class Renderer {
 public:
  explicit Renderer(std::string& b) : b_(b) {}

  // Paragraphs of the body (section breaks skipped) or of a cell (kept).
  void Paras(const std::vector<Paragraph>& paras, bool skip_sections, int depth) {
    for (size_t i = 0; i < paras.size();) {
      const Paragraph& p = paras[i];
      if (skip_sections && IsSectionBreak(p)) {
        ++i;
        continue;
      }
      // Consecutive list paragraphs are taken as one run, because the tags to open or close for an
      // item depend on the item before it.
      if (ListKindOf(p) != 0) {
        size_t end = i;
        while (end < paras.size() && ListKindOf(paras[end]) != 0) ++end;
        ListRun(paras, i, end);
        i = end;
        continue;
      }
      Para(p, depth);
      ++i;
    }
  }

  void Table(const DocTable& t, int depth);

 private:
  // The tag views point at string literals. li_open records whether the list still owes a closing
  // li tag.
  struct OpenList {
    std::string_view tag;
    bool li_open = false;
  };

  void Para(const Paragraph& p, int depth) {
    if (p.table) {
      // Top-level tables get depth 1 and each nested one gets one more, so a table inside level
      // 256 is dropped.
      if (depth < kMaxTableNesting) Table(*p.table, depth + 1);
      return;
    }
    if (p.rule) {
      b_ += "<hr/>";
      return;
    }
    std::string_view tag = "p";
    static constexpr std::string_view kHeadings[] = {"h1", "h2", "h3", "h4"};
    // Any heading level outside 1 to 4 is written as a plain p.
    if (p.heading >= 1 && p.heading <= 4) tag = kHeadings[p.heading - 1];
    b_ += '<';
    b_ += tag;
    if (p.src_id > 0) AppendIntAttr(b_, "data-dx-b", p.src_id);
    if (std::string_view align = HtmlAlignStyle(p); !align.empty()) AppendAttr(b_, "style", align);
    b_ += '>';
    for (const Segment& s : p.segs) Seg(s, p.strong);
    b_ += "</";
    b_ += tag;
    b_ += '>';
  }

  // A raw placeholder takes precedence over a picture, and a picture over text. The first two
  // ignore the segment's formatting.
  void Seg(const Segment& s, bool strong) {
    if (!s.raw_id.empty()) {
      b_ += "<span";
      AppendAttr(b_, "data-dx-raw", s.raw_id);
      b_ += " class=\"dx-raw\"></span>";
      return;
    }
    if (s.image) {
      Image(*s.image);
      return;
    }
    if (s.text.empty()) return;
    // One slot for each wrapper that can be open at once: link, sub or sup, strong, em, u, s and
    // span. A new kind of wrapper needs a larger array. They close in reverse order, so a bold
    // link ends with </strong></a>.
    std::string_view closers[7];
    int open = 0;
    // When the href fails the check, the text is still written, just without a link.
    if (!s.href.empty() && SafeLinkHref(s.href)) {
      b_ += "<a";
      AppendAttr(b_, "href", s.href);
      b_ += '>';
      closers[open++] = "</a>";
    }
    if (s.vert_align == "subscript") {
      b_ += "<sub>";
      closers[open++] = "</sub>";
    } else if (s.vert_align == "superscript") {
      b_ += "<sup>";
      closers[open++] = "</sup>";
    }
    if (strong || s.bold) {
      b_ += "<strong>";
      closers[open++] = "</strong>";
    }
    if (s.italic) {
      b_ += "<em>";
      closers[open++] = "</em>";
    }
    if (s.underline) {
      b_ += "<u>";
      closers[open++] = "</u>";
    }
    if (s.strike) {
      b_ += "<s>";
      closers[open++] = "</s>";
    }
    // The outer test skips building a style for plain text. The result can still be empty when the
    // color or font is rejected, and then no span is written.
    if (std::string style = s.color.empty() && s.size_half <= 0 && s.font.empty() ? std::string()
                                                                                 : HtmlSpanStyle(s);
        !style.empty()) {
      b_ += "<span";
      AppendAttr(b_, "style", style);
      b_ += '>';
      closers[open++] = "</span>";
    }
    AppendEscapedInline(b_, s.text);
    while (open > 0) b_ += closers[--open];
  }

  void Image(const SegImage& img) {
    if (img.data.empty()) return;
    // The stored extension decides if it is recognised, then the image bytes, and png is the last
    // resort.
    std::string ext = NormalizeExt(img.ext);
    if (ext.empty()) ext = SniffImageExt(img.data);
    if (ext.empty()) ext = "png";
    b_ += "<img src=\"data:";
    AppendHtmlEscaped(b_, ImageContentType(ext));
    b_ += ";base64,";
    // The base64 alphabet has no quote or markup characters, so the data goes into the attribute
    // without escaping.
    base::AppendBase64(b_, img.data);
    b_ += '"';
    if (int64_t w = EmuToPx(img.width_emu); w > 0) AppendIntAttr(b_, "width", w);
    if (int64_t h = EmuToPx(img.height_emu); h > 0) AppendIntAttr(b_, "height", h);
    b_ += " alt=\"\"/>";
  }

  // The list must not be empty. The reference into lists_ becomes invalid at pop_back, so
  // everything that uses it comes first.
  void CloseTopList() {
    OpenList& top = lists_.back();
    if (top.li_open) b_ += "</li>";
    b_ += "</";
    b_ += top.tag;
    b_ += '>';
    lists_.pop_back();
  }

  void PushList(std::string_view tag) {
    lists_.push_back({tag, false});
    b_ += '<';
    b_ += tag;
    b_ += '>';
  }

  // Levels 0, 2, 0 with texts A, B, C give
  // <ul><li>A<ul><li><ul><li>B</li></ul></li></ul></li><li>C</li></ul>. Items stay open after
  // their text so that a deeper list can be placed inside them.
  void ListRun(const std::vector<Paragraph>& paras, size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const Paragraph& p = paras[i];
      const std::string_view tag = ListKindOf(p) == 2 ? "ol" : "ul";
      const size_t depth = static_cast<size_t>(std::clamp<int64_t>(p.ilvl, 0, 9)) + 1;
      while (lists_.size() > depth) CloseTopList();
      if (lists_.empty()) {
        PushList(tag);
      } else if (lists_.size() < depth) {
        while (lists_.size() < depth) {
          // A nested list must sit inside an li, so a skipped level gets an empty item to hold the
          // next list.
          if (!lists_.back().li_open) {
            b_ += "<li>";
            lists_.back().li_open = true;
          }
          PushList(tag);
        }
      } else if (lists_.back().tag == tag) {
        if (lists_.back().li_open) {
          b_ += "</li>";
          lists_.back().li_open = false;
        }
      } else {
        // A change between ul and ol at the same depth ends the list and starts a sibling; the
        // enclosing item stays open.
        CloseTopList();
        PushList(tag);
      }
      if (lists_.back().li_open) b_ += "</li>";
      b_ += "<li>";
      lists_.back().li_open = true;
      for (const Segment& s : p.segs) Seg(s, p.strong);
    }
    while (!lists_.empty()) CloseTopList();
  }

  std::string& b_;
  std::vector<OpenList> lists_;
};

// Where each cell of a table starts, which continuation cells a rowspan
// above covers, and how many rows each merge start spans; worked out in two
// linear passes so that tall merged tables cost no more than flat ones.
struct MergePlan {
  std::vector<std::vector<int64_t>> rowspan;  // per cell; 1 unless a merge start
  std::vector<std::vector<char>> covered;     // per cell; a continuation a rowspan covers
};

MergePlan PlanMerges(const DocTable& t) {
  const size_t n = t.rows.size();
  // Merges line up by grid column, not by cell index: after a cell two columns wide, the row's
  // second cell starts at column 2.
  std::vector<std::vector<int64_t>> start_col(n);
  for (size_t r = 0; r < n; ++r) {
    int64_t col = 0;
    for (const DocCell& c : t.rows[r]) {
      start_col[r].push_back(col);
      col += c.CellCols();
    }
  }
  MergePlan plan;
  plan.rowspan.resize(n);
  plan.covered.resize(n);
  // Top down: a continuation is covered when, passing over rows without a
  // cell at its column, the nearest cell above that is not a continuation
  // is a merge start.
  std::unordered_map<int64_t, bool> chain;
  for (size_t r = 0; r < n; ++r) {
    const auto& row = t.rows[r];
    plan.covered[r].assign(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) {
      const int64_t col = start_col[r][i];
      // A continuation only reads the chain, so further ones below it stay covered. Any other cell
      // overwrites its column's entry, and a cell that starts no merge thereby ends the chain.
      if (row[i].v_merge_cont) {
        auto it = chain.find(col);
        plan.covered[r][i] = it != chain.end() && it->second;
      } else {
        chain[col] = row[i].v_merge_start;
      }
    }
  }
  // Bottom up: the number of consecutive continuation cells at a column
  // from a row on, stopping at a row without a cell there.
  std::unordered_map<int64_t, int64_t> below;  // for row r + 1
  for (size_t r = n; r-- > 0;) {
    const auto& row = t.rows[r];
    plan.rowspan[r].assign(row.size(), 1);
    std::unordered_map<int64_t, int64_t> here;
    for (size_t i = 0; i < row.size(); ++i) {
      const int64_t col = start_col[r][i];
      auto it = below.find(col);
      const int64_t run_below = it == below.end() ? 0 : it->second;
      // With a start and two continuations in a column, the run counts 1 at the bottom row and 2
      // above it, so the start gets 1 + 2 = 3.
      if (row[i].v_merge_start) plan.rowspan[r][i] = 1 + run_below;
      if (!here.contains(col)) here[col] = row[i].v_merge_cont ? 1 + run_below : 0;
    }
    // Replacing the whole map drops columns that have no cell in this row, which is what ends a
    // run at a gap.
    below.swap(here);
  }
  return plan;
}

int64_t TableCols(const DocTable& t) { return t.ColumnCount(); }

void Renderer::Table(const DocTable& t, int depth) {
  if (TableCols(t) <= 0) return;
  const MergePlan plan = PlanMerges(t);
  b_ += "<table";
  if (t.src_id > 0) AppendIntAttr(b_, "data-dx-b", t.src_id);
  b_ += '>';
  // The header count comes from the document, so it is limited to the rows that exist before being
  // used as an index bound.
  const size_t h = static_cast<size_t>(std::clamp<int64_t>(t.header_rows, 0, static_cast<int64_t>(t.rows.size())));
  auto row = [&](size_t r, bool header) {
    const auto& cells = t.rows[r];
    if (cells.empty()) return;
    b_ += "<tr>";
    for (size_t i = 0; i < cells.size(); ++i) {
      const DocCell& c = cells[i];
      // A covered cell is already represented by the rowspan above it, while an uncovered
      // continuation is written as an ordinary cell. Skipped cells still advance i, so data-dx-tc
      // is the index in the document's row: if cell 0 is covered, the first td written carries 1.
      if (c.v_merge_cont && plan.covered[r][i]) continue;
      b_ += header ? "<th" : "<td";
      if (t.src_id > 0) AppendIntAttr(b_, "data-dx-tc", static_cast<int64_t>(i));
      if (c.grid_span > 1) AppendIntAttr(b_, "colspan", c.grid_span);
      if (c.v_merge_start && plan.rowspan[r][i] > 1) AppendIntAttr(b_, "rowspan", plan.rowspan[r][i]);
      b_ += '>';
      Paras(c.paras, /*skip_sections=*/false, depth);
      b_ += header ? "</th>" : "</td>";
    }
    b_ += "</tr>";
  };
  if (h > 0) {
    b_ += "<thead>";
    for (size_t r = 0; r < h; ++r) row(r, true);
    b_ += "</thead>";
  }
  if (h < t.rows.size()) {
    b_ += "<tbody>";
    for (size_t r = h; r < t.rows.size(); ++r) row(r, false);
    b_ += "</tbody>";
  }
  b_ += "</table>";
}

// A generous guess at the HTML's length (pictures grow by a third in base64),
// so the output is allocated once instead of being copied as it grows; the
// capacity left unwritten costs no memory.
size_t EstimateHtmlSize(const std::vector<Paragraph>& paras, int depth) {
  size_t n = 0;
  for (const Paragraph& p : paras) {
    n += 64;
    for (const Segment& s : p.segs) {
      n += 96 + s.text.size() + s.text.size() / 4 + s.href.size();
      if (s.image) n += s.image->data.size() / 3 * 4 + 160;
    }
    if (p.table && depth < kMaxTableNesting) {
      for (const auto& row : p.table->rows) {
        for (const DocCell& cell : row) n += 64 + EstimateHtmlSize(cell.paras, depth + 1);
      }
    }
  }
  return n;
}

}  // namespace

// Line feeds are kept as they are here, unlike in HtmlEscapeInline, which writes them as br.
void AppendHtmlEscaped(std::string& b, std::string_view text) { AppendEscapedText(b, text, false); }

std::string HtmlEscapeInline(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendEscapedInline(out, text);
  return out;
}

// 24 gives "12pt", 21 gives "10.5pt" and -1 gives "-0.5pt", where the sign has to be written
// separately because the whole part is 0.
std::string HalfPointsPt(int64_t n) {
  const bool negative = n < 0;
  // Work on the magnitude without overflow for the smallest int64.
  const uint64_t m = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  const uint64_t whole = m / 2;
  if (m % 2 == 0) return fmt::format("{}{}pt", negative && whole != 0 ? "-" : "", whole);
  return fmt::format("{}{}.5pt", negative ? "-" : "", whole);
}

// Returns the declarations joined by semicolons, leaving out values the checks reject; a size of
// 21 alone gives "font-size:10.5pt". The text is not HTML-escaped, so a caller must escape it for
// an attribute, as Seg does through AppendAttr.
std::string HtmlSpanStyle(const Segment& seg) {
  std::string out;
  auto add = [&out](std::string_view part) {
    if (!out.empty()) out += ';';
    out += part;
  };
  if (std::string c = SafeColorHex(seg.color); !c.empty()) add("color:#" + c);
  if (seg.size_half > 0) add("font-size:" + HalfPointsPt(seg.size_half));
  if (std::string f = SafeFontFamily(seg.font); !f.empty()) add("font-family:" + f);
  return out;
}

// A null table writes nothing. Depth starts at 1, the same as for a top-level table in RenderHTML,
// so both allow equal nesting.
void RenderHTMLTable(std::string& b, const DocTable* t) {
  if (t == nullptr) return;
  Renderer(b).Table(*t, 1);
}

std::string RenderHTML(const std::vector<Paragraph>& paras) {
  std::string b;
  b.reserve(EstimateHtmlSize(paras, 0));
  Renderer(b).Paras(paras, /*skip_sections=*/true, 0);
  return b;
}

}  // namespace quorel::document
