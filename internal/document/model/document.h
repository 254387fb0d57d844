#pragma once
// The one document model every reader and writer of documents meets in: a flat
// list of paragraphs made of segments, where a table or a section break is
// carried by a paragraph of its own. Plain values; `table`, `sect_pr` and
// `image` are shared references (one section's properties are shared by
// identity between the paragraphs a reader gives them to). Not thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace quorel::document {

struct DocTable;
struct SectProps;

// A picture: its file's bytes and display size in EMU (9525 per pixel).
struct SegImage {
  std::string data;
  std::string ext;        // an extension hint such as "png"; may be empty
  int64_t width_emu = 0;  // 0 or less: not given
  int64_t height_emu = 0;
};

// One piece of a paragraph: a text run (a link when `href` is set), a picture,
// a page-number field, a shadow text or a raw placeholder.
struct Segment {
  std::string text;
  bool bold = false;
  bool bold_from_style = false;  // bold comes from the paragraph's (heading) style
  bool italic = false;
  bool underline = false;
  bool strike = false;
  std::string vert_align;  // "superscript", "subscript" or empty
  std::string color;       // six hex digits or empty
  std::string font;        // family name or empty for the writer's default
  int64_t size_half = 0;   // half-points; 0 or less: the paragraph kind's default
  std::string href;
  std::shared_ptr<SegImage> image;
  std::string field;         // "PAGE" or "NUMPAGES"; `text` is the last shown result
  bool shadow_text = false;  // shown by viewers, already inside a raw piece
  std::string raw_id;        // id of a verbatim XML piece ("raw" + number)
};

// One block of the document.
struct Paragraph {
  std::vector<Segment> segs;
  int64_t heading = 0;  // 0 body, 1 to 4 a heading
  bool center = false;
  bool right = false;
  bool bullet = false;  // a chat-text bullet: "•  " before the first segment
  bool rule = false;    // a horizontal rule
  std::shared_ptr<DocTable> table;    // set: the paragraph stands for this table
  std::shared_ptr<SectProps> sect_pr; // the section that ends with this paragraph
  bool synthetic_sect = false;
  bool justify = false;
  int64_t indent_left = 0;  // twips
  bool page_break = false;
  bool strong = false;   // the whole paragraph is bold
  int64_t num_id = 0;    // 0 none, 1 bullets, 2 decimal list, 3 numbered heading
  int64_t ilvl = 0;      // 0 to 9
  int64_t outline_lvl = 0;
  int64_t first_line = 0;  // twips
  bool first_line_set = false;
  int64_t spacing_before = 0;  // 0 or less: the kind's default
  int64_t spacing_after = 0;
  std::string p_style;
  bool keep_with_next = false;
  int64_t src_id = 0;
  std::vector<std::string> unread_text;
};

struct DocCell {
  std::vector<Paragraph> paras;
  int64_t grid_span = 0;  // 1 or less: one column
  bool v_merge_start = false;
  bool v_merge_cont = false;  // covered by the merge above; content ignored
  std::string shading;        // fill colour or empty
  bool right = false;
  bool center = false;
  int64_t src_id = 0;

  // Columns the cell takes: `grid_span`, at least 1 (and at most kMaxGridSpan,
  // so a hostile span never drives an allocation).
  int64_t CellCols() const;
};

inline constexpr int64_t kMaxGridSpan = 1000;

struct DocTable {
  std::vector<std::vector<DocCell>> rows;
  std::vector<int64_t> grid;  // column widths in twips; may be short or empty
  int64_t header_rows = 0;
  bool bordered = false;
  bool sig_table = false;  // borderless (the chat text's signature grid)
  std::string layout;      // "fixed" or empty
  int64_t src_id = 0;

  // The grid's length when it has one, else the widest row in columns.
  int64_t ColumnCount() const;
};

// The paragraphs of a header or footer, shared read-only by every section
// that shows the same part (a reader parses such a part once). Converts to
// and from a plain list, so it is used like one.
class SharedParagraphs {
 public:
  SharedParagraphs() = default;
  SharedParagraphs(std::vector<Paragraph> paras)  // NOLINT(google-explicit-constructor)
      : paras_(std::make_shared<const std::vector<Paragraph>>(std::move(paras))) {}
  explicit SharedParagraphs(std::shared_ptr<const std::vector<Paragraph>> paras)
      : paras_(std::move(paras)) {}

  const std::vector<Paragraph>& get() const { return paras_ ? *paras_ : Empty(); }
  operator const std::vector<Paragraph>&() const { return get(); }  // NOLINT
  auto begin() const { return get().begin(); }
  auto end() const { return get().end(); }
  size_t size() const { return get().size(); }
  bool empty() const { return get().empty(); }
  const Paragraph& operator[](size_t i) const { return get()[i]; }
  // Whether two sections show the very same list.
  bool SameList(const SharedParagraphs& o) const { return paras_ == o.paras_; }

 private:
  static const std::vector<Paragraph>& Empty() {
    static const std::vector<Paragraph> empty;
    return empty;
  }
  std::shared_ptr<const std::vector<Paragraph>> paras_;
};

// The header and footer types, in the order they are always walked.
inline constexpr const char* kHdrFtrTypes[] = {"default", "first", "even"};

struct SectProps {
  int64_t pg_sz_w = 0;  // portrait order: pg_sz_w <= pg_sz_h; 0 when not given
  int64_t pg_sz_h = 0;
  std::string orient;  // "landscape" or empty
  int64_t pg_mar_top = -1;  // twips; -1 when not given
  int64_t pg_mar_right = -1;
  int64_t pg_mar_bottom = -1;
  int64_t pg_mar_left = -1;
  int64_t pg_mar_header = -1;
  int64_t pg_mar_footer = -1;
  int64_t pg_mar_gutter = -1;
  bool title_pg = false;
  std::map<std::string, SharedParagraphs> headers;  // by header type
  std::map<std::string, SharedParagraphs> footers;
};

// The raw table: raw id to the verbatim bytes of an XML piece.
using RawTable = std::map<std::string, std::string>;

// Deep equality of content: every field of every paragraph, segment, table
// and picture compared by value (references are followed, not compared).
bool SameContent(const Paragraph& a, const Paragraph& b);
bool SameContent(const std::vector<Paragraph>& a, const std::vector<Paragraph>& b);

// A section break: `sect_pr` set and nothing else (no segments, table, flag,
// spacing, indent or style).
bool IsSectionBreak(const Paragraph& p);

}  // namespace quorel::document
