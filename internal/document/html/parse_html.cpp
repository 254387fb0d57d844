/*
 * Turns the editor's HTML into a list of paragraphs, with tables, rules and images held inside
 * them. ParseHTML rewrites the input so that a strict XML reader can take it, and a Walker then
 * goes through the tree; if reading fails, HtmlFallback strips the tags and keeps only lines of
 * text. Block elements become paragraphs, while inline content goes through WalkInlineKid, which
 * passes formatting down by value into a ParagraphBuilder. Lists, cells and tables call each other
 * recursively and append in document order. One Walker serves one call, since its budget for
 * continuation cells is shared by all tables, nested ones included.
 */
#include "internal/document/html/parse_html.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <re2/re2.h>

#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/document/docx/image_info.h"
#include "internal/document/docx/read/paragraph_builder.h"
#include "internal/document/html/html_tree.h"
#include "internal/document/html/html_vocabulary.h"
#include "internal/document/html/render_html.h"
#include "internal/document/html/value_checks.h"

namespace quorel::document {

namespace {

// The list kinds are written to num_id as they stand; a num_id of 0, the default in FlushInline,
// is used for paragraphs outside a list.
constexpr int64_t kNumBullet = 1;
constexpr int64_t kNumDecimal = 2;
constexpr int64_t kMaxListLevel = 9;
// Word's largest font size, 1638 pt, in half-points.
constexpr int64_t kMaxHalfPoints = 3276;

// The formatting inherited while inline content is walked: a run's
// formatting, never bold from a style.
using InlineState = RunFmt;

// Collects one paragraph's segments.
std::vector<Segment> Segments(ParagraphBuilder& b) {
  b.Flush();
  return b.TakeSegments();
}

// What one style attribute sets. An empty string or a size of 0 means the property was absent or
// gave no usable value, and callers then keep what they had.
struct StyleAttrs {
  std::string color;
  std::string font;
  int64_t size_half = 0;
  std::string text_align;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The first match of "[0-9]*\.?[0-9]+" in v (leftmost, greedy), or empty.
std::string_view FirstNumber(std::string_view v) {
  // A dot counts only when a digit follows it: "12.5pt" gives "12.5", ".5em" gives ".5" and
  // "12.pt" gives "12".
  for (size_t p = 0; p < v.size(); ++p) {
    const bool dot_start = v[p] == '.' && p + 1 < v.size() && IsDigit(v[p + 1]);
    if (!IsDigit(v[p]) && !dot_start) continue;
    size_t i = p;
    while (i < v.size() && IsDigit(v[i])) ++i;
    if (i + 1 < v.size() && v[i] == '.' && IsDigit(v[i + 1])) {
      ++i;
      while (i < v.size() && IsDigit(v[i])) ++i;
    }
    return v.substr(p, i - p);
  }
  return {};
}

bool ContainsPx(std::string_view v) {
  for (size_t i = 0; i + 1 < v.size(); ++i) {
    if ((v[i] | 0x20) == 'p' && (v[i + 1] | 0x20) == 'x') return true;
  }
  return false;
}

// A finite double as an integer in [lo, hi]; NaN gives lo.
int64_t ClampToInt(double v, int64_t lo, int64_t hi) {
  // The bounds are compared as doubles before the cast, because casting a double that does not fit
  // into int64 is undefined. The negated test also catches NaN, for which every ordered comparison
  // is false.
  if (!(v >= static_cast<double>(lo))) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(v);
}

int64_t CssSizeToHalfPoints(std::string_view v) {
  const std::string_view m = FirstNumber(v);
  if (m.empty()) return 0;
  double f = 0;
  const auto [end, ec] = std::from_chars(m.data(), m.data() + m.size(), f);
  if (ec == std::errc::result_out_of_range) f = std::numeric_limits<double>::infinity();
  const bool px = ContainsPx(v);
  // A pixel is 0.75 pt and a point is two half-points; the added 0.5 makes the later truncation
  // round to nearest. So "16px" gives 24.5 and then 24 (12 pt), and "11pt" gives 22.5 and then 22.
  // A value without "px" is read as points.
  const double half = px ? f * 0.75 * 2 + 0.5 : f * 2 + 0.5;
  return ClampToInt(std::trunc(half), 0, kMaxHalfPoints);
}

// Splits the style at each ";" and each part at its first ":"; parts without a colon are skipped.
// When a property repeats, the last one wins, even if its value comes out empty.
StyleAttrs ParseStyleAttrs(std::string_view style) {
  StyleAttrs out;
  while (true) {
    const size_t semi = style.find(';');
    // With no semicolon left, semi is npos and substr takes the whole remainder, so a last
    // declaration without ";" is still read before the loop ends.
    const std::string_view part = style.substr(0, semi);
    const size_t colon = part.find(':');
    if (colon != std::string_view::npos) {
      const std::string prop = base::ToLowerAscii(base::TrimSpace(part.substr(0, colon)));
      const std::string_view value = base::TrimSpace(part.substr(colon + 1));
      if (prop == "color") {
        out.color = SafeColorHex(value);
      } else if (prop == "font-size") {
        out.size_half = CssSizeToHalfPoints(value);
      } else if (prop == "font-family") {
        std::string_view name = value;
        auto strip = [](char c) { return c == '"' || c == '\'' || c == ' '; };
        while (!name.empty() && strip(name.front())) name.remove_prefix(1);
        while (!name.empty() && strip(name.back())) name.remove_suffix(1);
        out.font = SafeFontFamily(name);
      } else if (prop == "text-align") {
        out.text_align = base::ToLowerAscii(value);
      }
    }
    if (semi == std::string_view::npos) break;
    style.remove_prefix(semi + 1);
  }
  return out;
}

// The type must already be lower-cased, as the comparisons are exact. For an unlisted type the
// bytes decide, and "png" is the last resort, so the result is never empty.
std::string ExtFromMediaType(std::string_view type, std::string_view data) {
  if (type == "image/jpeg" || type == "image/jpg") return "jpeg";
  if (type == "image/png") return "png";
  if (type == "image/gif") return "gif";
  if (type == "image/bmp") return "bmp";
  if (type == "image/svg+xml") return "svg";
  std::string sniffed = SniffImageExt(data);
  return sniffed.empty() ? "png" : sniffed;
}

// Reads an img whose src is a base64 data URI; any other src, or a payload that does not decode,
// gives nullptr, and WalkInlineKid then leaves the image out.
std::shared_ptr<SegImage> HtmlImageFromNode(const HtmlNode& n) {
  const std::string_view src = n.AttrOr("src");
  if (src.size() <= 4 || !src.starts_with("data:") || src.find(";base64,") == std::string_view::npos) {
    return nullptr;
  }
  const size_t comma = src.find(',');
  if (comma == std::string_view::npos) return nullptr;
  std::string_view payload = src.substr(comma + 1);
  auto is_space = [](char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; };
  // Declared outside the if because payload becomes a view into it and is still read by the
  // decoder below. The copy is made only when the payload contains whitespace.
  std::string spaced;
  if (std::ranges::any_of(payload, is_space)) {
    spaced.reserve(payload.size());
    for (char c : payload) {
      if (!is_space(c)) spaced += c;
    }
    payload = spaced;
  }
  auto data = base::DecodeBase64(payload);
  if (!data) return nullptr;
  // For "data:image/png;base64,..." the comma is at 21, so this takes the 16 characters
  // "image/png;base64", and the next line cuts them to "image/png".
  std::string_view type = src.substr(5, comma - 5);
  type = type.substr(0, type.find(';'));
  auto img = std::make_shared<SegImage>();
  img->ext = ExtFromMediaType(base::ToLowerAscii(type), *data);
  img->data = std::move(*data);
  // The largest pixel count whose product with kEmuPerPixel still fits into int64; larger widths
  // and heights are cut to it before multiplying. Missing, malformed or non-positive sizes leave
  // the field untouched.
  constexpr int64_t kMaxPx = std::numeric_limits<int64_t>::max() / kEmuPerPixel;
  if (auto w = HtmlIntAttr(n.AttrOr("width")); w && *w > 0) img->width_emu = std::min(*w, kMaxPx) * kEmuPerPixel;
  if (auto h = HtmlIntAttr(n.AttrOr("height")); h && *h > 0) img->height_emu = std::min(*h, kMaxPx) * kEmuPerPixel;
  return img;
}

// Adds one kid and everything below it to the builder. An element with no branch of its own adds
// no formatting, but its kids are still walked.
void WalkInlineKid(const HtmlKid& k, const InlineState& state, ParagraphBuilder& b) {
  if (!k.node) {
    b.AddText(k.text, state);
    return;
  }
  const HtmlNode& n = *k.node;
  // Each element changes its own copy, so formatting reaches its descendants but not its following
  // siblings. Where nested elements set the same field, as sub inside sup does, the inner one
  // wins.
  InlineState s = state;
  const std::string& name = n.name;
  if (name == "b" || name == "strong") {
    s.bold = true;
  } else if (name == "i" || name == "em") {
    s.italic = true;
  } else if (name == "u") {
    s.underline = true;
  } else if (name == "s" || name == "strike" || name == "del") {
    s.strike = true;
  } else if (name == "sub") {
    s.vert_align = "subscript";
  } else if (name == "sup") {
    s.vert_align = "superscript";
  } else if (name == "a") {
    if (std::string_view href = n.AttrOr("href"); !href.empty()) s.href = href;
  } else if (name == "br") {
    b.AddText("\n", s);
    return;
  } else if (name == "img") {
    if (auto img = HtmlImageFromNode(n)) b.AddImage(std::move(img));
    return;
  } else if (name == "span") {
    // A span with this attribute stands for raw content known by its id: only the id is recorded,
    // and the span's style and kids are ignored.
    if (std::string_view raw = n.AttrOr("data-dx-raw"); !raw.empty()) {
      b.AddRawID(raw);
      return;
    }
    const StyleAttrs st = ParseStyleAttrs(n.AttrOr("style"));
    if (!st.color.empty()) s.color = st.color;
    if (!st.font.empty()) s.font = st.font;
    if (st.size_half > 0) s.size_half = st.size_half;
  }
  for (const HtmlKid& c : n.kids) WalkInlineKid(c, s, b);
}

std::vector<Segment> HtmlInline(const std::vector<const HtmlKid*>& kids) {
  ParagraphBuilder b;
  for (const HtmlKid* k : kids) WalkInlineKid(*k, InlineState{}, b);
  return Segments(b);
}

std::vector<Segment> HtmlInlineOfChildren(const HtmlNode& n) {
  ParagraphBuilder b;
  for (const HtmlKid& k : n.kids) WalkInlineKid(k, InlineState{}, b);
  return Segments(b);
}

bool IsHeadingName(std::string_view name) {
  return name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6';
}

// The style attribute takes precedence over align. With "text-align:left" and align="center" no
// flag is set, because align is read only when the style gives no alignment.
void HtmlBlockAlign(const HtmlNode& n, Paragraph& p) {
  std::string align = ParseStyleAttrs(n.AttrOr("style")).text_align;
  if (align.empty()) align = base::ToLowerAscii(base::TrimSpace(n.AttrOr("align")));
  if (align == "center") {
    p.center = true;
  } else if (align == "right") {
    p.right = true;
  } else if (align == "justify") {
    p.justify = true;
  }
}

// Returns 0 when the attribute is missing, malformed or not positive, so 0 means "no source block"
// to callers.
int64_t HtmlSrcID(const HtmlNode& n) {
  auto v = HtmlIntAttr(n.AttrOr("data-dx-b"));
  return v && *v > 0 ? *v : 0;
}

Paragraph HtmlParaFromBlock(const HtmlNode& n) {
  Paragraph p;
  HtmlBlockAlign(n, p);
  p.src_id = HtmlSrcID(n);
  p.segs = HtmlInlineOfChildren(n);
  p.first_line_set = true;
  p.first_line = 0;
  // Guarantees at least one segment, so an empty p or div still comes out as a paragraph.
  if (p.segs.empty()) p.segs.emplace_back();
  return p;
}

Paragraph HtmlHeadingFromBlock(const HtmlNode& n) {
  Paragraph p = HtmlParaFromBlock(n);
  // The name must have passed IsHeadingName, since its second character is read as the digit.
  // Levels stop at 4: h2 gives heading 2 and outline level 1, while h6 gives heading 4 and outline
  // level 3.
  p.heading = std::min<int64_t>(n.name[1] - '0', 4);
  p.outline_lvl = p.heading - 1;
  return p;
}

Paragraph RulePara() {
  Paragraph p;
  p.rule = true;
  return p;
}

// An image counts even without text, but whitespace alone does not, so the line breaks between
// block tags in a list item or cell make no paragraphs.
bool SegsMeaningful(const std::vector<Segment>& segs) {
  return std::ranges::any_of(segs, [](const Segment& s) {
    return s.image != nullptr || !base::TrimSpace(s.text).empty();
  });
}

// The inline kids gathered so far become one paragraph, unless they hold
// nothing worth one.
void FlushInline(std::vector<const HtmlKid*>& pending, std::vector<Paragraph>& out,
                 int64_t num_id = 0, int64_t ilvl = 0) {
  std::vector<Segment> segs = HtmlInline(pending);
  pending.clear();
  if (!SegsMeaningful(segs)) return;
  Paragraph p;
  p.segs = std::move(segs);
  p.num_id = num_id;
  p.ilvl = ilvl;
  out.push_back(std::move(p));
}

// Turns the tree into paragraphs. Holds the budget of continuation cells one
// call may add, so that a few bytes of rowspan cannot make millions of cells.
class Walker {
 public:
  // The budget is a quarter of the input size in bytes, but at least 65536: an input of 1,000,000
  // bytes may add 250,000 continuation cells.
  explicit Walker(size_t input_size)
      : cont_budget_(std::max<int64_t>(int64_t{1} << 16, static_cast<int64_t>(input_size / 4))) {}

