/*
 * Flattens one paragraph's XML tree into a list of carriers in document order, each tied to the
 * raw range of its element. ScanCarriersBarriers runs a Scanner whose Nodes sends runs to Run and
 * containers to Descend, which also records the container's span. Field state is kept across runs,
 * because a field's begin, instruction and result can sit in different ones. TagInner and
 * ScanTagEnd find where an element's content lies, so that a text carrier knows its inner range as
 * well as its outer one.
 */
#include "internal/docedit/carriers.h"

#include "internal/base/text.h"
#include "internal/document/docx/read/visible_text.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::docedit {

using document::XNode;

namespace {

// Complex fields met so far in the paragraph.
struct FieldScan {
  bool in_field = false;      // between begin and separate: reading the instruction
  bool in_field_res = false;  // the result of a page-number field
  // The instruction may arrive in several pieces, so it is gathered here and judged only at
  // "separate".
  std::string buf;

  void Step(std::string_view type) {
    if (type == "begin") {
      buf.clear();
      in_field = true;
      in_field_res = false;
    } else if (type == "separate") {
      // A "separate" with no open instruction changes nothing, so a repeated one does not undo the
      // decision already made.
      if (!in_field) return;
      in_field_res = !document::FieldNameFromInstr(buf).empty();
      in_field = false;
      buf.clear();
    } else if (type == "end") {
      if (in_field) {
        buf.clear();
        in_field = false;
      }
      // Cleared on every "end", so text after the field is ordinary again.
      in_field_res = false;
    }
  }
  void Instr(std::string_view text) {
    if (in_field) buf += text;
  }
};

Carrier MarkCarrier(const XNode& n, bool img) {
  Carrier c;
  c.kind = CarKind::kMark;
  c.start = n.raw_start;
  c.end = n.raw_end;
  c.mark_img = img;
  return c;
}

Carrier BarrierCarrier(const XNode& n) {
  Carrier c;
  c.kind = CarKind::kBar;
  c.start = n.raw_start;
  c.end = n.raw_end;
  return c;
}

Carrier TextCarrier(const XNode& n, std::string text, const XNode* run) {
  Carrier c;
  c.kind = CarKind::kText;
  c.start = n.raw_start;
  c.end = n.raw_end;
  // What the element stands for, which need not be its raw content: a tab element carries "\t" but
  // has no inner text.
  c.text = std::move(text);
  c.space = std::string(n.Attr("space"));
  TagInnerRange inner = TagInner(n.Raw());
  if (!inner.self_close) {
    // TagInner counts from the element's start, so its offsets are shifted by raw_start. For
    // "<w:t>Hi</w:t>" at 100 the inner range 5 to 7 becomes 105 to 107.
    c.inner_start = n.raw_start + inner.inner_start;
    c.inner_end = n.raw_start + inner.inner_end;
    c.has_inner = true;
  }
  if (run != nullptr) {
    // Points into the parsed tree, so the tree must outlive the carriers.
    c.run = run;
    c.run_start = run->raw_start;
    c.run_end = run->raw_end;
    c.rpr = run->Child("rPr");
  } else {
    // Text outside a run uses its own element as the run's range.
    c.run_start = n.raw_start;
    c.run_end = n.raw_end;
  }
  return c;
}

// Keep these names in step with TextCarrierForChild: a name listed only here would be accepted by
// Run and then produce no carrier.
bool TextLike(std::string_view name) {
  return name == "t" || name == "br" || name == "cr" || name == "tab" || name == "noBreakHyphen";
}

void TextCarrierForChild(const XNode& child, const XNode& run, std::vector<Carrier>& out) {
  std::string_view n = child.name;
  if (n == "t") {
    out.push_back(TextCarrier(child, std::string(child.text), &run));
  } else if (n == "br" || n == "cr") {
    out.push_back(TextCarrier(child, "\n", &run));
  } else if (n == "tab") {
    out.push_back(TextCarrier(child, "\t", &run));
  } else if (n == "noBreakHyphen") {
    out.push_back(TextCarrier(child, "-", &run));
  }
}

class Scanner {
 public:
  explicit Scanner(const document::ImgResolver& resolver) : resolver_(resolver) {}

