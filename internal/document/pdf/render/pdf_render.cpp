// The PDF renderer in its module (see pdf_module.h): flowing A4 pages drawn
// with cairo, text laid out by pango.

#include <algorithm>
#include <memory>
#include <mutex>

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include "internal/document/docx/image_info.h"
#include "internal/document/pdf/pdf_module.h"

namespace quorel::document {
namespace {

// Page geometry in millimetres.
constexpr double kPtPerMm = 72.0 / 25.4;
// All layout is worked out in millimetres from the top left corner of the page; Pt() turns a value
// into points only when it goes to cairo or Pango.
constexpr double kPageW = 210;
constexpr double kPageH = 297;
constexpr double kMargin = 20;
constexpr double kBottom = kPageH - kMargin;  // text reaching below continues on a new page
// With kBottom at 277, a paragraph that passes this check has at least 30 mm left, room for five
// body lines of 6 mm.
constexpr double kNewPageAfter = 247;         // a paragraph starting lower begins a new page
constexpr double kTextW = kPageW - 2 * kMargin;
constexpr double kCellPad = 1.5;
constexpr double kTableLineH = 5;
constexpr double kTableSize = 10;
// Larger pictures are not decoded (a hostile header could ask for gigabytes).
constexpr int64_t kMaxPicturePixels = 25'000'000;

struct Rgb {
  double r, g, b;
};
constexpr Rgb kGrey{153 / 255.0, 153 / 255.0, 153 / 255.0};

// The size is in points, while line_h and gap are in millimetres, so the two kinds must not be
// mixed in sums.
struct Style {
  bool bold;
  double size;
  Rgb color;
  double line_h;
  double gap;
};

// Only heading levels 1 and 2 have a look of their own. Level 3 and deeper fall through to the
// body style, where bold comes from the segments alone.
Style StyleOf(const Paragraph& p) {
  if (p.heading == 1) return {true, 15, {40 / 255.0, 40 / 255.0, 40 / 255.0}, 7, 3};
  if (p.heading == 2) return {true, 13, {50 / 255.0, 50 / 255.0, 50 / 255.0}, 6, 2};
  return {false, 11, {0, 0, 0}, 6, 2};
}

// Two overloads let one deleter serve both cairo handle types. Each drops one reference, so a
// surface that cairo still holds lives on until cairo lets go of it.
struct CairoDestroy {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct GObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct AttrListUnref {
  void operator()(PangoAttrList* l) const { pango_attr_list_unref(l); }
};
struct FontDescFree {
  void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};

// cairo hands over the PDF in pieces, up to the end of cairo_surface_finish, so the string behind
// closure must outlive the surface.
cairo_status_t AppendToString(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// One run of text with its weight, for a layout.
struct Run {
  std::string text;
  bool bold = false;
};

// Keeps one cursor, y_, that each drawing method starts from and moves down, so paragraphs must be
// drawn in reading order. The cairo and Pango contexts are borrowed and must outlive the builder.
class PdfBuilder {
 public:
  PdfBuilder(cairo_t* cr, PangoContext* ctx) : cr_(cr), ctx_(ctx) {}

  // Draws one paragraph as a rule, a table, or text followed by its pictures. A picture placed
  // between two words therefore appears below the whole text of its paragraph.
  void Draw(const document::Paragraph& p) {
    if (p.rule) {
      double y = y_ + 3;
      cairo_set_source_rgb(cr_, kGrey.r, kGrey.g, kGrey.b);
      cairo_set_line_width(cr_, 0.3 * kPtPerMm);
      cairo_move_to(cr_, Pt(kMargin), Pt(y));
      cairo_line_to(cr_, Pt(kPageW - kMargin), Pt(y));
      cairo_stroke(cr_);
      y_ = y + 6;
      return;
    }
    if (y_ > kNewPageAfter) NewPage();
    Style st = StyleOf(p);
    if (p.table) {
      Table(*p.table);
      y_ += st.gap;
      return;
    }
    std::vector<Run> runs;
    // The bullet is a run of its own, so a list item without text still prints its mark.
    if (p.bullet) runs.push_back({"\u2022  ", false});
    for (const Segment& s : p.segs) {
      // Pictures are left out here because the second loop draws them. A paragraph that holds just
      // a picture has no runs, and Text then leaves one empty line above it.
      if (s.shadow_text || !s.raw_id.empty() || s.image || s.text.empty()) continue;
      runs.push_back({s.text, st.bold || s.bold});
    }
    Text(runs, st, kMargin, kTextW, st.line_h);
    for (const Segment& s : p.segs) {
      if (s.image) Picture(*s.image);
    }
    y_ += st.gap;
  }

  // The graphics state survives cairo_show_page, so Text can set its colour once and go on drawing
  // over several pages.
  void NewPage() {
    cairo_show_page(cr_);
    y_ = kMargin;
  }

 private:
  static double Pt(double mm) { return mm * kPtPerMm; }

  // Joins the runs into one string, so lines wrap across run borders, and marks bold parts by byte
  // range. A plain "ab" followed by a bold "cd" gives one bold range from 2 to 4; Pango counts
  // bytes, as std::string does.
  std::unique_ptr<PangoLayout, GObjectUnref> Layout(const std::vector<Run>& runs, double size,
                                                    double width_mm) {
    std::unique_ptr<PangoLayout, GObjectUnref> layout(pango_layout_new(ctx_));
    std::string text;
    std::unique_ptr<PangoAttrList, AttrListUnref> attrs(pango_attr_list_new());
    for (const Run& r : runs) {
      size_t start = text.size();
      text += r.text;
      if (r.bold) {
        PangoAttribute* a = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
        a->start_index = static_cast<guint>(start);
        a->end_index = static_cast<guint>(text.size());
        // The list takes ownership of the attribute, so it must not be freed here.
        pango_attr_list_insert(attrs.get(), a);
      }
    }
    std::unique_ptr<PangoFontDescription, FontDescFree> font(
        pango_font_description_from_string("DejaVu Sans"));
    // An absolute size is in device units, and those are points on a PDF surface. Size 11 thus
    // means 11 pt whatever resolution the context has.
    pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), font.get());
    pango_layout_set_width(layout.get(), static_cast<int>(Pt(width_mm) * PANGO_SCALE));
    // Breaks between words where it can, and inside a word that is wider than the line, as happens
    // in narrow table cells.
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    pango_layout_set_attributes(layout.get(), attrs.get());
    // The layout has its own copy of the font description and its own reference to the attributes,
    // so both can be released on return.
    return layout;
  }

