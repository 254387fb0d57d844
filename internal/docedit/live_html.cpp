/*
 * Walks the model's paragraphs and tables in order and appends their HTML to a caller's string,
 * giving each written block the next id from the source index. The pairing is by position alone,
 * so model and index must list their blocks in the same order. RenderSpliceHTML handles a whole
 * body at once, while SpliceHtmlWriter keeps one renderer alive between calls, so ids and image
 * numbers run on from block to block.
 */
#include "internal/docedit/live_html.h"

#include <fmt/format.h>

#include "internal/document/html/render_html.h"

namespace quorel::docedit {

using document::Paragraph;
using document::Segment;

// Keeps references to the index and the output string, so both must outlive it; the list of ids is
// its own member.
class SpliceHTML {
 public:
  SpliceHTML(const SourceIndex& idx, std::string& b) : idx_(idx), addr_(idx.AddressableIDs()), b_(b) {}

  void Body(const std::vector<Paragraph>& paras) {
    for (const Paragraph& p : paras) Block(p);
  }

  void Block(const Paragraph& p) {
    // Leaves before an id is taken; otherwise each later block would get its neighbour's id.
    if (p.synthetic_sect) return;
    if (p.table) {
      Table(*p.table);
    } else {
      Para(p, true);
    }
  }

 private:
  // The next addressable id's block; nullptr when none is left or the id is
  // not in the index.
  const BlockSource* Take() {
    if (ai_ >= addr_.size()) return nullptr;
    return idx_.BlockByID(addr_[ai_++]);
  }

  void Id(std::string_view attr, int64_t id) { fmt::format_to(std::back_inserter(b_), " {}=\"{}\"", attr, id); }

  void Para(const Paragraph& p, bool body) {
    const BlockSource* block = Take();
    if (block == nullptr) return;
    // Letter, optional digit and terminator: a body heading of level 2 gives "h2". Other levels,
    // and headings inside table cells, stay "p".
    char tag[3] = {'p', 0, 0};
    if (body && p.heading >= 1 && p.heading <= 4) {
      tag[0] = 'h';
      tag[1] = static_cast<char>('0' + p.heading);
    }
    b_ += '<';
    b_ += tag;
    Id("data-dx-b", block->id);
    if (!block->pid.empty()) {
      b_ += " data-dx-pid=\"";
      document::AppendHtmlEscaped(b_, block->pid);
      b_ += '"';
    }
    b_ += '>';
    for (const Segment& s : p.segs) Seg(s);
    b_ += "</";
    b_ += tag;
    b_ += '>';
  }

  // The order of the tests matters: a raw id wins over an image, and an image over text. Field
  // results and shadow text write nothing.
  void Seg(const Segment& s) {
    if (!s.raw_id.empty()) {
      b_ += "<span data-dx-raw=\"";
      b_ += s.raw_id;
      b_ += "\" data-dx-label=\"";
      b_ += kRawLabel;
      b_ += "\" class=\"dx-raw\"></span>";
    } else if (s.image) {
      fmt::format_to(std::back_inserter(b_),
                     "<span data-dx-img=\"img{}\" data-dx-label=\"{}\" class=\"dx-raw dx-img\"></span>",
                     ++img_n_, kImageLabel);
    } else if (!s.text.empty() && s.field.empty() && !s.shadow_text) {
      Text(s);
    }
  }

