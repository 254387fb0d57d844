/*
 * Draws the expected digits into an 8-bit grey canvas and encodes it as PNG in memory, then judges
 * a recogniser's answer by its digits. Drawing takes two passes over the same characters: the
 * first adds up their advances to size the canvas, the second renders them at a moving pen.
 * FreeType objects are created per call, so calls share no state.
 */
#include "internal/app/probe_image.h"

#include <algorithm>
#include <memory>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <stb/stb_image_write.h>

namespace quorel::app {
namespace {

struct LibraryDone {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceDone {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// Rounds FreeType's 26.6 fixed-point value, 64 units to a pixel, up to whole pixels: 64 gives 1,
// 65 gives (65 + 63) >> 6 = 2.
int CeilPx(FT_Pos v) { return static_cast<int>((v + 63) >> 6); }

// The encoder may deliver its output in several pieces, so each is appended to the string behind
// `context`.
void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

base::Error FontError(std::string_view what) {
  return base::Error::WithCause(fmt::format("vision probe: разбор встроенного шрифта: {}", what),
                                base::Error(std::string(what)));
}

}  // namespace

base::Result<std::string> ProbeImage(std::string_view font_path) {
  FT_Library raw_lib = nullptr;
  if (FT_Init_FreeType(&raw_lib) != 0) return std::unexpected(FontError("freetype init failed"));
  std::unique_ptr<FT_LibraryRec_, LibraryDone> lib(raw_lib);
  FT_Face raw_face = nullptr;
  const std::string path(font_path);
  if (FT_New_Face(lib.get(), path.c_str(), 0, &raw_face) != 0) {
    return std::unexpected(FontError(fmt::format("cannot load {}", path)));
  }
  // Declared after the library, so the face is released first; FT_Done_FreeType would otherwise
  // destroy it beforehand.
  std::unique_ptr<FT_FaceRec_, FaceDone> face(raw_face);
  if (FT_Set_Pixel_Sizes(face.get(), 0, 120) != 0) {
    return std::unexpected(FontError("cannot set 120 px"));
  }

  FT_Pos advance = 0;
  for (char c : kProbeExpected) {
    if (FT_Load_Char(face.get(), static_cast<FT_ULong>(c), FT_LOAD_DEFAULT) != 0) {
      return std::unexpected(FontError("missing digit"));
    }
    advance += face->glyph->advance.x;
  }
  const int ascent = CeilPx(face->size->metrics.ascender);
  // FreeType gives the descender as a negative distance below the baseline, hence the sign change.
  const int descent = CeilPx(-face->size->metrics.descender);
  const int width = CeilPx(advance) + 120;
  const int height = ascent + descent + 120;
  std::vector<unsigned char> canvas(static_cast<size_t>(width) * height, 255);

  // The pen stays in 1/64 pixel, so fractions of an advance add up instead of being lost at each
  // digit.
  FT_Pos pen_x = 60 * 64;
  const int baseline = 60 + ascent;
  for (char c : kProbeExpected) {
    if (FT_Load_Char(face.get(), static_cast<FT_ULong>(c), FT_LOAD_RENDER) != 0) {
      return std::unexpected(FontError("cannot render digit"));
    }
    const FT_GlyphSlot g = face->glyph;
    const int left = static_cast<int>(pen_x >> 6) + g->bitmap_left;
    const int top = baseline - g->bitmap_top;
    for (unsigned row = 0; row < g->bitmap.rows; ++row) {
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        const int x = left + static_cast<int>(col);
        const int y = top + static_cast<int>(row);
        // Advances do not bound a glyph's bitmap, so pixels beyond the canvas are dropped.
        if (x < 0 || y < 0 || x >= width || y >= height) continue;
        const unsigned char cover = g->bitmap.buffer[row * g->bitmap.pitch + col];
        unsigned char& px = canvas[static_cast<size_t>(y) * width + x];
        // Coverage 255 becomes black 0; the minimum keeps the darker pixel where glyph boxes
        // overlap.
        px = std::min<unsigned char>(px, static_cast<unsigned char>(255 - cover));
      }
    }
    pen_x += g->advance.x;
  }
  std::string png;
  if (stbi_write_png_to_func(Append, &png, width, height, 1, canvas.data(), width) == 0) {
    return base::Fail("vision probe: encode png failed");
  }
  return png;
}

bool ProbeMatched(std::string_view answer, std::string_view expected) {
  std::string digits;
  for (char c : answer) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  // Text between digits is ignored, but an extra digit inside the run breaks the match: "73091"
  // does not hold "7391".
  return digits.find(expected) != std::string::npos;
}

}  // namespace quorel::app