  // Draws one layout line with its top at `top` (mm), vertically centred in
  // the line height.
  void DrawLine(PangoLayoutLine* line, double x, double top, double line_h) {
    // Pango measures from the baseline, with y negative above it, hence the sign change for the
    // ascent. A 6 mm line is about 17 pt; with a height of 12.8 and an ascent of 10.2, the
    // baseline lies 2.1 + 10.2 = 12.3 pt below the top.
    PangoRectangle logical;
    pango_layout_line_get_extents(line, nullptr, &logical);
    double height = static_cast<double>(logical.height) / PANGO_SCALE;
    double ascent = static_cast<double>(-logical.y) / PANGO_SCALE;
    double baseline = Pt(top) + (Pt(line_h) - height) / 2 + ascent;
    cairo_move_to(cr_, Pt(x), baseline);
    pango_cairo_show_layout_line(cr_, line);
  }

  // Flowing text: wraps at the width, breaks pages, and leaves y one line
  // height below the top of its last line (one line for no text at all).
  void Text(const std::vector<Run>& runs, const Style& st, double x, double width, double line_h) {
    auto layout = Layout(runs, st.size, width);
    cairo_set_source_rgb(cr_, st.color.r, st.color.g, st.color.b);
    // Pango reports one line even for an empty text, so the case without runs is told apart here.
    int count = runs.empty() ? 0 : pango_layout_get_line_count(layout.get());
    if (count == 0) {
      y_ += line_h;
      return;
    }
    for (int i = 0; i < count; ++i) {
      // The check is made for each line, so a paragraph can split between pages. A 6 mm line
      // starting at 271 ends exactly at 277 and stays; one starting at 271.5 moves to the next
      // page.
      if (y_ + line_h > kBottom) NewPage();
      DrawLine(pango_layout_get_line_readonly(layout.get(), i), x, y_, line_h);
      y_ += line_h;
    }
  }

