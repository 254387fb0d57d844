// One w:p to one model paragraph: properties, heading, list kind and its
// runs, links, fields, pictures and verbatim pieces.
#include <algorithm>

#include "internal/base/text.h"
#include "internal/document/docx/image_info.h"
#include "internal/document/docx/read/docx_parser.h"
#include "internal/document/docx/read/images.h"
#include "internal/document/docx/read/run_props.h"
#include "internal/document/docx/read/visible_text.h"
#include "internal/document/docx/read/xml_attrs.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {

const std::string* DocxParser::MediaBytes(std::string_view target) const {
  return parts ? MediaPartBytes(*parts, target) : nullptr;
}

// Properties come first because the heading style decides whether runs with no bold setting of
// their own are bold. A direct outline level makes a heading without that bold, as heading_bold is
// taken only on the style path.
Paragraph DocxParser::ParseParagraphNode(const XNode& p) const {
  Paragraph para;
  int64_t olvl = -1;
  if (const XNode* ppr = p.Child("pPr")) {
    std::string style = ParsePPr(*ppr, para, olvl);
    if (!style.empty()) para.p_style = std::move(style);
  }
  bool heading_bold = false;
  // A direct level from 0 to 8 wins over the style: 6 gives outline_lvl 6 and heading 4, the cap.
  // Level 9, like the initial -1, leaves the choice to the style.
  if (olvl >= 0 && olvl <= 8) {
    para.outline_lvl = olvl;
    para.heading = std::min<int64_t>(olvl + 1, 4);
  } else if (!para.p_style.empty() && styles) {
    HeadingInfo h = HeadingStyle(*styles, para.p_style);
    if (h.level > 0) {
      para.heading = h.level;
      para.outline_lvl = h.level - 1;
      heading_bold = h.bold;
    }
  }
  ParagraphBuilder b(raw);
  if (state) b.UseRoom(std::move(state->segment_room));
  ScanRuns(p, std::string(), heading_bold, b);
  b.Flush();
  // TakeSegmentsExact has to come before TakeRoom, which moves the list out of the builder; the
  // room then serves the next paragraph.
  para.segs = b.TakeSegmentsExact();
  if (state) state->segment_room = b.TakeRoom();
  para.unread_text = b.TakeUnread();
  return para;
}

// Returns the style id, empty when there is none, and leaves olvl as passed when no readable
// outline level is present.
std::string DocxParser::ParsePPr(const XNode& ppr, Paragraph& p, int64_t& olvl) const {
  std::string style;
  for (const XNode& c : ppr.Children()) {
    std::string_view n = c.name;
    if (n == "jc") {
      std::string_view v = c.Attr("val");
      if (v == "both") {
        p.justify = true;
      } else if (v == "right") {
        p.right = true;
      } else if (v == "center") {
        p.center = true;
      }
    } else if (n == "ind") {
      if (auto v = IntAttr(c, "left")) p.indent_left = *v;
      if (auto v = IntAttr(c, "firstLine")) {
        p.first_line = *v;
        // An explicit 0 differs from a missing indent, so the flag records that the value was
        // given.
        p.first_line_set = true;
      }
    } else if (n == "numPr") {
      ParseNumPr(c, p);
    } else if (n == "pStyle") {
      style = c.Attr("val");
    } else if (n == "sectPr") {
      p.sect_pr = ParseSectPr(&c);
    } else if (n == "spacing") {
      if (auto v = IntAttr(c, "before")) p.spacing_before = *v;
      if (auto v = IntAttr(c, "after")) p.spacing_after = *v;
    } else if (n == "keepNext") {
      p.keep_with_next = true;
    } else if (n == "outlineLvl") {
      if (auto v = IntAttr(c, "val")) olvl = *v;
    }
  }
  return style;
}

// Sets num_id and ilvl together or not at all. num_id receives a list kind, 1 for bullets and 2
// for other formats, rather than the document's numbering id.
void DocxParser::ParseNumPr(const XNode& numpr, Paragraph& p) const {
  int64_t level = 0;
  if (const XNode* ilvl = numpr.Child("ilvl")) {
    if (auto v = IntAttr(*ilvl, "val")) level = std::clamp<int64_t>(*v, 0, kMaxListLevel);
  }
  const XNode* num = numpr.Child("numId");
  if (!num) return;
  auto id = IntAttr(*num, "val");
  if (!id || *id <= 0) return;
  std::string fmt = numbering ? numbering->FmtFor(*id, level) : std::string();
  if (fmt.find("bullet") != std::string::npos) {
    p.num_id = 1;
  } else if (!fmt.empty() && fmt != "none" && fmt != "noNumbering") {
    p.num_id = 2;
  } else {
    return;
  }
  p.ilvl = level;
}

