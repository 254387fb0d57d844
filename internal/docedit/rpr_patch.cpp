/*
 * Patches a run's properties so that changed marks come out as wanted and the other bytes stay.
 * PatchedRPr compares the wanted marks with the direct ones, cuts the children DroppedNames lists
 * and adds the elements from DesiredMarkElems, each at the place RprInsertOffset gives. These
 * offsets all refer to the unedited bytes, which is why ApplyRelEdits works from the end.
 * RprReplaceEdit turns finished properties into an edit of the main part.
 */
#include "internal/docedit/rpr_patch.h"

#include <algorithm>
#include <array>

#include "internal/base/text.h"
#include "internal/document/docx/read/run_props.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {

using document::XNode;

namespace {

// The index is the rank: b is 2, strike 8, u 26. Moving or leaving out a name changes where new
// elements go.
constexpr std::array<std::string_view, 39> kRprOrder = {
    "rStyle", "rFonts",    "b",      "bCs",     "i",       "iCs",        "caps",
    "smallCaps", "strike", "dstrike", "outline", "shadow",  "emboss",     "imprint",
    "noProof", "snapToGrid", "vanish", "webHidden", "color", "spacing",    "w",
    "kern",   "position",  "sz",     "szCs",    "highlight", "u",        "effect",
    "bdr",    "shd",       "fitText", "vertAlign", "rtl",   "cs",         "em",
    "lang",   "eastAsianLayout", "specVanish", "oMath"};

MarkElem Elem(std::string_view prefix, std::string_view name, std::string_view val) {
  std::string text = "<" + Qual(prefix, name);
  if (!val.empty()) {
    text += " " + Qual(prefix, "val") + "=\"";
    text += val;
    text += "\"";
  }
  text += "/>";
  return {RprRank(name), std::move(text)};
}

// A changed mark takes its twin along; a bCs, iCs or dstrike left in place would still state the
// old value.
std::vector<std::string_view> DroppedNames(const SpliceMarks& want, const SpliceMarks& direct) {
  std::vector<std::string_view> out;
  if (want.bold != direct.bold) out.insert(out.end(), {"b", "bCs"});
  if (want.italic != direct.italic) out.insert(out.end(), {"i", "iCs"});
  if (want.underline != direct.underline) out.push_back("u");
  if (want.strike != direct.strike) out.insert(out.end(), {"strike", "dstrike"});
  if (want.vert_align != direct.vert_align) out.push_back("vertAlign");
  return out;
}

bool Contains(const std::vector<std::string_view>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string Qual(std::string_view prefix, std::string_view name) {
  if (prefix.empty()) return std::string(name);
  std::string out(prefix);
  out += ':';
  out += name;
  return out;
}

int RprRank(std::string_view name) {
  for (size_t i = 0; i < kRprOrder.size(); ++i) {
    if (kRprOrder[i] == name) return static_cast<int>(i);
  }
  return -1;
}

SpliceMarks DirectMarks(const XNode* rpr) {
  SpliceMarks out;
  if (rpr == nullptr) return out;
  document::RunPropsData p = document::ParseRunProps(rpr);
  out.bold = p.fmt.bold;
  out.italic = p.fmt.italic;
  out.underline = p.fmt.underline;
  out.strike = p.fmt.strike;
  out.vert_align = p.fmt.vert_align;
  return out;
}

// Turning a mark off writes an explicit off value, since merely removing the element would let a
// style that sets the mark show through. Marks equal on both sides give nothing, so an underline
// that stays on keeps its own kind.
std::vector<MarkElem> DesiredMarkElems(std::string_view prefix, const SpliceMarks& want,
                                       const SpliceMarks& direct) {
  std::vector<MarkElem> out;
  if (want.bold != direct.bold) {
    if (want.bold) {
      out.push_back(Elem(prefix, "b", ""));
      out.push_back(Elem(prefix, "bCs", ""));
    } else {
      out.push_back(Elem(prefix, "b", "0"));
    }
  }
  if (want.italic != direct.italic) out.push_back(Elem(prefix, "i", want.italic ? "" : "0"));
  if (want.underline != direct.underline)
    out.push_back(Elem(prefix, "u", want.underline ? "single" : "none"));
  if (want.strike != direct.strike) out.push_back(Elem(prefix, "strike", want.strike ? "" : "0"));
  if (want.vert_align != direct.vert_align) {
    const bool set = want.vert_align == "subscript" || want.vert_align == "superscript";
    out.push_back(Elem(prefix, "vertAlign", set ? std::string_view(want.vert_align) : "baseline"));
  }
  return out;
}

std::string PatchedRPr(std::string_view para, const XNode* rpr, std::string_view prefix,
                       const SpliceMarks& want, const SpliceMarks& direct) {
  std::vector<MarkElem> elems = DesiredMarkElems(prefix, want, direct);
  if (rpr == nullptr) return elems.empty() ? std::string() : WrapRPr(prefix, std::move(elems));
  const int64_t base = rpr->raw_start;
  std::string_view own = para.substr(base, rpr->raw_end - base);
  if (IsSelfClosing(own)) return elems.empty() ? std::string(own) : WrapRPr(prefix, std::move(elems));
  std::vector<std::string_view> dropped = DroppedNames(want, direct);
  std::vector<RelEdit> edits;
  for (const XNode& c : rpr->Children()) {
    if (Contains(dropped, c.name)) edits.push_back({c.raw_start - base, c.raw_end - base, "", 0});
  }
  for (MarkElem& e : elems) {
    int64_t at = RprInsertOffset(*rpr, e.rank, dropped) - base;
    // The rank as seq keeps b before bCs when both go to the same offset.
    edits.push_back({at, at, std::move(e.text), e.rank});
  }
  return ApplyRelEdits(own, std::move(edits));
}

// The place is before the first kept child that ranks higher or has no rank, so elements outside
// the table stay behind the new one. Without such a child it is just before the end tag.
int64_t RprInsertOffset(const XNode& rpr, int rank, const std::vector<std::string_view>& dropped) {
  for (const XNode& c : rpr.Children()) {
    // A dropped child cannot be the anchor. A new strike placed at the start of a dropped dstrike
    // would share its offset with the cut, and the cut, having the lower seq, would be applied
    // later and remove the new bytes instead.
    if (Contains(dropped, c.name)) continue;
    int r = RprRank(c.name);
    if (r == -1 || r > rank) return c.raw_start;
  }
  std::string_view own = rpr.Raw();
  size_t lt = own.rfind('<');
  if (lt != std::string_view::npos && lt > 0) return rpr.raw_start + static_cast<int64_t>(lt);
  return rpr.raw_end;
}

std::string WrapRPr(std::string_view prefix, std::vector<MarkElem> elems) {
  // DesiredMarkElems lists underline before strike, but strike ranks 8 and u 26, so schema order
  // has to be made here.
  std::stable_sort(elems.begin(), elems.end(),
                   [](const MarkElem& a, const MarkElem& b) { return a.rank < b.rank; });
  std::string out = "<" + Qual(prefix, "rPr") + ">";
  for (const MarkElem& e : elems) out += e.text;
  out += "</" + Qual(prefix, "rPr") + ">";
  return out;
}

std::string ApplyRelEdits(std::string_view bytes, std::vector<RelEdit> edits) {
  // Going from the highest start down keeps the offsets of the remaining edits valid. At one start
  // the higher seq goes in first and the lower is then put in front of it, so the result reads in
  // rising seq.
  std::stable_sort(edits.begin(), edits.end(), [](const RelEdit& a, const RelEdit& b) {
    if (a.start != b.start) return a.start > b.start;
    return a.seq > b.seq;
  });
  const int64_t n = static_cast<int64_t>(bytes.size());
  std::string cur(bytes);
  for (const RelEdit& e : edits) {
    if (e.start < 0 || e.start > e.end || e.end > n) continue;
    cur.replace(static_cast<size_t>(e.start), static_cast<size_t>(e.end - e.start), e.repl);
  }
  return cur;
}

// The carrier's offsets count from the paragraph, and base moves them into the main part. New
// properties go right behind the start tag because WordprocessingML wants them as the run's first
// child.
ByteEdit RprReplaceEdit(std::string_view para, int64_t base, const Carrier& carrier,
                        std::string props) {
  if (carrier.rpr != nullptr) {
    return {base + carrier.rpr->raw_start, base + carrier.rpr->raw_end, std::move(props), 0};
  }
  int64_t at = carrier.start;
  if (carrier.run != nullptr) {
    int64_t tag = ScanTagEnd(para.substr(carrier.run->raw_start,
                                         carrier.run->raw_end - carrier.run->raw_start));
    if (tag >= 0) at = carrier.run->raw_start + tag;
  }
  return {base + at, base + at, std::move(props), 0};
}

bool IsSelfClosing(std::string_view element) {
  while (!element.empty() && (element.back() == ' ' || element.back() == '\t' ||
                              element.back() == '\r' || element.back() == '\n')) {
    element.remove_suffix(1);
  }
  return element.size() >= 2 && element.back() == '>' && element[element.size() - 2] == '/';
}

bool NeedsXMLSpace(std::string_view text) {
  if (text.empty()) return false;
  if (base::IsSpaceRune(base::DecodeRune(text).rune)) return true;
  // The last code point: back up over continuation bytes.
  size_t i = text.size() - 1;
  while (i > 0 && text.size() - i < 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) --i;
  // For "a" followed by U+00A0 the last byte is A0, a continuation byte; one step back reaches C2,
  // and decoding from there gives the no-break space.
  return base::IsSpaceRune(base::DecodeRune(text.substr(i)).rune);
}

// Working byte by byte is enough, as every byte of a longer UTF-8 sequence is 0x80 or above. Text
// already escaped is escaped again, and since quotes stay, the result suits element content, not
// attribute values.
std::string EscapeXMLText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace quorel::docedit