  // Returns null for a picture that cannot be drawn: unknown size, too many pixels, a format other
  // than PNG or JPEG, or a failed decode. Picture then prints a placeholder.
  std::unique_ptr<cairo_surface_t, CairoDestroy> PictureSurface(const SegImage& img) {
    std::string ext = NormalizeExt(img.ext);
    std::string sniffed = SniffImageExt(img.data);
    // The type found in the bytes wins over the declared extension, which serves only when the
    // bytes are not recognised.
    if (!sniffed.empty()) ext = sniffed;
    auto px = ImagePixelSize(img.data, ext);
    // The size is checked before decoding, so an oversized picture costs no pixel memory. A
    // picture of 5000 by 5000 is exactly at the limit and still passes.
    if (!px || px->width * px->height > kMaxPicturePixels) return nullptr;
    if (ext == "png") {
      struct Reader {
        std::string_view data;
        static cairo_status_t Read(void* closure, unsigned char* out, unsigned int length) {
          auto* r = static_cast<Reader*>(closure);
          // cairo expects exactly the length it asks for, so a short remainder counts as a read
          // error and truncated data ends in the placeholder.
          if (r->data.size() < length) return CAIRO_STATUS_READ_ERROR;
          std::copy_n(r->data.data(), length, out);
          r->data.remove_prefix(length);
          return CAIRO_STATUS_SUCCESS;
        }
      } reader{img.data};
      std::unique_ptr<cairo_surface_t, CairoDestroy> s(
          cairo_image_surface_create_from_png_stream(&Reader::Read, &reader));
      if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
      return s;
    }
    if (ext == "jpeg") {
      // The PDF embeds the JPEG as it is; the surface only gives its size.
      std::unique_ptr<cairo_surface_t, CairoDestroy> s(cairo_image_surface_create(
          CAIRO_FORMAT_RGB24, static_cast<int>(px->width), static_cast<int>(px->height)));
      if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
      // The surface can be used after this function returns, so it gets its own copy of the bytes
      // and releases it through g_free.
      auto* copy = static_cast<unsigned char*>(g_memdup2(img.data.data(), img.data.size()));
      cairo_surface_set_mime_data(s.get(), CAIRO_MIME_TYPE_JPEG, copy, img.data.size(), g_free,
                                  copy);
      return s;
    }
    return nullptr;
  }

  void Picture(const SegImage& img) {
    auto surface = PictureSurface(img);
    if (!surface) {
      Style st{false, 11, {0.4, 0.4, 0.4}, 6, 0};
      Text({{"[изображение]", false}}, st, kMargin, kTextW, 6);
      return;
    }
    double px_w = cairo_image_surface_get_width(surface.get());
    double px_h = cairo_image_surface_get_height(surface.get());
    // An inch is 914400 EMU, which makes 36000 per millimetre. Without a stated size the pixels
    // count as 96 per inch, so 192 px become 50.8 mm. Width and height fall back separately.
    double w = img.width_emu > 0 ? img.width_emu / 36000.0 : px_w * 25.4 / 96;
    double h = img.height_emu > 0 ? img.height_emu / 36000.0 : px_h * 25.4 / 96;
    // Shrinks to fit the text area of 170 by 257 mm and never enlarges. A picture of 340 by 200 mm
    // gets scale 0.5 and becomes 170 by 100. After this the height fits on an empty page, so one
    // NewPage is enough.
    double scale = std::min({1.0, kTextW / w, (kBottom - kMargin) / h});
    w *= scale;
    h *= scale;
    if (y_ + h > kBottom) NewPage();
    cairo_save(cr_);
    cairo_translate(cr_, Pt(kMargin), Pt(y_));
    // An image surface measures one unit per pixel, so this maps its pixel size onto the wanted
    // size in points. The save and restore around it keep the scaling away from later drawing.
    cairo_scale(cr_, Pt(w) / px_w, Pt(h) / px_h);
    cairo_set_source_surface(cr_, surface.get(), 0, 0);
    cairo_paint(cr_);
    cairo_restore(cr_);
    y_ += h + 2;
  }