  void Text(const Segment& s) {
    // Five slots are enough: four independent marks plus either sub or sup, which exclude each
    // other.
    const char* open[5];
    int n = 0;
    if (s.bold && !s.bold_from_style) open[n++] = "strong";
    if (s.italic) open[n++] = "em";
    if (s.underline) open[n++] = "u";
    if (s.strike) open[n++] = "s";
    if (s.vert_align == "subscript") {
      open[n++] = "sub";
    } else if (s.vert_align == "superscript") {
      open[n++] = "sup";
    }
    for (int i = 0; i < n; ++i) {
      b_ += '<';
      b_ += open[i];
      b_ += '>';
    }
    std::string_view text = s.text;
    size_t start = 0;
    // Each newline flushes the text before it: for "a\nb" the loop writes "a" and the break, then
    // the tail "b" follows after the loop.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\n') {
        document::AppendHtmlEscaped(b_, text.substr(start, i - start));
        b_ += "<br/>";
        start = i + 1;
      }
    }
    document::AppendHtmlEscaped(b_, text.substr(start));
    for (int i = n - 1; i >= 0; --i) {
      b_ += "</";
      b_ += open[i];
      b_ += '>';
    }
  }

  // Takes the table's own id before those of its cells, so table 2 has its first cell paragraph at
  // 3.
  void Table(const document::DocTable& t) {
    const BlockSource* block = Take();
    if (block == nullptr) return;
    const TableShape* shape = idx_.ShapeByID(block->id);
    if (shape == nullptr) return;
    // An opaque table uses up one id only. Its inner paragraphs are not rendered through Para, so
    // the addressable list must leave out their ids for the next block to match.
    if (shape->opaque) {
      std::string preview;
      document::RenderHTMLTable(preview, &t);
      fmt::format_to(std::back_inserter(b_), "<div data-dx-block=\"{}\"", block->id);
      b_ += " data-dx-label=\"";
      b_ += kMergedTableLabel;
      b_ += '"';
      if (!preview.empty()) {
        b_ += " data-dx-preview=\"";
        // The preview is itself HTML inside an attribute, so it is escaped once more; its quotes
        // then can't end the attribute or match the needles of CountDocxPlaceholders.
        document::AppendHtmlEscaped(b_, preview);
        b_ += '"';
      }
      b_ += " class=\"dx-block\"></div>";
      return;
    }
    fmt::format_to(std::back_inserter(b_), "<table data-dx-b=\"{}\" class=\"dx-tbl\"><tbody>", block->id);
    for (size_t r = 0; r < t.rows.size(); ++r) {
      b_ += "<tr>";
      const char* cell_tag = static_cast<int64_t>(r) < t.header_rows ? "th" : "td";
      for (size_t c = 0; c < t.rows[r].size(); ++c) {
        const document::DocCell& cell = t.rows[r][c];
        // This is the cell's position in its row, not its grid column: after a cell spanning two
        // columns the next is still 1.
        fmt::format_to(std::back_inserter(b_), "<{} data-dx-tc=\"{}\"", cell_tag, c);
        if (cell.grid_span > 1) Id("colspan", cell.grid_span);
        b_ += '>';
        for (const Paragraph& p : cell.paras) {
          if (p.table) {
            Table(*p.table);
          } else {
            Para(p, false);
          }
        }
        b_ += "</";
        b_ += cell_tag;
        b_ += '>';
      }
      b_ += "</tr>";
    }
    b_ += "</tbody></table>";
  }

  const SourceIndex& idx_;
  std::vector<int64_t> addr_;
  size_t ai_ = 0;
  std::string& b_;
  int64_t img_n_ = 0;
};

SpliceHtmlWriter::SpliceHtmlWriter(const SourceIndex& index, std::string& out)
    : impl_(std::make_unique<SpliceHTML>(index, out)) {}
// Defined here because unique_ptr needs the complete SpliceHTML to delete it, and the header only
// declares that class.
SpliceHtmlWriter::~SpliceHtmlWriter() = default;
void SpliceHtmlWriter::Block(const Paragraph& p) { impl_->Block(p); }

namespace {

size_t CountOf(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

std::string RenderSpliceHTML(const std::vector<Paragraph>& paras, const SourceIndex& index) {
  std::string b;
  b.reserve(index.blocks.size() * 64);
  SpliceHTML(index, b).Body(paras);
  return b;
}

int64_t CountDocxPlaceholders(std::string_view html) {
  return static_cast<int64_t>(CountOf(html, "data-dx-raw=\"") + CountOf(html, "data-dx-img=\""));
}

}  // namespace quorel::docedit