  // Handles the top level of the fragment. Adjacent text kids are joined in loose and become one
  // trimmed paragraph when the next element or the end is reached; flushing before each element
  // keeps the document order.
  std::vector<Paragraph> Doc(const HtmlNode& root) {
    std::vector<Paragraph> out;
    std::string loose;
    auto flush = [&] {
      std::string_view t = base::TrimSpace(loose);
      if (!t.empty()) {
        Paragraph p;
        p.segs.emplace_back();
        p.segs.back().text = t;
        out.push_back(std::move(p));
      }
      loose.clear();
    };
    for (const HtmlKid& k : root.kids) {
      if (!k.node) {
        loose += k.text;
        continue;
      }
      flush();
      const HtmlNode& n = *k.node;
      if (n.name == "p" || n.name == "div") {
        out.push_back(HtmlParaFromBlock(n));
      } else if (IsHeadingName(n.name)) {
        out.push_back(HtmlHeadingFromBlock(n));
      } else if (n.name == "ul" || n.name == "ol") {
        List(n, 0, out);
      } else if (n.name == "li") {
        ListItem(n, kNumBullet, 0, out);
      } else if (n.name == "table") {
        out.push_back(TablePara(n));
      } else if (n.name == "hr") {
        out.push_back(RulePara());
      } else {
        Paragraph p;
        p.segs = HtmlInlineOfChildren(n);
        out.push_back(std::move(p));
      }
    }
    flush();
    return out;
  }