  void Table(const DocTable& t) {
    int64_t cols = t.ColumnCount();
    if (cols == 0 || t.rows.empty()) return;
    std::vector<double> widths(static_cast<size_t>(cols), 0);
    double total = 0;
    for (size_t c = 0; c < widths.size(); ++c) {
      // A column that is missing from the grid or not positive counts as 0, and a single such
      // column makes all columns equally wide.
      widths[c] = c < t.grid.size() && t.grid[c] > 0 ? static_cast<double>(t.grid[c]) : 0;
      total += widths[c];
    }
    if (total <= 0 || std::ranges::any_of(widths, [](double w) { return w <= 0; })) {
      std::ranges::fill(widths, kTextW / static_cast<double>(cols));
    } else {
      // Grid widths are twentieths of a point, 1440 to the inch. Columns of 2880 and 8640 make
      // 203.2 mm together, so both shrink by 170 / 203.2 to 42.5 and 127.5 mm. A table narrower
      // than the text keeps its width.
      double fit = std::min(1.0, kTextW / (total / 1440 * 25.4));
      for (double& w : widths) w = w / 1440 * 25.4 * fit;
    }
    for (size_t r = 0; r < t.rows.size(); ++r) {
      Row(t, t.rows[r], static_cast<int64_t>(r) < t.header_rows, widths);
    }
  }

  // Lays out all cells first, then draws line k of each cell side by side. Going line by line lets
  // a tall row continue on the next page with its cells still level.
  void Row(const DocTable& t, const std::vector<DocCell>& row, bool header,
           const std::vector<double>& widths) {
    struct Cell {
      double x = 0;
      double w = 0;
      std::unique_ptr<PangoLayout, GObjectUnref> layout;
      int lines = 0;
    };
    std::vector<Cell> cells;
    double x = kMargin;
    size_t col = 0;
    // Starting at 1 gives a row without text the height of one line, 8 mm with its padding.
    int max_lines = 1;
    for (const DocCell& dc : row) {
      if (col >= widths.size()) break;
      Cell cell;
      cell.x = x;
      // A span takes the widths of the columns it covers and stops at the last one, so a span that
      // is too large cannot read past the widths.
      for (int64_t k = 0; k < dc.CellCols() && col < widths.size(); ++k) cell.w += widths[col++];
      x += cell.w;
      std::vector<Run> runs;
      // A cell that continues a vertical merge stays blank, since its text belongs to the cell
      // where the merge began. It still takes its width, which keeps the later cells in place.
      if (!dc.v_merge_cont || dc.v_merge_start) {
        for (const document::Paragraph& p : dc.paras) {
          // A line break goes in only once there is text, so empty paragraphs at the top of a cell
          // vanish while later ones leave an empty line.
          if (!runs.empty()) runs.push_back({"\n", false});
          for (const Segment& s : p.segs) {
            if (s.shadow_text || !s.raw_id.empty() || s.image || s.text.empty()) continue;
            runs.push_back({s.text, header || p.strong || s.bold});
          }
        }
      }
      // Keeps the width positive for columns narrower than the padding, because Pango takes -1 as
      // no wrapping at all.
      cell.layout = Layout(runs, kTableSize, std::max(1.0, cell.w - 2 * kCellPad));
      cell.lines = runs.empty() ? 0 : pango_layout_get_line_count(cell.layout.get());
      max_lines = std::max(max_lines, cell.lines);
      cells.push_back(std::move(cell));
    }
    double row_top = y_;
    // A row needs room for one padded line, 8 mm, so a row that would start below 269 moves to the
    // next page whole.
    if (row_top + 2 * kCellPad + kTableLineH > kBottom) {
      NewPage();
      row_top = y_;
    }
    // Outlines the part of the row that lies on the current page. It must run before NewPage,
    // which sends that page out.
    auto borders = [&](double top, double bottom) {
      if (t.sig_table || !t.bordered) return;
      cairo_set_source_rgb(cr_, kGrey.r, kGrey.g, kGrey.b);
      cairo_set_line_width(cr_, 0.2 * kPtPerMm);
      for (const Cell& c : cells) {
        cairo_rectangle(cr_, Pt(c.x), Pt(top), Pt(c.w), Pt(bottom - top));
      }
      cairo_stroke(cr_);
    };
    if (header && !t.sig_table) {
      // Header fill first, under the text; a header row that breaks over a
      // page is filled on the first page only.
      double fill_h = std::min(2 * kCellPad + max_lines * kTableLineH, kBottom - row_top);
      cairo_set_source_rgb(cr_, 0xF2 / 255.0, 0xF2 / 255.0, 0xF2 / 255.0);
      for (const Cell& c : cells) cairo_rectangle(cr_, Pt(c.x), Pt(row_top), Pt(c.w), Pt(fill_h));
      cairo_fill(cr_);
    }
    double seg_top = row_top;
    double line_y = row_top + kCellPad;
    for (int k = 0; k < max_lines; ++k) {
      if (line_y + kTableLineH > kBottom) {
        // Closes the boxes at the last line drawn on this page; the rest of the row gets its own
        // boxes from the top of the next one.
        borders(seg_top, line_y);
        NewPage();
        seg_top = y_;
        line_y = y_ + kCellPad;
      }
      // Set again for each line, because the header fill and the borders leave another colour
      // behind.
      cairo_set_source_rgb(cr_, 0, 0, 0);
      for (const Cell& c : cells) {
        // Shorter cells simply stop here, so text is aligned to the top of the row.
        if (k < c.lines) {
          DrawLine(pango_layout_get_line_readonly(c.layout.get(), k), c.x + kCellPad, line_y,
                   kTableLineH);
        }
      }
      line_y += kTableLineH;
    }
    y_ = line_y + kCellPad;
    borders(seg_top, y_);
  }

