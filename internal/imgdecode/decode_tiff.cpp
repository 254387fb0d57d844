// TIFF: libtiff's RGBA reader turns samples of any layout it knows into
// pixels. Strips whose codec decodes a row at a time with a bounded state
// are read one scanline at a time, each row turned into pixels by the
// reader's own conversion; anything else (tiles, separate planes, codecs
// that hold a whole strip) is read a strip or a row of tiles at a time, when
// that fits in kDecodeWorkMemory. Rows are reduced as they come. Any error
// libtiff reports, in any call, refuses the file: a strip that does not
// decode never becomes a blank band.

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/imgdecode/decoders.h"
#include "internal/imgdecode/readers.h"
#include "internal/imgdecode/reducer.h"

namespace quorel::imgdecode {
namespace {

// The RGBA reader's state, ended with the object.
struct RgbaReader {
  TIFFRGBAImage img{};
  bool begun = false;
  RgbaReader() = default;
  RgbaReader(const RgbaReader&) = delete;
  RgbaReader& operator=(const RgbaReader&) = delete;
  ~RgbaReader() {
    if (begun) TIFFRGBAImageEnd(&img);
  }
};

// Codecs whose state while decoding a strip row by row stays small however
// large the strip.
bool RowCodec(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_LZW:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      return true;
    default:
      return false;
  }
}

// Codecs that decode a row at a time but whose state may grow with the
// strip: zstd and LZMA keep a window up to the strip's size, a progressive
// JPEG strip its coefficients (two bytes a sample).
bool WindowCodec(uint16_t compression) {
  return compression == COMPRESSION_ZSTD || compression == COMPRESSION_LZMA ||
         compression == COMPRESSION_JPEG;
}

// Orientations 2 to 8 turned to top-left as libtiff's own reader turns them
// (the transposing ones as their mirror images).
void Orient(RgbaImage& image, uint16_t orientation) {
  const bool mirror = orientation == ORIENTATION_TOPRIGHT || orientation == ORIENTATION_RIGHTTOP ||
                      orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_RIGHTBOT;
  const bool flip = orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_RIGHTBOT ||
                    orientation == ORIENTATION_BOTLEFT || orientation == ORIENTATION_LEFTBOT;
  const size_t stride = static_cast<size_t>(image.width) * 4;
  auto* p = reinterpret_cast<uint32_t*>(image.pixels.data());
  if (mirror) {
    for (int y = 0; y < image.height; ++y) {
      uint32_t* row = p + static_cast<size_t>(y) * image.width;
      std::reverse(row, row + image.width);
    }
  }
  if (flip) {
    std::vector<char> tmp(stride);
    for (int y = 0; y < image.height / 2; ++y) {
      char* a = image.pixels.data() + static_cast<size_t>(y) * stride;
      char* b = image.pixels.data() + static_cast<size_t>(image.height - 1 - y) * stride;
      std::memcpy(tmp.data(), a, stride);
      std::memcpy(a, b, stride);
      std::memcpy(b, tmp.data(), stride);
    }
  }
}

}  // namespace

