/*
 * Rewrites one region of a paragraph as new runs, one for each client run the region lists.
 * SpliceRegion maps the start of a client run to a place in the source text, and CarrierAtRune
 * finds the source run there. That run lends its tags and its properties, patched for changed
 * marks, and RunContentBytes writes the text between them.
 */
#include "internal/docedit/region_rewrite.h"

#include "internal/base/text.h"
#include "internal/docedit/rpr_patch.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {

namespace {

void WritePiece(std::string& out, std::string_view prefix, std::string_view piece) {
  if (piece.empty()) return;
  const std::string t = Qual(prefix, "t");
  out += "<" + t;
  if (NeedsXMLSpace(piece)) out += " xml:space=\"preserve\"";
  out += ">";
  out += EscapeXMLText(piece);
  out += "</" + t + ">";
}

}  // namespace

std::string SpliceRegion(std::string_view para, const std::vector<Carrier>& carriers,
                         const SplitRegion& region, std::string_view ss,
                         const std::vector<ClientRun>& client, std::string_view cs,
                         std::string_view prefix) {
  const size_t rs = base::CountRunes(ss);
  const size_t cn = base::CountRunes(cs);
  const PrefixSuffix ps = CommonPrefixSuffix(ss, cs);
  std::string out;
  // The code point of cs at which the current client run begins; right only while cs is the texts
  // of these runs joined in order.
  size_t q = 0;
  for (size_t ci : region.cli) {
    const SpliceRun& run = client[ci].run;
    const Carrier* src = nullptr;
    // Source "abcd" and client "abXYcd" give p = 2 and s = 2. A run starting at 2 keeps position
    // 2, one at 3 is inside new text and takes p, and one at 4 is counted from the end: 4 + 4 - 6
    // = 2, the "c".
    if (rs > 0) {
      size_t pos = 0;
      if (q <= ps.p) {
        pos = q;
      } else if (q < cn - ps.s) {
        pos = ps.p;
      } else {
        pos = rs + q - cn;
      }
      src = CarrierAtRune(carriers, region.slots, pos);
    }
    RunTags tags = RunTagBytes(para, src != nullptr ? src->run : nullptr, prefix);
    std::string props;
    if (src != nullptr && src->rpr != nullptr) {
      props = PatchedRPr(para, src->rpr, prefix, WantMarks(run), DirectMarks(src->rpr));
    } else {
      props = PatchedRPr(para, nullptr, prefix, WantMarks(run), SpliceMarks{});
    }
    out += tags.open;
    out += props;
    out += RunContentBytes(prefix, run.text);
    out += tags.close;
    q += base::CountRunes(run.text);
  }
  return out;
}

// Adds up lengths until the sum passes pos, so a boundary belongs to the carrier after it: with
// lengths 3 and 2, pos 3 gives the second.
const Carrier* CarrierAtRune(const std::vector<Carrier>& carriers,
                             const std::vector<size_t>& slots, size_t pos) {
  const Carrier* last = nullptr;
  size_t sum = 0;
  for (size_t slot : slots) {
    const Carrier& c = carriers[slot];
    if (c.kind != CarKind::kText) continue;
    last = &c;
    sum += base::CountRunes(c.text);
    if (sum > pos) return &c;
  }
  return last;
}

RunTags RunTagBytes(std::string_view para, const document::XNode* run, std::string_view prefix) {
  RunTags out;
  bool open = false;
  bool close = false;
  if (run != nullptr && run->raw_start >= 0 && run->raw_end <= static_cast<int64_t>(para.size()) &&
      run->raw_start < run->raw_end) {
    std::string_view own = para.substr(run->raw_start, run->raw_end - run->raw_start);
    if (int64_t st = ScanTagEnd(own); st >= 0) {
      std::string_view tag = own.substr(0, st);
      // A run written as one empty tag holds no text; its name is reused
      // with a start tag of its own.
      if (IsSelfClosing(tag)) {
        tag.remove_suffix(2);
        out.open = std::string(tag) + ">";
      } else {
        out.open = std::string(tag);
      }
      open = true;
    }
    // In a run written as one empty tag the last "<" is at 0, so there is no end tag to copy and
    // one is built from the prefix.
    if (size_t lt = own.rfind('<'); lt != std::string_view::npos && lt > 0) {
      out.close = std::string(own.substr(lt));
      close = true;
    }
  }
  if (!open) out.open = "<" + Qual(prefix, "r") + ">";
  if (!close) out.close = "</" + Qual(prefix, "r") + ">";
  return out;
}

std::string RunContentBytes(std::string_view prefix, std::string_view text) {
  std::string out;
  std::string piece;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    // Advance by at least one byte, or a rune of size 0 would keep the loop from ending.
    const size_t n = d.size == 0 ? 1 : d.size;
    if (d.rune == U'\t' || d.rune == U'\n') {
      WritePiece(out, prefix, piece);
      piece.clear();
      out += "<" + Qual(prefix, d.rune == U'\t' ? "tab" : "br") + "/>";
    } else {
      piece.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  WritePiece(out, prefix, piece);
  return out;
}

}  // namespace quorel::docedit