  cairo_t* cr_;
  PangoContext* ctx_;
  double y_ = kMargin;
};

// One render runs at a time, which keeps the shared font map from being used by two threads at
// once.
std::mutex& RenderMutex() {
  static std::mutex mu;
  return mu;
}

// Kept for the life of the process, so font faces are loaded once.
PangoFontMap* SharedFontMap() {
  static PangoFontMap* map = pango_cairo_font_map_new();
  return map;
}

// Writes the whole PDF into out and returns true, or sets error and returns false. After a failure
// out may hold part of a document, so callers must go by the result.
bool Render(const std::vector<Paragraph>& paras, std::string& out, std::string& error) {
  std::lock_guard lock(RenderMutex());
  out.clear();
  std::unique_ptr<cairo_surface_t, CairoDestroy> surface(cairo_pdf_surface_create_for_stream(
      &AppendToString, &out, kPageW * kPtPerMm, kPageH * kPtPerMm));
  cairo_pdf_surface_set_metadata(surface.get(), CAIRO_PDF_METADATA_CREATOR, "Quorel");
  std::unique_ptr<cairo_t, CairoDestroy> cr(cairo_create(surface.get()));
  std::unique_ptr<PangoContext, GObjectUnref> ctx(pango_font_map_create_context(SharedFontMap()));
  pango_cairo_update_context(cr.get(), ctx.get());
  {
    // Metrics as printed: no hinting, so line breaks do not depend on a screen.
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    pango_cairo_context_set_font_options(ctx.get(), options);
    cairo_font_options_destroy(options);
  }
  PdfBuilder builder(cr.get(), ctx.get());
  for (const document::Paragraph& p : paras) builder.Draw(p);
  // Sends out the last page, which NewPage has not done. An empty list of paragraphs gives one
  // blank page.
  cairo_show_page(cr.get());
  // Read before the context is destroyed, since drawing errors are kept there.
  cairo_status_t status = cairo_status(cr.get());
  cr.reset();
  // Finishing writes the end of the PDF into out, so the surface status is only complete after it.
  cairo_surface_finish(surface.get());
  if (status == CAIRO_STATUS_SUCCESS) status = cairo_surface_status(surface.get());
  if (status != CAIRO_STATUS_SUCCESS) {
    error = std::string("pdf output: ") + cairo_status_to_string(status);
    return false;
  }
  return true;
}

}  // namespace
}  // namespace quorel::document

// A caller built for another version gets null instead of a function whose parameter types may
// differ from its own. C linkage and default visibility keep the name plain and exported.
extern "C" __attribute__((visibility("default"))) quorel::document::PdfRenderFn quorel_pdf_module(
    int version) {
  return version == quorel::document::kPdfModuleVersion ? &quorel::document::Render : nullptr;
}