 private:
  void List(const HtmlNode& n, int64_t depth, std::vector<Paragraph>& out) {
    const int64_t kind = n.name == "ol" ? kNumDecimal : kNumBullet;
    // Only li children are used; text between the items and other elements directly inside the
    // list are passed over.
    for (const HtmlKid& k : n.kids) {
      if (k.node && k.node->name == "li") ListItem(*k.node, kind, depth, out);
    }
  }

  // One item may yield several paragraphs. Inline kids gather in pending, and each block-level kid
  // flushes them first, so the text before a nested list or table comes out ahead of it.
  void ListItem(const HtmlNode& li, int64_t kind, int64_t depth, std::vector<Paragraph>& out) {
    // Only the stored level is limited; depth itself keeps growing through nested lists. A list at
    // depth 12 is therefore written at level 9.
    const int64_t level = std::clamp<int64_t>(depth, 0, kMaxListLevel);
    std::vector<const HtmlKid*> pending;
    auto flush = [&] { FlushInline(pending, out, kind, level); };
    for (const HtmlKid& k : li.kids) {
      const HtmlNode* n = k.node.get();
      if (n == nullptr) {
        pending.push_back(&k);
      } else if (n->name == "ul" || n->name == "ol") {
        flush();
        List(*n, depth + 1, out);
      } else if (n->name == "p" || n->name == "div" || IsHeadingName(n->name)) {
        flush();
        // Headings take this path too, so inside a list item they become ordinary list paragraphs
        // without a heading level. In CellParas they keep it.
        Paragraph p = HtmlParaFromBlock(*n);
        p.num_id = kind;
        p.ilvl = level;
        out.push_back(std::move(p));
      } else if (n->name == "table") {
        flush();
        out.push_back(TablePara(*n));
      } else if (n->name == "hr") {
        flush();
        out.push_back(RulePara());
      } else {
        pending.push_back(&k);
      }
    }
    flush();
  }

