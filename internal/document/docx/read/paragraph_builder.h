#pragma once
// Collects the segments of one paragraph: consecutive text of equal
// formatting becomes one segment; pictures, page-number fields and verbatim
// pieces stand on their own. Used by the DOCX reader and by anything else
// that builds paragraphs from formatted text. Not thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "internal/document/model/document.h"

namespace quorel::document {

class RawStore;
class XNode;

// The formatting of the text collected for the next segment.
struct RunFmt {
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::string color;
  std::string font;
  std::string href;
  int64_t size_half = 0;
  std::string vert_align;
  bool style_bold = false;  // becomes the segment's bold_from_style

  bool operator==(const RunFmt&) const = default;
};

class ParagraphBuilder {
 public:
  // `raw` may be null: then verbatim pieces are not kept.
  explicit ParagraphBuilder(RawStore* raw = nullptr) : raw_(raw) {}

  void AddText(std::string_view s, const RunFmt& fmt);
  void Flush();
  void AddImage(std::shared_ptr<SegImage> img);
  // A picture whose bytes the caller fills in before the paragraph is used.
  void AddPicture(std::shared_ptr<SegImage> img);
  // A complex field character ("begin", "separate", "end").
  void FieldChar(std::string_view type);
  void AddInstrText(std::string_view s);
  void AddRaw(std::string_view bytes);
  // A placeholder segment naming a verbatim piece kept elsewhere.
  void AddRawID(std::string_view id);
  void AddRawNode(const XNode& element);
  // The child wrapped as a run of its own: "<w:r>", the run's first rPr,
  // the child, "</w:r>".
  void AddRawRunChild(const XNode* run, const XNode& child);
  // AddRawRunChild, then the child's readable text listed as unread.
  void AddRawVisual(const XNode* run, const XNode& child);
  void ListUnread(std::string text);
  // A segment with only a field name and its shown text.
  void AddField(std::string name, std::string text);
  // A segment with `text` shown but already inside a verbatim piece.
  void AddShadowText(std::string text);

  std::vector<Segment> TakeSegments() { return std::move(segs_); }
  // Room for segments left by an earlier builder, taken before the first
  // segment is added, so that a run of paragraphs grows one list once.
  void UseRoom(std::vector<Segment> room) {
    room.clear();
    segs_ = std::move(room);
  }
  // The segments in a list of their exact size; the room stays for TakeRoom.
  std::vector<Segment> TakeSegmentsExact();
  std::vector<Segment> TakeRoom() { return std::move(segs_); }
  std::vector<std::string> TakeUnread() { return std::move(unread_); }

 private:
  std::vector<Segment> segs_;
  std::string sb_;
  RunFmt cur_;
  bool has_ = false;
  RawStore* raw_;
  std::string field_name_;
  std::string field_buf_;
  bool in_field_ = false;
  bool in_field_res_ = false;
  std::string res_buf_;
  std::vector<std::string> unread_;
};

}  // namespace quorel::document
