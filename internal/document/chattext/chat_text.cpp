/*
 * Turns lightly marked-up plain text into paragraphs, headings, lists and tables of formatted
 * segments. ParseParagraphs unifies the line ends, cuts the text at empty lines and hands each
 * block to ParseBlock, which tries the block forms in a fixed order and falls back to one joined
 * paragraph. Text for paragraphs and cells ends up in ParseInline, which resolves the star and
 * underscore marks. Lines travel as views into the normalised string, which must outlive the
 * parsing of its blocks; the segments hold copies. Marks that do not fit a rule stay in the text
 * as typed, so no input is rejected.
 */
#include "internal/document/chattext/chat_text.h"

#include <memory>
#include <span>

#include "internal/base/text.h"

namespace quorel::document {
namespace {

using base::DecodeRune;
using base::TrimSpace;

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The character that ends just before byte `i` (U+FFFD for an invalid tail),
// or nullopt at the start.
std::optional<char32_t> RuneBefore(std::string_view s, size_t i) {
  if (i == 0) return std::nullopt;
  size_t start = i - 1;
  // A UTF-8 character has at most three continuation bytes, hence three steps back. If the
  // character decoded there does not end exactly at i, the tail is invalid: for "a" and a stray
  // 0x80 the size is 1, not 2.
  for (size_t back = 0; back < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80;
       ++back) {
    --start;
  }
  auto r = DecodeRune(s.substr(start, i - start));
  if (r.size != i - start) return base::kRuneError;
  return r.rune;
}

std::optional<char32_t> RuneAt(std::string_view s, size_t i) {
  if (i >= s.size()) return std::nullopt;
  return DecodeRune(s.substr(i)).rune;
}

// Compares formatting only; AppendSeg looks at image, raw_id and field itself. A formatting field
// left out here would be lost when neighbouring segments are merged.
bool SameFormat(const Segment& a, const Segment& b) {
  return a.bold == b.bold && a.italic == b.italic && a.underline == b.underline &&
         a.strike == b.strike && a.vert_align == b.vert_align && a.href == b.href &&
         a.color == b.color && a.font == b.font && a.size_half == b.size_half;
}

// Drops empty text and joins a segment to the last one when both look the same, so `**a****b**`
// gives one bold "ab". A last segment with an image, raw_id or field is never extended.
void AppendSeg(std::vector<Segment>& segs, Segment seg) {
  if (seg.text.empty()) return;
  if (!segs.empty() && SameFormat(segs.back(), seg) && !segs.back().image &&
      segs.back().raw_id.empty() && segs.back().field.empty()) {
    segs.back().text += seg.text;
    return;
  }
  segs.push_back(std::move(seg));
}

Segment TextSeg(std::string_view text, bool bold, bool italic) {
  Segment s;
  s.text = std::string(text);
  s.bold = bold;
  s.italic = italic;
  return s;
}

// Positions where an italic mark `c` may close, independent of the opener:
// the byte is c, the next is not, the character before is not white space and
// the one after is not a letter or digit. next[i] is the first such j >= i.
std::vector<size_t> ItalicClosers(std::string_view s, char c) {
  std::vector<size_t> next(s.size() + 1, std::string_view::npos);
  // Going backwards fills the table in one pass, each entry taking over the answer to its right;
  // the extra last entry stays npos. For `*a* b` the entries 0 to 2 hold 2 and the rest npos.
  for (size_t j = s.size(); j-- > 0;) {
    next[j] = next[j + 1];
    if (s[j] != c) continue;
    // In a run of equal marks only the last byte can close.
    if (j + 1 < s.size() && s[j + 1] == c) continue;
    auto before = RuneBefore(s, j);
    if (before && base::IsSpaceRune(*before)) continue;
    auto after = RuneAt(s, j + 1);
    if (after && base::IsLetterOrDigitRune(*after)) continue;
    next[j] = j;
  }
  return next;
}

// next[i]: the first j >= i where `mark` starts.
std::vector<size_t> NextMark(std::string_view s, std::string_view mark) {
  std::vector<size_t> next(s.size() + 1, std::string_view::npos);
  for (size_t j = s.size(); j-- > 0;) {
    next[j] = s.substr(j, mark.size()) == mark ? j : next[j + 1];
  }
  return next;
}

// A mark inside a word does not open, which keeps names like snake_case whole, nor does one before
// white space or at the end of the text, as in `2 * 3`.
bool ItalicMayOpen(std::string_view s, size_t i) {
  auto before = RuneBefore(s, i);
  if (before && base::IsLetterOrDigitRune(*before)) return false;
  auto after = RuneAt(s, i + 1);
  return after && !base::IsSpaceRune(*after);
}

size_t Lookup(const std::vector<size_t>& next, size_t from) {
  return from < next.size() ? next[from] : std::string_view::npos;
}

std::vector<std::string_view> SplitLines(std::string_view block) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (true) {
    size_t nl = block.find('\n', start);
    lines.push_back(block.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

Paragraph InlinePara(std::string_view text) {
  Paragraph p;
  p.segs = ParseInline(text);
  return p;
}

// Gives each non-blank line a paragraph of its own. `>>>` is tested first because it also starts
// with `>>`; without centre_too a `>>` line keeps its mark as text.
std::vector<Paragraph> AlignedLines(std::span<const std::string_view> lines, bool centre_too) {
  std::vector<Paragraph> out;
  for (std::string_view line : lines) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (StartsWith(t, ">>>")) {
      Paragraph p = InlinePara(TrimSpace(t.substr(3)));
      p.right = true;
      out.push_back(std::move(p));
    } else if (centre_too && StartsWith(t, ">>")) {
      Paragraph p = InlinePara(TrimSpace(t.substr(2)));
      p.center = true;
      out.push_back(std::move(p));
    } else {
      out.push_back(InlinePara(t));
    }
  }
  return out;
}

}  // namespace

std::vector<Segment> ParseInline(std::string_view s) {
  std::vector<Segment> segs;
  std::string buf;
  auto flush = [&] {
    if (buf.empty()) return;
    AppendSeg(segs, TextSeg(buf, false, false));
    buf.clear();
  };
  size_t i = 0;
  // Closer tables, built on first use so plain lines pay nothing.
  std::vector<size_t> next3, next2, star_close, under_close;
  // A piece between an opener of `open` bytes at i and a closer found in
  // `table` from `from` on; reading goes on after the closer.
  auto piece = [&](std::vector<size_t>& table, auto build, size_t open, size_t from, bool bold,
                   bool is_italic) {
    // A built table has at least one entry, so empty can stand for not yet built.
    if (table.empty()) table = build();
    size_t j = Lookup(table, from);
    // Nothing has changed at this point, so the caller can go on to a shorter mark or to plain
    // text.
    if (j == std::string_view::npos) return false;
    flush();
    // The inner text is not parsed again: `**a *b* c**` is one bold segment with its single stars
    // kept.
    AppendSeg(segs, TextSeg(s.substr(i + open, j - i - open), bold, is_italic));
    i = j + open;
    return true;
  };
  // The closer's own conditions make the text between non-empty once it
  // lies at least two bytes after the opener.
  auto italic = [&](char mark, std::vector<size_t>& table) {
    return ItalicMayOpen(s, i) &&
           piece(table, [&] { return ItalicClosers(s, mark); }, 1, i + 2, false, true);
  };
  while (i < s.size()) {
    char c = s[i];
    if (c == '*' || c == '_') {
      size_t n = 0;
      while (i + n < s.size() && s[i + n] == c) ++n;
      // The longest mark must be tried first. With `**` first, `***a***` would give a bold "*a"
      // and a stray star.
      if (c == '*' && n >= 3 && piece(next3, [&] { return NextMark(s, "***"); }, 3, i + 3, true, true)) {
        continue;
      }
      if (c == '*' && n >= 2 && piece(next2, [&] { return NextMark(s, "**"); }, 2, i + 2, true, false)) {
        continue;
      }
      if (n == 1 && italic(c, c == '*' ? star_close : under_close)) continue;
      // An unmatched run is copied whole, so its later bytes are not tried as openers. Runs of two
      // or more underscores always end here: `__init__` stays as typed.
      buf.append(s.substr(i, n));
      i += n;
      continue;
    }
    size_t next = s.find_first_of("*_", i);
    if (next == std::string_view::npos) next = s.size();
    buf.append(s.substr(i, next - i));
    i = next;
  }
  flush();
  // The result has at least one segment, even for empty text.
  if (segs.empty()) segs.emplace_back();
  return segs;
}

// The outer bars are optional and inner empty cells count: `| a || b |` gives "a", "" and "b". An
// empty line gives one empty cell.
std::vector<std::string> SplitPipe(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (StartsWith(t, "|")) t.remove_prefix(1);
  if (!t.empty() && t.back() == '|') t.remove_suffix(1);
  std::vector<std::string> cells;
  size_t start = 0;
  while (true) {
    size_t bar = t.find('|', start);
    cells.emplace_back(TrimSpace(t.substr(start, bar == std::string_view::npos ? bar : bar - start)));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return cells;
}

namespace {

// "^:?-+:?$"
bool IsSeparatorCell(std::string_view c) {
  if (StartsWith(c, ":")) c.remove_prefix(1);
  if (!c.empty() && c.back() == ':') c.remove_suffix(1);
  return !c.empty() && c.find_first_not_of('-') == std::string_view::npos;
}

// Empty cells are let through, so `| --- | |` is a separator, and so is a row of nothing but empty
// cells.
bool IsSeparatorRow(const std::vector<std::string>& cells) {
  if (cells.empty()) return false;
  for (const std::string& c : cells) {
    if (!c.empty() && !IsSeparatorCell(c)) return false;
  }
  return true;
}

Paragraph CellPara(std::string_view text) { return InlinePara(text); }

}  // namespace

namespace {

std::optional<DocTable> DetectTableIn(std::span<const std::string_view> lines) {
  std::vector<std::string_view> kept;
  for (std::string_view line : lines) {
    std::string_view t = TrimSpace(line);
    if (t.empty()) continue;
    if (!StartsWith(t, "|")) return std::nullopt;
    kept.push_back(t);
  }
  if (kept.size() < 2) return std::nullopt;
  size_t sep = kept.size();
  for (size_t k = 0; k < kept.size(); ++k) {
    if (IsSeparatorRow(SplitPipe(kept[k]))) {
      sep = k;
      break;
    }
  }
  // A table needs a separator with a header line above it; otherwise the lines are left to the
  // other block forms.
  if (sep == kept.size() || sep == 0) return std::nullopt;
  DocTable table;
  table.header_rows = 1;
  table.bordered = true;
  std::vector<std::string> header = SplitPipe(kept[0]);
  size_t cols = header.size();
  // The header fixes the width. Under two header cells, `| 1 |` is filled up with an empty cell
  // and `| 1 | 2 | 3 |` loses its third.
  auto add_row = [&](const std::vector<std::string>& cells) {
    std::vector<DocCell> row(cols);
    for (size_t c = 0; c < cols; ++c) {
      row[c].paras.push_back(CellPara(c < cells.size() ? cells[c] : std::string()));
    }
    table.rows.push_back(std::move(row));
  };
  add_row(header);
  for (size_t k = sep + 1; k < kept.size(); ++k) add_row(SplitPipe(kept[k]));
  return table;
}

}  // namespace

std::optional<DocTable> DetectTable(const std::vector<std::string_view>& lines) {
  return DetectTableIn(lines);
}

std::vector<Paragraph> ParseBlock(const std::vector<std::string_view>& lines) {
  std::vector<Paragraph> out;
  size_t first = 0;
  // A rule or a heading line is followed by the rest of the block parsed
  // again by the same rules; a loop keeps that linear however many there are.
  while (true) {
    while (first < lines.size() && TrimSpace(lines[first]).empty()) ++first;
    if (first == lines.size()) return out;
    std::span<const std::string_view> rest(lines.begin() + first, lines.end());
    std::string_view head = TrimSpace(rest[0]);

    if (auto table = DetectTableIn(rest)) {
      Paragraph& p = out.emplace_back();
      p.table = std::make_shared<DocTable>(std::move(*table));
      return out;
    }
    // Takes the rest of the block, splitting each line at its first bar only: `a|b|c` gives "a"
    // and "b|c", and a line without a bar leaves the right cell empty.
    if (head == "@@sig") {
      auto table = std::make_shared<DocTable>();
      table->grid = {1701, 2268};
      table->sig_table = true;
      for (std::string_view line : rest.subspan(1)) {
        std::string_view t = TrimSpace(line);
        if (t.empty()) continue;
        size_t bar = t.find('|');
        std::string_view left = bar == std::string_view::npos ? t : t.substr(0, bar);
        std::string_view right =
            bar == std::string_view::npos ? std::string_view() : t.substr(bar + 1);
        std::vector<DocCell> row(2);
        row[0].paras.push_back(CellPara(TrimSpace(left)));
        row[1].paras.push_back(CellPara(TrimSpace(right)));
        row[1].right = true;
        table->rows.push_back(std::move(row));
      }
      out.emplace_back().table = std::move(table);
      return out;
    }
    if (head == "---") {
      out.emplace_back().rule = true;
      ++first;
      continue;
    }
    // Each mark includes its space, so `#x` and a line with five hashes are not headings. The
    // outline level counts from 0: `### T` gets heading 3 and outline_lvl 2.
    static constexpr std::pair<std::string_view, int> kHeadings[] = {
        {"#### ", 4}, {"### ", 3}, {"## ", 2}, {"# ", 1}};
    bool heading = false;
    for (const auto& [mark, level] : kHeadings) {
      if (!StartsWith(head, mark)) continue;
      Paragraph& p = out.emplace_back();
      p.heading = level;
      p.outline_lvl = level - 1;
      p.segs = ParseInline(TrimSpace(head.substr(mark.size())));
      heading = true;
      break;
    }
    if (heading) {
      ++first;
      continue;
    }
    // One line without a bullet mark turns the whole rest into something other than a list. The
    // space after the mark is required, so a line opening with `**bold**` does not count as a
    // bullet.
    bool all_bullets = true;
    for (std::string_view line : rest) {
      std::string_view t = TrimSpace(line);
      if (!t.empty() && !StartsWith(t, "- ") && !StartsWith(t, "* ")) {
        all_bullets = false;
        break;
      }
    }
    if (all_bullets) {
      for (std::string_view line : rest) {
        std::string_view t = TrimSpace(line);
        if (t.empty()) continue;
        if (StartsWith(t, "- ")) t.remove_prefix(2);
        if (StartsWith(t, "* ")) t.remove_prefix(2);
        Paragraph p = InlinePara(t);
        p.bullet = true;
        out.push_back(std::move(p));
      }
      return out;
    }
    if (StartsWith(head, ">>")) {
      for (Paragraph& p : AlignedLines(rest, !StartsWith(head, ">>>"))) out.push_back(std::move(p));
      return out;
    }
    // Lines are joined before the marks are read, so emphasis can run across a line break: `**a`
    // followed by `b**` gives a bold "a b".
    std::string joined;
    for (size_t k = 0; k < rest.size(); ++k) {
      if (k > 0) joined += ' ';
      joined.append(rest[k]);
    }
    out.push_back(InlinePara(joined));
    return out;
  }
}

std::vector<Paragraph> ParseParagraphs(std::string_view text) {
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // CRLF and a lone CR both become one LF; otherwise the search for two LFs below would miss
    // empty lines in such text.
    if (text[i] == '\r') {
      norm += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm += text[i];
    }
  }
  std::vector<Paragraph> out;
  std::string_view rest = norm;
  while (true) {
    // Extra empty lines do no harm: in "a", three LFs, "b", the second block starts with an LF,
    // and ParseBlock skips the blank line that makes. A line holding only spaces does not cut the
    // text.
    size_t cut = rest.find("\n\n");
    std::string_view block = rest.substr(0, cut);
    for (Paragraph& p : ParseBlock(SplitLines(block))) out.push_back(std::move(p));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return out;
}

}  // namespace quorel::document