  // Works like ListItem but without list numbering: pending inline kids are flushed before each
  // block. Lists inside a cell start again at depth 0, however deep the table itself sits.
  std::vector<Paragraph> CellParas(const HtmlNode& cell) {
    std::vector<Paragraph> out;
    std::vector<const HtmlKid*> pending;
    auto flush = [&] { FlushInline(pending, out); };
    for (const HtmlKid& k : cell.kids) {
      const HtmlNode* n = k.node.get();
      if (n == nullptr) {
        pending.push_back(&k);
        continue;
      }
      const std::string& name = n->name;
      if (name == "p" || name == "div") {
        flush();
        out.push_back(HtmlParaFromBlock(*n));
      } else if (IsHeadingName(name)) {
        flush();
        out.push_back(HtmlHeadingFromBlock(*n));
      } else if (name == "table") {
        flush();
        out.push_back(TablePara(*n));
      } else if (name == "ul" || name == "ol") {
        flush();
        List(*n, 0, out);
      } else if (name == "li") {
        flush();
        ListItem(*n, kNumBullet, 0, out);
      } else if (name == "hr") {
        flush();
        out.push_back(RulePara());
      } else {
        pending.push_back(&k);
      }
    }
    flush();
    // A cell must hold at least one paragraph, so an empty one gets a blank paragraph.
    if (out.empty()) out.emplace_back();
    return out;
  }

