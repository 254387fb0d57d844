// GIF: the first frame, which giflib gives one row at a time, drawn on the
// logical screen (transparent elsewhere) and reduced as the rows come; an
// interlaced frame gives its rows in four passes.

#include <algorithm>
#include <vector>

#include "internal/imgdecode/decoders.h"
#include "internal/imgdecode/readers.h"
#include "internal/imgdecode/reducer.h"

namespace quorel::imgdecode {

// The screen is cut at the frame's right and bottom edges (only
// transparency lies beyond them); when what is left is still more than four
// times the frame and over a megapixel (a few bytes may place a small frame
// far into a huge screen), the frame alone is the picture. A file whose
// data ends early is refused.
base::Result<RgbaImage> DecodeGif(std::string_view bytes, int max_side) {
  GifFile file(bytes);
  GifFileType* gif = file.gif();
  if (gif == nullptr) return file.error();
  QUOREL_ASSIGN_OR_RETURN(const int transparent, file.FirstFrame());
  const GifImageDesc desc = gif->Image;
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr) return base::Fail("gif: no colour table");

  int left = desc.Left;
  int top = desc.Top;
  ImageSize canvas{std::max(1, std::min(gif->SWidth, left + desc.Width)),
                   std::max(1, std::min(gif->SHeight, top + desc.Height))};
  const int64_t frame_pixels = int64_t{desc.Width} * desc.Height;
  if (int64_t{canvas.width} * canvas.height > std::max<int64_t>(4 * frame_pixels, 1 << 20)) {
    left = top = 0;
    canvas = {desc.Width, desc.Height};
  }
  const Reducer::Order order =
      desc.Interlace ? Reducer::Order::kAnyOrder : Reducer::Order::kTopDown;
  Reducer reducer(canvas, Reducer::OutputSize(canvas, ReducedSize(canvas, max_side), order), order);

  std::vector<GifByteType> index(static_cast<size_t>(desc.Width));
  // A row of the screen: the frame's pixels where it lies, transparent elsewhere.
  std::vector<unsigned char> rgba(static_cast<size_t>(canvas.width) * 4, 0);
  auto paint = [&] {
    for (int x = 0; x < desc.Width; ++x) {
      const int sx = left + x;
      if (sx < 0 || sx >= canvas.width) continue;
      const int i = index[static_cast<size_t>(x)];
      unsigned char* p = rgba.data() + static_cast<size_t>(sx) * 4;
      if (i == transparent || i >= map->ColorCount) {
        p[0] = p[1] = p[2] = p[3] = 0;
        continue;
      }
      p[0] = map->Colors[i].Red;
      p[1] = map->Colors[i].Green;
      p[2] = map->Colors[i].Blue;
      p[3] = 255;
    }
  };
  auto read_row = [&] { return DGifGetLine(gif, index.data(), desc.Width) != GIF_ERROR; };

  if (desc.Interlace) {
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int y = 0; y < std::min(top, canvas.height); ++y) {
      reducer.AddPixels(y, 0, 1, canvas.width, rgba.data());
    }
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
        if (!read_row()) return file.error();
        paint();
        reducer.AddPixels(top + y, 0, 1, canvas.width, rgba.data());
      }
    }
    return reducer.Finish();
  }
  for (int y = 0; y < std::min(top, canvas.height); ++y) reducer.AddRow(rgba.data());
  for (int y = 0; y < desc.Height; ++y) {
    if (!read_row()) return file.error();
    if (top + y >= canvas.height) continue;  // below the screen: read, not drawn
    paint();
    reducer.AddRow(rgba.data());
  }
  return reducer.Finish();
}

}  // namespace quorel::imgdecode