// Adds the children in document order and calls itself for links, and for simple fields whose
// instruction gives no field name, so that an inner run gets the enclosing href and heading bold.
void DocxParser::ScanRuns(const XNode& container, const std::string& href, bool style_bold,
                          ParagraphBuilder& b) const {
  for (const XNode& c : container.Children()) {
    std::string_view n = c.name;
    if (n == "r") {
      ProcessRun(c, href, style_bold, b);
    } else if (n == "t") {
      // Text outside a run has no properties to take formatting from. It is trimmed, so white
      // space alone between elements adds nothing.
      std::string_view t = base::TrimSpace(c.text);
      if (!t.empty()) b.AddText(t, RunFmt{});
    } else if (n == "ins") {
      // The insertion is kept whole as XML, and its text follows as shadow text, marked as already
      // inside that piece.
      b.AddRawNode(c);
      if (std::string text = VisibleText(&c, false); !text.empty()) b.AddShadowText(std::move(text));
    } else if (n == "del") {
      b.AddRawNode(c);
      b.ListUnread(VisibleText(&c, true));
    } else if (n == "pPr" || n == "rPr") {
      // properties, read elsewhere
    } else if (n == "drawing" || n == "pict") {
      AddImageFromNode(nullptr, c, b);
    } else if (n == "fldChar") {
      b.FieldChar(c.Attr("fldCharType"));
    } else if (n == "instrText") {
      b.AddInstrText(c.text);
    } else if (n == "fldSimple") {
      b.Flush();
      if (std::string name = FieldNameFromInstr(c.Attr("instr")); !name.empty()) {
        b.AddField(std::move(name), VisibleText(&c, false));
      } else {
        ScanRuns(c, href, style_bold, b);
      }
    } else if (n == "hyperlink") {
      std::string link = href;
      if (rels) {
        if (auto it = rels->find(c.Attr("id")); it != rels->end()) {
          std::string_view target = base::TrimSpace(it->second.target);
          // An unknown id or a blank target leaves the enclosing link in force, which is empty at
          // paragraph level.
          if (!target.empty() && c.HasAttr("id")) link = std::string(target);
        }
      }
      ScanRuns(c, link, style_bold, b);
    } else if (n == "bookmarkStart" || n == "bookmarkEnd" || n == "permStart" ||
               n == "permEnd" || n == "proofErr" || n == "delInstrText") {
      b.AddRawNode(c);
    } else {
      b.AddRawNode(c);
      b.ListUnread(VisibleText(&c, true));
    }
  }
}

void DocxParser::ProcessRun(const XNode& r, const std::string& href, bool style_bold,
                            ParagraphBuilder& b) const {
  RunPropsData props = ParseRunProps(r.Child("rPr"));
  RunFmt fmt = props.fmt;
  // A run that sets bold to 0 counts as set and stays plain in a bold heading; only a run with no
  // usable setting takes the style's bold.
  if (!props.bold_set) {
    fmt.bold = style_bold;
    fmt.style_bold = style_bold;
  }
  fmt.href = href;
  for (const XNode& c : r.Children()) {
    std::string_view n = c.name;
    if (n == "rPr") {
      continue;
    } else if (n == "t") {
      b.AddText(c.text, fmt);
    } else if (n == "br" || n == "cr") {
      b.AddText("\n", fmt);
    } else if (n == "tab") {
      b.AddText("\t", fmt);
    } else if (n == "noBreakHyphen") {
      b.AddText("-", fmt);
    } else if (n == "softHyphen") {
      continue;
    } else if (n == "drawing" || n == "pict") {
      AddImageFromNode(&r, c, b);
    } else if (n == "object") {
      ScanRuns(c, href, style_bold, b);
    } else if (n == "fldChar") {
      b.FieldChar(c.Attr("fldCharType"));
    } else if (n == "instrText") {
      b.AddInstrText(c.text);
    } else if (n == "delText") {
      b.ListUnread(std::string(c.text));
    } else if (n == "delInstrText" || n == "annotationRef" || n == "commentReference" ||
               n == "endnoteReference" || n == "footnoteReference") {
      // These are kept with the run's properties but, unlike the elements below, their text is not
      // listed as unread.
      b.AddRawRunChild(&r, c);
    } else {
      b.AddRawVisual(&r, c);
    }
  }
}

void DocxParser::AddImageFromNode(const XNode* r, const XNode& n, ParagraphBuilder& b) const {
  std::string id = ImageRefId(n);
  const std::string* bytes = nullptr;
  std::string target;
  if (!id.empty() && rels) {
    if (auto it = rels->find(id); it != rels->end() && !it->second.target.empty()) {
      target = it->second.target;
      bytes = MediaBytes(target);
    }
  }
  // An unresolved id, a target that is no part of the package or an empty part has no bytes to
  // show, so the element stays verbatim and its text is listed as unread.
  if (!bytes || bytes->empty()) {
    b.AddRawVisual(r, n);
    return;
  }
  std::string ext = MediaExtFromTarget(target);
  if (ext.empty()) ext = SniffImageExt(*bytes);
  // One picture per part and extension, however often the document shows it.
  std::string key = std::to_string(reinterpret_cast<uintptr_t>(bytes)) + '\0' + ext;
  std::shared_ptr<SegImage>* cached = nullptr;
  if (state) {
    // Looking up a new key creates an empty slot, which is filled below before any return; a
    // filled one means the picture was met before.
    cached = &state->images[key];
    if (*cached) {
      // Its bytes, if still to be filled in, come from a part that has some.
      if (state->pictures_to_fill) {
        b.AddPicture(*cached);
      } else {
        b.AddImage(*cached);
      }
      return;
    }
  }
  auto img = std::make_shared<SegImage>();
  img->ext = std::move(ext);
  if (cached) *cached = img;
  // Here only the source pointer and the picture are noted, so the part must stay in place until
  // the bytes are filled in; otherwise they are copied at once.
  if (state && state->pictures_to_fill) {
    state->pictures.emplace_back(bytes, img);
    b.AddPicture(std::move(img));
    return;
  }
  img->data = *bytes;
  b.AddImage(std::move(img));
}

}  // namespace quorel::document