  Paragraph TablePara(const HtmlNode& n);

  int64_t cont_budget_;
};

// Columns a rowspan from above still covers, as spans of columns with the
// row number at which the cover ends; only covered columns are stored, so a
// wide row costs no memory, and nothing is counted down row by row.
class Coverage {
 public:
  // The key in spans_ is the first column and end is one past the last. Spans never overlap, which
  // lets At and Split look at a single candidate.
  struct Span {
    int64_t end;
    int64_t expiry;  // the row number from which the columns are free
  };

  // The live span containing col; dead spans met on the way are dropped.
  std::optional<std::pair<int64_t, Span>> At(int64_t col, int64_t row) {
    // upper_bound finds the first span starting after col, so the one before it is the only span
    // that can contain col.
    auto it = spans_.upper_bound(col);
    if (it == spans_.begin()) return std::nullopt;
    --it;
    if (it->second.end <= col) return std::nullopt;
    if (it->second.expiry <= row) {
      spans_.erase(it);
      return std::nullopt;
    }
    return std::pair{it->first, it->second};
  }

  // Every column of [a, b) covered until at least `expiry`.
  void Raise(int64_t a, int64_t b, int64_t expiry, int64_t row) {
    // Cutting at both edges first means that each stored span lies wholly inside or wholly outside
    // [a, b), so the loop below can replace whole spans without touching columns outside the
    // range.
    Split(a);
    Split(b);
    std::vector<std::pair<int64_t, Span>> pieces;
    int64_t pos = a;
    auto it = spans_.lower_bound(a);
    while (it != spans_.end() && it->first < b) {
      if (it->first > pos) pieces.push_back({pos, Span{it->first, expiry}});
      // A live span keeps the later of the two expiries, while a dead one simply takes the new
      // value. With [2,5) expiring at 4, raising [0,3) to 3 in row 1 gives [0,2) until 3, and
      // leaves [2,3) and [3,5) until 4.
      const int64_t kept = it->second.expiry <= row ? expiry : std::max(it->second.expiry, expiry);
      pieces.push_back({it->first, Span{it->second.end, kept}});
      pos = it->second.end;
      it = spans_.erase(it);
    }
    if (pos < b) pieces.push_back({pos, Span{b, expiry}});
    // Pieces go back from left to right and join the span before them when they touch and expire
    // together. They are not joined to the right, so equal neighbours can remain separate.
    for (const auto& [start, span] : pieces) {
      auto next = spans_.lower_bound(start);
      if (next != spans_.begin()) {
        auto prev = std::prev(next);
        if (prev->second.end == start && prev->second.expiry == span.expiry) {
          prev->second.end = span.end;
          continue;
        }
      }
      spans_.emplace(start, span);
    }
  }