  void Nodes(const XNode& parent, std::vector<Carrier>& out) {
    for (const XNode& c : parent.Children()) {
      std::string_view n = c.name;
      if (n == "r") {
        Run(c, out);
      } else if (n == "t") {
        // Unlike text in a run, which is kept exactly, stray text directly under a container is
        // trimmed, and dropped when blank.
        std::string_view text = base::TrimSpace(c.text);
        if (!text.empty()) out.push_back(TextCarrier(c, std::string(text), nullptr));
      } else if (n == "pPr") {
        // paragraph properties: nothing the editor shows
      } else if (n == "rPr") {
        // Only run properties directly under the paragraph leave a mark; inside a container they
        // are passed over.
        if (depth_ == 0) out.push_back(MarkCarrier(c, false));
      } else if (n == "pict" || n == "drawing") {
        out.push_back(MarkCarrier(c, document::MarkImgFor(c, resolver_)));
      } else if (n == "object" || n == "hyperlink") {
        Descend(c, out);
      } else if (n == "fldSimple") {
        // A simple field with a recognised name becomes a single barrier; any other is opened and
        // its content scanned like ordinary text.
        if (!document::FieldNameFromInstr(c.Attr("instr")).empty()) {
          out.push_back(BarrierCarrier(c));
        } else {
          Descend(c, out);
        }
      } else {
        // bookmarks, permissions, proofing marks, tracked changes, content
        // controls, smart tags, alternate content, foreign elements
        out.push_back(MarkCarrier(c, false));
      }
    }
  }

  std::vector<BarrierSpan> TakeBars() { return std::move(bars_); }

 private:
  void Descend(const XNode& n, std::vector<Carrier>& out) {
    // Recorded before the children are visited, so an outer container's span comes ahead of those
    // nested in it.
    bars_.push_back({n.raw_start, n.raw_end});
    ++depth_;
    Nodes(n, out);
    --depth_;
  }

  void Run(const XNode& r, std::vector<Carrier>& out) {
    // Decides whether the run can be handled as a whole. Any child beyond text, properties and
    // soft hyphens forces the child-by-child path.
    bool special = false;
    for (const XNode& c : r.Children()) {
      if (!TextLike(c.name) && c.name != "rPr" && c.name != "softHyphen") {
        special = true;
        break;
      }
    }
    if (!special) {
      if (field_.in_field_res) {
        // One barrier covers the whole run, since nothing in it can end the field.
        out.push_back(BarrierCarrier(r));
        return;
      }
      for (const XNode& c : r.Children()) TextCarrierForChild(c, r, out);
      return;
    }
    // Order matters here, because a fldChar can change the field state midway. After a page-number
    // instruction, a run with "separate" followed by the text "3" gives two barriers and no text.
    for (const XNode& c : r.Children()) {
      std::string_view n = c.name;
      if (TextLike(n)) {
        if (field_.in_field_res) {
          out.push_back(BarrierCarrier(c));
        } else {
          TextCarrierForChild(c, r, out);
        }
      } else if (n == "rPr" || n == "softHyphen") {
        // nothing
      } else if (n == "pict" || n == "drawing") {
        out.push_back(MarkCarrier(c, document::MarkImgFor(c, resolver_)));
      } else if (n == "object") {
        Descend(c, out);
      } else if (n == "fldChar") {
        field_.Step(c.Attr("fldCharType"));
        out.push_back(BarrierCarrier(c));
      } else if (n == "instrText") {
        field_.Instr(c.text);
        out.push_back(BarrierCarrier(c));
      } else {
        out.push_back(MarkCarrier(c, false));
      }
    }
  }

  const document::ImgResolver& resolver_;
  // Starts fresh with each Scanner, so a field left open in one paragraph does not affect the next
  // scan.
  FieldScan field_;
  std::vector<BarrierSpan> bars_;
  int depth_ = 0;
};

}  // namespace

CarrierScan ScanCarriersBarriers(const XNode& p, const document::ImgResolver& resolver) {
  Scanner s(resolver);
  CarrierScan out;
  s.Nodes(p, out.carriers);
  out.bars = s.TakeBars();
  return out;
}

std::vector<Carrier> ScanCarriers(const XNode& p, const document::ImgResolver& resolver) {
  return ScanCarriersBarriers(p, resolver).carriers;
}

int64_t ScanTagEnd(std::string_view bytes) {
  char quote = 0;
  // Starts after "<" and skips quoted values, as a ">" is legal inside an attribute: in <w:t
  // a=">"> the end is 11, not 9.
  for (size_t i = 1; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return static_cast<int64_t>(i + 1);
    }
  }
  return -1;
}

TagInnerRange TagInner(std::string_view element) {
  TagInnerRange r;
  if (element.size() < 3 || element[0] != '<') return r;
  int64_t st = ScanTagEnd(element);
  if (st < 0) return r;
  size_t lt = element.rfind('<');
  // The last "<" opens the closing tag. In "<w:tab/>" it is at 0, so r keeps its initial values;
  // "<w:t></w:t>" gives the empty range 5 to 5.
  if (lt != std::string_view::npos && lt > 0) {
    r.inner_start = st;
    r.inner_end = static_cast<int64_t>(lt);
    r.self_close = false;
  }
  return r;
}

}  // namespace quorel::docedit