// libtiff writes each pixel as one 32-bit value of red, green, blue and
// alpha from the lowest byte up, which in memory is RGBA on this machine.
base::Result<RgbaImage> DecodeTiff(std::string_view bytes, int max_side) {
  static_assert(std::endian::native == std::endian::little);
  TiffFile file(bytes);
  QUOREL_ASSIGN_OR_RETURN(const ImageSize size, file.Dimensions());
  TIFF* tif = file.tif();
  const auto width = static_cast<uint32_t>(size.width);
  const auto height = static_cast<uint32_t>(size.height);
  char message[1024] = {};
  if (TIFFRGBAImageOK(tif, message) != 1) return base::Fail("tiff: {}", message);
  RgbaReader reader;
  if (TIFFRGBAImageBegin(&reader.img, tif, /*stop_on_error=*/1, message) != 1) {
    return base::Fail("tiff: {}", message);
  }
  reader.begun = true;
  if (file.failed()) return std::unexpected(file.Fail("broken directory"));
  TIFFRGBAImage& img = reader.img;

  uint16_t compression = COMPRESSION_NONE;
  uint16_t planar = PLANARCONFIG_CONTIG;
  uint16_t photometric = 0;
  uint16_t sub_h = 1;
  uint16_t sub_v = 1;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  if (photometric == PHOTOMETRIC_YCBCR) {
    TIFFGetFieldDefaulted(tif, TIFFTAG_YCBCRSUBSAMPLING, &sub_h, &sub_v);
  }
  const bool tiled = TIFFIsTiled(tif) != 0;
  uint32_t rows_per_strip = height;
  TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::clamp<uint32_t>(rows_per_strip, 1, height);
  const uint64_t scanline = TIFFScanlineSize64(tif);
  // Subsampled YCbCr gives no single rows, except through the JPEG codec,
  // which the RGBA reader has set to give RGB.
  const bool upsampled = photometric != PHOTOMETRIC_YCBCR || compression == COMPRESSION_JPEG ||
                         (sub_h == 1 && sub_v == 1);
  const uint64_t strip_state = compression == COMPRESSION_JPEG
                                   ? uint64_t{rows_per_strip} * width * img.samplesperpixel * 2
                                   : uint64_t{rows_per_strip} * scanline;
  const bool by_row =
      !tiled && img.isContig && upsampled && scanline > 0 &&
      (RowCodec(compression) || (WindowCodec(compression) && strip_state <= kDecodeWorkMemory));

  const ImageSize target =
      Reducer::OutputSize(size, ReducedSize(size, max_side), Reducer::Order::kTopDown);
  Reducer reducer(size, target, Reducer::Order::kTopDown);
  if (by_row) {
    if (scanline > kDecodeWorkMemory / 4) {
      return std::unexpected(TooLarge(size.width, size.height, "a row is too long"));
    }
    std::vector<unsigned char> line(scanline);
    std::vector<uint32_t> pixels(width);
    for (uint32_t y = 0; y < height; ++y) {
      if (TIFFReadScanline(tif, line.data(), y, 0) < 0 || file.failed()) {
        return std::unexpected(file.Fail("broken image data"));
      }
      img.put.contig(&img, pixels.data(), 0, y, width, 1, 0, 0, line.data());
      reducer.AddRow(reinterpret_cast<const unsigned char*>(pixels.data()));
    }
  } else {
    // A strip, or a row of tiles, at a time, in the file's own row order.
    uint32_t band = rows_per_strip;
    uint64_t piece = TIFFStripSize64(tif);
    if (tiled) {
      uint32_t tile_width = 0;
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_width);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &band);
      band = std::clamp<uint32_t>(band, 1, height);
      piece = TIFFTileSize64(tif);
    }
    const uint64_t planes = img.isContig ? 1 : 4;
    const uint64_t needed = uint64_t{band} * width * 4 + piece * planes;
    if (piece == 0 || needed > kDecodeWorkMemory) {
      return std::unexpected(
          TooLarge(size.width, size.height,
                   fmt::format("a {} of it needs {} MB to decode", tiled ? "row of tiles" : "strip",
                               (needed + (1 << 20) - 1) >> 20)));
    }
    img.req_orientation = img.orientation;  // rows as the file holds them
    std::vector<uint32_t> pixels(static_cast<size_t>(band) * width);
    for (uint32_t row = 0; row < height; row += band) {
      const uint32_t rows = std::min(band, height - row);
      img.row_offset = static_cast<int>(row);
      img.col_offset = 0;
      if (TIFFRGBAImageGet(&img, pixels.data(), width, rows) != 1 || file.failed()) {
        return std::unexpected(file.Fail("broken image data"));
      }
      for (uint32_t r = 0; r < rows; ++r) {
        reducer.AddRow(reinterpret_cast<const unsigned char*>(pixels.data() + size_t{r} * width));
      }
    }
  }
  RgbaImage out = reducer.Finish();
  Orient(out, img.orientation);
  return out;
}

}  // namespace quorel::imgdecode