  void Clear() { spans_.clear(); }

 private:
  void Split(int64_t x) {
    auto it = spans_.upper_bound(x);
    if (it == spans_.begin()) return;
    --it;
    if (it->first < x && it->second.end > x) {
      const Span rest{it->second.end, it->second.expiry};
      it->second.end = x;
      spans_.emplace(x, rest);
    }
  }

  std::map<int64_t, Span> spans_;
};

// A missing or malformed span, or one below 2, counts as 1; larger values are cut to max, which
// bounds the column and row arithmetic in TablePara.
int64_t SpanAttr(const HtmlNode& cell, std::string_view name, int64_t max) {
  auto v = HtmlIntAttr(cell.AttrOr(name));
  if (!v || *v < 2) return 1;
  return std::min(*v, max);
}

// Builds the table row by row, filling columns still covered by a rowspan from above with
// continuation cells. Defined after Coverage because it needs the full type.
Paragraph Walker::TablePara(const HtmlNode& n) {
  auto t = std::make_shared<DocTable>();
  t->bordered = true;
  t->src_id = HtmlSrcID(n);
  if (t->src_id == 0) {
    if (auto v = HtmlIntAttr(n.AttrOr("data-dx-tbl")); v && *v > 0) t->src_id = *v;
  }
  const std::vector<const HtmlNode*> rows = HtmlTableRows(n);
  Coverage coverage;
  int64_t row_no = 0;
  bool counting_header = true;
  for (const HtmlNode* tr : rows) {
    std::vector<const HtmlNode*> cells;
    bool all_th = true;
    for (const HtmlKid& k : tr->kids) {
      if (k.node && (k.node->name == "th" || k.node->name == "td")) {
        cells.push_back(k.node.get());
        if (k.node->name == "td") all_th = false;
      }
    }
    // Only the unbroken run of rows at the top that consist entirely of th cells counts as the
    // header. The first row with a td, or with no cells, ends it for good.
    if (counting_header) {
      if (cells.empty() || !all_th) {
        counting_header = false;
      } else {
        ++t->header_rows;
      }
    }
    if (cells.empty()) continue;
    std::vector<DocCell> row;
    int64_t col = 0;
    // Adds continuation cells from col onwards until it meets a free column. A cell with colspan 2
    // and rowspan 3 at row 0, column 0 expires at row 3, so rows 1 and 2 each begin with one
    // continuation cell of grid_span 2 and row 3 has none.
    auto covered = [&] {
      while (auto span = coverage.At(col, row_no)) {
        // The stretch of columns from col under the same remaining cover.
        int64_t end = span->second.end;
        // Neighbouring spans with the same expiry are joined here, so that they cost one cell and
        // one unit of the budget.
        while (auto next = coverage.At(end, row_no)) {
          if (next->second.expiry != span->second.expiry) break;
          end = next->second.end;
        }
        // With the budget spent, the remaining cover is dropped and the row's own cells follow
        // without filler. The budget is not refilled, so later rowspans in this call add no
        // continuation cells either.
        if (cont_budget_ <= 0) {
          coverage.Clear();
          return;
        }
        --cont_budget_;
        DocCell c;
        c.v_merge_cont = true;
        c.paras.emplace_back();
        if (end - col > 1) c.grid_span = end - col;
        row.push_back(std::move(c));
        col = end;
      }
    };
    for (const HtmlNode* cell : cells) {
      covered();
      const int64_t cs = SpanAttr(*cell, "colspan", kMaxHtmlColspan);
      const int64_t rs = SpanAttr(*cell, "rowspan", kMaxHtmlRowspan);
      DocCell c;
      c.paras = CellParas(*cell);
      if (auto id = HtmlIntAttr(cell->AttrOr("data-dx-tc")); id && *id > 0) c.src_id = *id;
      if (cs > 1) c.grid_span = cs;
      if (rs > 1) {
        c.v_merge_start = true;
        // The cover ends at row_no + rs, the first row below the cell. It is recorded after
        // covered() has moved col to a free column, so it starts where the cell really stands.
        coverage.Raise(col, col + cs, row_no + rs, row_no);
      }
      row.push_back(std::move(c));
      col += cs;
    }
    // Cover that begins right after the last cell still needs its continuation cells, which the
    // loop over the cells does not reach.
    covered();
    t->rows.push_back(std::move(row));
    // Rows without cells were skipped above and do not advance row_no, so a rowspan counts only
    // rows that are written out.
    ++row_no;
  }
  Paragraph p;
  p.table = std::move(t);
  return p;
}

const RE2& BlockTagRe() {
  // The \b after the names keeps longer tag names from matching, so "<p" does not take "<pre>" and
  // "<li" does not take "<link>".
  static const RE2 re(
      "(?i)</(?:p|div|h1|h2|h3|h4|h5|h6|li|tr|blockquote|table|ul|ol)\\s*>|"
      "<(?:p|div|h1|h2|h3|h4|h5|h6|li|tr|blockquote|table|ul|ol)\\b[^>]*>");
  return re;
}
const RE2& BreakTagRe() {
  static const RE2 re("(?i)<br\\s*/?>|<hr\\s*/?>");
  return re;
}
const RE2& TagStripRe() {
  static const RE2 re("(?s)<[^>]*>");
  return re;
}

Paragraph PlainPara(std::string_view text) {
  Paragraph p;
  p.segs.emplace_back();
  p.segs.back().text = text;
  return p;
}

}  // namespace

// Keeps only the text, one paragraph for each non-blank line. Block and break tags must become
// newlines before the general pattern removes the remaining tags, or neighbouring blocks would run
// together.
std::vector<Paragraph> HtmlFallback(std::string_view html) {
  std::string s;
  s.reserve(html.size());
  for (size_t i = 0; i < html.size(); ++i) {
    if (html[i] == '\r' && i + 1 < html.size() && html[i + 1] == '\n') continue;
    s += html[i];
  }
  RE2::GlobalReplace(&s, BlockTagRe(), "\n");
  RE2::GlobalReplace(&s, BreakTagRe(), "\n");
  RE2::GlobalReplace(&s, TagStripRe(), "");
  // References are decoded only after the tags are gone, so "&lt;b&gt;" survives as the text "<b>"
  // and is not stripped as markup.
  const std::string text = UnescapeHtml(s);
  std::vector<Paragraph> out;
  std::string_view rest = text;
  while (true) {
    const size_t nl = rest.find('\n');
    const std::string_view line = base::TrimSpace(rest.substr(0, nl));
    if (!line.empty()) out.push_back(PlainPara(line));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // If no line holds text, the whole input, tags included, becomes one paragraph, so the result is
  // never empty.
  if (out.empty()) out.push_back(PlainPara(base::TrimSpace(UnescapeHtml(html))));
  return out;
}

std::vector<Paragraph> ParseHTML(std::string_view html) {
  if (base::TrimSpace(html).empty()) return {};
  const std::string xml = NormalizeVoidTags(ExpandNamedEntities(html));
  auto root = ParseHTMLFrag(xml);
  // The fallback gets the input as it came, not the rewritten xml, since it decodes references and
  // handles void tags by itself.
  if (!root) return HtmlFallback(html);
  return Walker(html.size()).Doc(**root);
}

}  // namespace quorel::document
