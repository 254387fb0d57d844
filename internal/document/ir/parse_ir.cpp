/*
 * Turns pages of labelled layout blocks into document paragraphs. ParseIR first counts header and
 * footer texts over all pages, then walks the blocks in stored order, drops page numbers and
 * repeated headers, and hands the rest to BlockToParas, which picks a builder by flag or label.
 * The builders mostly make one paragraph per line, move list and chapter markers from the text
 * into num_id, and take indent and alignment from the polygon relative to the page width. The
 * reading_order and confidence of a block play no part.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include <re2/re2.h>

#include "internal/base/text.h"
#include "internal/document/chattext/chat_text.h"
#include "internal/document/ir/doc_ir.h"

namespace quorel::document {
namespace {

constexpr double kPageWidthTwips = 11906;
constexpr double kLeftMarginTwips = 1701;
constexpr double kMaxIndentTwips = 8000;
// Values for num_id: list items get the first two, and headings with a single number get the
// third.
constexpr int64_t kNumBullet = 1;
constexpr int64_t kNumDecimal = 2;
constexpr int64_t kNumChapter = 3;

// Group 1 is the number without its closing dot: "2.1. Scope" gives "2.1". The dot and a blank
// after it are required.
const RE2& HeadingNumRe() {
  static const RE2 re("^(\\d+(?:\\.\\d+)*)\\.\\s+");
  return re;
}
const RE2& ListItemRe() {
  static const RE2 re("^\\d+[.)]\\s*");
  return re;
}
const RE2& BulletRe() {
  static const RE2 re("^[•◦▪·●○*–-]+\\s*");
  return re;
}
const RE2& NumberedStartRe() {
  static const RE2 re("\\d+\\.\\s+");
  return re;
}
// Narrower than BulletRe: hyphen, dash and asterisk also occur inside ordinary text, so they count
// as bullets only at the start of a line and never split one.
const RE2& BulletStartRe() {
  static const RE2 re("[•◦▪·●○]");
  return re;
}

bool IsHeaderOrFooter(const IRBlock& b) { return b.label == "PageHeader" || b.label == "PageFooter"; }

struct XRange {
  double min = 0;
  double max = 0;
};

// xmin and xmax of the polygon; nullopt when a coordinate is not finite.
std::optional<XRange> RangeOf(const IRBlock& b) {
  if (b.polygon.empty()) return std::nullopt;
  XRange r{b.polygon[0][0], b.polygon[0][0]};
  for (const auto& p : b.polygon) {
    // Covers the first point as well, which has already seeded r. Only x is checked, since y is
    // not used.
    if (!std::isfinite(p[0])) return std::nullopt;
    r.min = std::min(r.min, p[0]);
    r.max = std::max(r.max, p[0]);
  }
  return r;
}

// Guards the divisions by page width; NaN, infinity, zero and negative widths all fail.
bool UsableWidth(double width) { return std::isfinite(width) && width > 0; }

// Lines are joined without a separator. The result serves as the key for repeated headers and as
// the length test for page numbers, so both passes of ParseIR must build it the same way.
std::string BlockText(const IRBlock& b) {
  std::string text;
  for (const IRLine& l : b.lines) {
    for (const IRSeg& s : l.segs) text += s.text;
  }
  return std::string(base::TrimSpace(text));
}

bool IsPageNumber(const IRBlock& b, double width) {
  if (!UsableWidth(width) || b.polygon.size() < 2) return false;
  auto r = RangeOf(b);
  if (!r) return false;
  size_t len = BlockText(b).size();
  // The centre must lie in the right 22% of the page and the text be 1 to 3 bytes long. On a width
  // of 600, a block from 540 to 570 has its centre at 555 / 600 = 0.925 and qualifies if it reads
  // "12".
  return (r->min + r->max) / 2 / width > 0.78 && len >= 1 && len <= 3;
}

bool BlockCentered(const IRBlock& b, double width) {
  if (!UsableWidth(width) || b.polygon.size() < 2) return false;
  auto r = RangeOf(b);
  if (!r || r->max <= r->min) return false;
  // The width limit matters because a full-width block also has its centre in the middle. On a
  // width of 600, 200 to 400 is centred, but 50 to 550 takes up 0.83 of the page and is not.
  return std::abs((r->min + r->max) / 2 / width - 0.5) < 0.08 && (r->max - r->min) / width < 0.6;
}

double BlockWidthFrac(const IRBlock& b, double width) {
  // A block that cannot be measured counts as full width, so TextParas justifies it.
  if (!UsableWidth(width) || b.polygon.size() < 2) return 1;
  auto r = RangeOf(b);
  if (!r || r->max <= r->min) return 1;
  return (r->max - r->min) / width;
}

// The block's left edge on an A4 page, measured from the DOCX writer's left
// margin; clamped before it becomes an integer.
int64_t IndentFromPolygon(const IRBlock& b, double width) {
  if (!UsableWidth(width)) return 0;
  auto r = RangeOf(b);
  if (!r) return 0;
  // On a width of 600, a left edge at 120 gives trunc(2381.2) - 1701 = 680. Edges left of the
  // margin go negative and are clamped to 0.
  double v = std::trunc(r->min / width * kPageWidthTwips) - kLeftMarginTwips;
  if (!std::isfinite(v)) return 0;
  return static_cast<int64_t>(std::clamp(v, 0.0, kMaxIndentTwips));
}

std::vector<Segment> SegsFromLine(const IRLine& line) {
  std::vector<Segment> segs;
  for (const IRSeg& s : line.segs) {
    Segment seg;
    seg.text = s.text;
    seg.bold = s.bold;
    segs.push_back(std::move(seg));
  }
  // An empty line still yields one empty segment, so its paragraph is not left without any.
  if (segs.empty()) segs.emplace_back();
  return segs;
}

std::string JoinLine(const IRLine& line) {
  std::string text;
  for (const IRSeg& s : line.segs) text += s.text;
  return text;
}

// Characters (code points) that `re` matches at the start of `s`; 0 for none.
size_t MarkerLen(const RE2& re, std::string_view s) {
  // The length is in characters, not bytes, to match DropRunes and TrimFirstSeg: "•" alone takes
  // three bytes in UTF-8.
  re2::StringPiece m;
  if (!re.Match(s, 0, s.size(), RE2::ANCHOR_START, &m, 1)) return 0;
  return base::CountRunes(std::string_view(m.data(), m.size()));
}

// `s` without its first `n` characters.
std::string DropRunes(std::string_view s, size_t n) {
  size_t at = 0;
  for (size_t k = 0; k < n && at < s.size(); ++k) {
    size_t len = base::DecodeRune(s.substr(at)).size;
    at += len == 0 ? 1 : len;
  }
  return std::string(s.substr(std::min(at, s.size())));
}

// Removes a marker of n characters while keeping the other runs and their bold. With segments "1.
// " and "Text" the first goes entirely; a lone segment is emptied instead of erased, and the
// caller then drops the item.
void TrimFirstSeg(std::vector<Segment>& segs, size_t n) {
  if (segs.empty()) return;
  if (base::CountRunes(segs[0].text) > n) {
    segs[0].text = DropRunes(segs[0].text, n);
  } else if (segs.size() == 1) {
    segs[0].text.clear();
  } else {
    segs.erase(segs.begin());
  }
}

// Cuts a line holding several items: "1. a 2. b" matches at 0 and 5 and gives "1. a" and "2. b".
// Text before the first marker becomes an item of its own. A single element in the result means
// the line was not split.
std::vector<std::string> SplitItems(const RE2& start_re, std::string_view text) {
  std::vector<size_t> starts;
  size_t matches = 0;
  size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && start_re.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - text.data());
    ++matches;
    // A match starts an item only at the beginning or after a blank, tab, full stop or the last
    // byte of a UTF-8 no-break space. In "A4. x" the "4. " follows a letter and is passed over,
    // though it still counts in matches.
    if (at == 0 || text[at - 1] == ' ' || text[at - 1] == '\t' || text[at - 1] == '.' ||
        static_cast<unsigned char>(text[at - 1]) == 0xA0) {
      starts.push_back(at);
    }
    pos = at + std::max<size_t>(m.size(), 1);
  }
  if (matches < 2) return {std::string(text)};
  std::vector<std::string> items;
  auto add = [&](size_t from, size_t to) {
    std::string_view item = base::TrimSpace(text.substr(from, to - from));
    items.emplace_back(item);
  };
  if (starts.empty()) return {std::string(base::TrimSpace(text))};
  if (starts[0] > 0) add(0, starts[0]);
  for (size_t k = 0; k < starts.size(); ++k) {
    add(starts[k], k + 1 < starts.size() ? starts[k + 1] : text.size());
  }
  return items;
}

// Removes one marker, trying a number before a bullet; text without either comes back unchanged.
std::string StripListItemMarker(std::string_view s) {
  size_t n = MarkerLen(ListItemRe(), s);
  if (n == 0) n = MarkerLen(BulletRe(), s);
  if (n == 0 || base::CountRunes(s) < n) return std::string(s);
  return DropRunes(s, n);
}

Paragraph Plain(std::vector<Segment> segs) {
  Paragraph p;
  p.segs = std::move(segs);
  return p;
}

Paragraph ListItem(std::string text, int64_t num_id) {
  Segment s;
  s.text = std::move(text);
  Paragraph p;
  p.segs.push_back(std::move(s));
  p.num_id = num_id;
  return p;
}

std::vector<Paragraph> SectionHeaderParas(const IRBlock& b, double width) {
  int64_t indent = IndentFromPolygon(b, width);
  bool centred = BlockCentered(b, width);
  std::vector<Paragraph> out;
  for (const IRLine& line : b.lines) {
    std::vector<Segment> segs = SegsFromLine(line);
    std::string text = JoinLine(line);
    re2::StringPiece groups[2];
    bool numbered = HeadingNumRe().Match(text, 0, text.size(), RE2::ANCHOR_START, groups, 2);
    // These views point into text, so text must not change while they are in use.
    std::string_view whole(groups[0].data(), groups[0].size());
    std::string_view number(groups[1].data(), groups[1].size());
    // A number without inner dots marks a chapter: "1. General" becomes a level 1 heading
    // "General", its number left to num_id. "1.2. Scope" goes on below as a strong paragraph with
    // the number kept in its text.
    if (numbered && number.find('.') == std::string_view::npos) {
      Paragraph p;
      p.heading = 1;
      p.num_id = kNumChapter;
      std::string_view rest = base::TrimSpace(std::string_view(text).substr(whole.size()));
      if (!rest.empty()) {
        Segment s;
        s.text = std::string(rest);
        p.segs.push_back(std::move(s));
      } else {
        // Nothing follows the number, so the line keeps its original segments and the heading is
        // not empty.
        p.segs = std::move(segs);
      }
      out.push_back(std::move(p));
      continue;
    }
    Paragraph p = Plain(std::move(segs));
    p.strong = true;
    // A centred line gets no indent, which would shift its middle.
    if (centred) p.center = true;
    else p.indent_left = indent;
    out.push_back(std::move(p));
  }
  return out;
}

// Tries each line in three ways: as several items run together, as one marked item, and finally as
// a plain paragraph.
std::vector<Paragraph> ListGroupParas(const IRBlock& b) {
  std::vector<Paragraph> out;
  for (const IRLine& line : b.lines) {
    std::vector<Segment> segs = SegsFromLine(line);
    std::string text = JoinLine(line);
    bool split = false;
    // Numbers go before bullets, and the first pattern that gives two or more items wins. These
    // items are built from the joined text, so bold is lost here. "Items: 1. a 2. b" yields three
    // decimal items: "Items:", "a" and "b".
    for (auto [re, num] : {std::pair{&NumberedStartRe(), kNumDecimal}, std::pair{&BulletStartRe(), kNumBullet}}) {
      std::vector<std::string> items = SplitItems(*re, text);
      if (items.size() < 2) continue;
      for (const std::string& item : items) {
        std::string stripped(base::TrimSpace(StripListItemMarker(item)));
        if (!stripped.empty()) out.push_back(ListItem(std::move(stripped), num));
      }
      split = true;
      break;
    }
    if (split) continue;
    bool marked = false;
    for (auto [re, num] : {std::pair{&ListItemRe(), kNumDecimal}, std::pair{&BulletRe(), kNumBullet}}) {
      size_t n = MarkerLen(*re, text);
      if (n == 0) continue;
      TrimFirstSeg(segs, n);
      if (!segs.empty() && !segs[0].text.empty()) {
        Paragraph p = Plain(std::move(segs));
        p.num_id = num;
        out.push_back(std::move(p));
      }
      // Set even when nothing was left after the marker, so a line with a bare marker gives no
      // paragraph. It also keeps the moved-from segs from being used below.
      marked = true;
      break;
    }
    if (!marked) out.push_back(Plain(std::move(segs)));
  }
  return out;
}

std::vector<Paragraph> TextParas(const IRBlock& b, double width) {
  bool justify = BlockWidthFrac(b, width) > 0.6;
  int64_t indent = IndentFromPolygon(b, width);
  std::vector<Paragraph> out;
  for (const IRLine& line : b.lines) {
    Paragraph p = Plain(SegsFromLine(line));
    p.justify = justify;
    p.indent_left = indent;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Paragraph> TableParas(const IRBlock& b, double width) {
  std::vector<std::string> joined;
  bool any_pipe = false;
  for (const IRLine& line : b.lines) {
    joined.push_back(JoinLine(line));
    any_pipe = any_pipe || joined.back().find('|') != std::string::npos;
  }
  if (any_pipe) {
    // The views refer to the strings in joined, so joined must be complete before this and stay
    // alive through DetectTable.
    std::vector<std::string_view> views(joined.begin(), joined.end());
    if (auto table = DetectTable(views)) {
      Paragraph p;
      p.table = std::make_shared<DocTable>(std::move(*table));
      return {std::move(p)};
    }
  }
  // Without a pipe, or when DetectTable finds no table, the lines are kept as ordinary text.
  return TextParas(b, width);
}

std::vector<Paragraph> BlockToParas(const IRBlock& b, double width) {
  // The rule flag takes precedence over the label, and lines in such a block are ignored.
  if (b.rule) {
    Paragraph p;
    p.rule = true;
    return {std::move(p)};
  }
  if (b.label == "List" || b.label == "ListGroup") return ListGroupParas(b);
  if (b.label == "Table" || b.label == "TableRow" || b.label == "TableBody") return TableParas(b, width);
  if (b.label == "Title" || b.label == "SectionHeader") return SectionHeaderParas(b, width);
  return TextParas(b, width);
}

}  // namespace

std::vector<Paragraph> ParseIR(const DocIR& ir) {
  // Counts must be complete before any block is converted, or the first copy of a repeated header
  // would slip through. "Report" on three pages counts 3 and is dropped on all of them; a header
  // seen once is kept as text.
  std::map<std::string, int> counts;
  for (const IRPage& page : ir.pages) {
    for (const IRBlock& b : page.blocks) {
      if (!IsHeaderOrFooter(b) || IsPageNumber(b, page.width)) continue;
      std::string text = BlockText(b);
      if (!text.empty()) ++counts[text];
    }
  }
  std::vector<Paragraph> out;
  std::string last_label;
  bool any_before = false;
  for (size_t page_no = 0; page_no < ir.pages.size(); ++page_no) {
    const IRPage& page = ir.pages[page_no];
    bool page_gave = false;
    for (const IRBlock& b : page.blocks) {
      if (IsHeaderOrFooter(b)) {
        if (IsPageNumber(b, page.width)) continue;
        auto it = counts.find(BlockText(b));
        if (it != counts.end() && it->second > 1) continue;
      }
      std::vector<Paragraph> paras = BlockToParas(b, page.width);
      // A block that gives nothing neither uses up the page's break nor changes last_label.
      if (paras.empty()) continue;
      // The break goes on the first paragraph a later page yields, and only if something came
      // before it, so the document does not open with a break. A ListGroup that follows a
      // ListGroup across the page edge gets none, so the list runs on.
      if (!page_gave && page_no > 0 && any_before &&
          !(b.label == "ListGroup" && last_label == "ListGroup")) {
        paras[0].page_break = true;
      }
      page_gave = true;
      any_before = true;
      last_label = b.label;
      for (Paragraph& p : paras) out.push_back(std::move(p));
    }
  }
  return out;
}

}  // namespace quorel::document
