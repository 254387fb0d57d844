/*
 * Builds a paragraph's segments from pieces fed in document order. AddText gathers text while its
 * formatting stays the same and Flush turns the buffer into a segment; the image, field and raw
 * adders flush first, so the pieces keep their order. FieldChar moves between collecting a field's
 * instruction and its result. Verbatim pieces go to the raw store and leave a segment with their
 * key. TakeSegmentsExact does not flush, so pending text has to be flushed before it.
 */
#include "internal/document/docx/read/paragraph_builder.h"

#include "internal/document/docx/read/raw_store.h"
#include "internal/document/docx/read/visible_text.h"
#include "internal/document/docx/read/xml_tree.h"

namespace quorel::document {

void ParagraphBuilder::AddText(std::string_view s, const RunFmt& fmt) {
  if (s.empty()) return;
  // Text between a field's separate and end marks is its result: it is collected without its
  // formatting.
  if (in_field_res_) {
    res_buf_.append(s);
    return;
  }
  // Bold "a", bold "b" and plain "c" give two segments, "ab" and "c", the second once it is
  // flushed.
  if (!has_) {
    cur_ = fmt;
  } else if (!(fmt == cur_)) {
    Flush();
    cur_ = fmt;
  }
  sb_.append(s);
  has_ = true;
}

void ParagraphBuilder::Flush() {
  if (!has_) return;
  has_ = false;
  if (!sb_.empty()) {
    // The segment's text is allocated once at its size; the buffer keeps its
    // room for the next one. The formatting is reset below, so its texts are
    // moved, not copied.
    Segment& seg = segs_.emplace_back();
    seg.text.assign(sb_);
    sb_.clear();
    seg.bold = cur_.bold;
    seg.bold_from_style = cur_.style_bold;
    seg.italic = cur_.italic;
    seg.underline = cur_.underline;
    seg.strike = cur_.strike;
    seg.vert_align = std::move(cur_.vert_align);
    seg.color = std::move(cur_.color);
    seg.font = std::move(cur_.font);
    seg.size_half = cur_.size_half;
    seg.href = std::move(cur_.href);
  }
  cur_ = RunFmt{};
}

// Moves the segments into a vector reserved for their count, so the result does not carry the
// spare room segs_ gained while growing.
std::vector<Segment> ParagraphBuilder::TakeSegmentsExact() {
  std::vector<Segment> out;
  out.reserve(segs_.size());
  for (Segment& seg : segs_) out.push_back(std::move(seg));
  segs_.clear();
  return out;
}

void ParagraphBuilder::AddImage(std::shared_ptr<SegImage> img) {
  Flush();
  // A picture without bytes adds no segment, though the text before it has already been flushed.
  if (!img || img->data.empty()) return;
  Segment seg;
  seg.image = std::move(img);
  segs_.push_back(std::move(seg));
}

// Unlike AddImage, keeps a segment even for a null or empty image.
void ParagraphBuilder::AddPicture(std::shared_ptr<SegImage> img) {
  Flush();
  Segment seg;
  seg.image = std::move(img);
  segs_.push_back(std::move(seg));
}

void ParagraphBuilder::AddRawID(std::string_view id) {
  Flush();
  Segment seg;
  seg.raw_id = std::string(id);
  segs_.push_back(std::move(seg));
}

void ParagraphBuilder::AddField(std::string name, std::string text) {
  Flush();
  Segment seg;
  seg.field = std::move(name);
  seg.text = std::move(text);
  segs_.push_back(std::move(seg));
}

void ParagraphBuilder::AddShadowText(std::string text) {
  Segment seg;
  seg.text = std::move(text);
  seg.shadow_text = true;
  segs_.push_back(std::move(seg));
}

// Handles the three marks of a field. Begin, instruction "PAGE", separate, text "1", end give one
// field segment named PAGE with the text "1"; other mark types are ignored.
void ParagraphBuilder::FieldChar(std::string_view type) {
  if (type == "begin") {
    Flush();
    field_buf_.clear();
    res_buf_.clear();
    field_name_.clear();
    in_field_ = true;
    in_field_res_ = false;
  } else if (type == "separate") {
    if (!in_field_) return;
    field_name_ = FieldNameFromInstr(field_buf_);
    field_buf_.clear();
    res_buf_.clear();
    in_field_ = false;
    // An instruction that yields no name leaves this false, so the result text is added as
    // ordinary text.
    in_field_res_ = !field_name_.empty();
  } else if (type == "end") {
    // The field ended without a separate mark, so it has no result and is added with empty text.
    if (in_field_) {
      field_name_ = FieldNameFromInstr(field_buf_);
      field_buf_.clear();
      res_buf_.clear();
      in_field_ = false;
      in_field_res_ = false;
      if (!field_name_.empty()) {
        AddField(std::move(field_name_), {});
        // A moved-from string has no defined content, so the name is cleared explicitly.
        field_name_.clear();
      }
    } else if (in_field_res_) {
      in_field_res_ = false;
      if (!field_name_.empty()) {
        AddField(std::move(field_name_), std::move(res_buf_));
        field_name_.clear();
      }
      res_buf_.clear();
    }
  }
}

void ParagraphBuilder::AddInstrText(std::string_view s) {
  if (in_field_) field_buf_.append(s);
}

void ParagraphBuilder::AddRaw(std::string_view bytes) {
  if (!raw_) return;
  std::string key = raw_->Add(bytes);
  // Checked before Flush, so a piece that got no key does not split the text around it.
  if (key.empty()) return;
  Flush();
  Segment seg;
  seg.raw_id = std::move(key);
  segs_.push_back(std::move(seg));
}

void ParagraphBuilder::AddRawNode(const XNode& element) { AddRaw(element.Raw()); }

void ParagraphBuilder::AddRawRunChild(const XNode* run, const XNode& child) {
  std::string_view bytes = child.Raw();
  if (bytes.empty()) return;
  std::string wrapped = "<w:r>";
  if (run) {
    // The run's own properties go first, so the child keeps its formatting when it stands in a run
    // of its own.
    if (const XNode* rpr = run->Child("rPr")) wrapped.append(rpr->Raw());
  }
  wrapped.append(bytes);
  wrapped.append("</w:r>");
  AddRaw(wrapped);
}

void ParagraphBuilder::AddRawVisual(const XNode* run, const XNode& child) {
  AddRawRunChild(run, child);
  // The raw segment holds only a key, so the words inside the child are listed as unread; this
  // happens even if no raw segment was added.
  ListUnread(VisibleText(&child, false));
}

void ParagraphBuilder::ListUnread(std::string text) {
  if (!text.empty()) unread_.push_back(std::move(text));
}

}  // namespace quorel::document
