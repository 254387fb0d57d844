#include "internal/imgdecode/canvas_check.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "internal/imgdecode/readers.h"

namespace quorel::imgdecode {
namespace {

// The most bytes one byte of a Deflate stream can give: a 258-byte match in
// two bits.
constexpr uint64_t kDeflateMaxRatio = 1032;
// PackBits: two bytes repeat one byte 128 times.
constexpr uint64_t kPackBitsMaxRatio = 64;
// The longest string an LZW code of GIF or TIFF stands for.
constexpr uint64_t kLzwMaxString = 4096;

base::Error Short(Format format, int64_t width, int64_t height, size_t size) {
  return base::Error(kDataEndsEarly, fmt::format("{}: {} ({}x{} in {} bytes)", format,
                                                 kDataEndsEarly.text, width, height, size));
}

// The most values `bytes` bytes of LZW codes at least `code_bits` long can
// give: each code stands for at most one value more than the longest before
// it, and never for more than kLzwMaxString.
uint64_t LzwMost(uint64_t bytes, uint64_t code_bits) {
  const uint64_t codes = bytes * 8 / code_bits;
  const uint64_t growing = codes > (uint64_t{1} << 31) ? std::numeric_limits<uint64_t>::max() / 2
                                                       : codes * (codes + 1) / 2;
  return std::min(growing, codes * kLzwMaxString);
}

uint64_t Be32(std::string_view b, size_t at) {
  return uint64_t{static_cast<unsigned char>(b[at])} << 24 |
         uint64_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         uint64_t{static_cast<unsigned char>(b[at + 2])} << 8 |
         uint64_t{static_cast<unsigned char>(b[at + 3])};
}

base::Result<ImageSize> CheckPng(std::string_view bytes) {
  // The IHDR chunk, which a PNG file must start with.
  if (bytes.size() < 33 || bytes.substr(12, 4) != "IHDR") {
    return base::Fail("png: the header chunk is missing");
  }
  const int64_t width = static_cast<int64_t>(Be32(bytes, 16));
  const int64_t height = static_cast<int64_t>(Be32(bytes, 20));
  QUOREL_RETURN_IF_ERROR(CheckSize(width, height));
  const auto depth = static_cast<unsigned char>(bytes[24]);
  uint64_t channels = 0;
  switch (bytes[25]) {
    case 0:
      channels = 1;
      break;  // grey
    case 2:
      channels = 3;
      break;  // RGB
    case 3:
      channels = 1;
      break;  // palette
    case 4:
      channels = 2;
      break;  // grey and alpha
    case 6:
      channels = 4;
      break;  // RGBA
    default:
      return base::Fail("png: unknown colour type {}", static_cast<int>(bytes[25]));
  }
  // The rows without their filter bytes: fewer than any PNG file holds.
  const uint64_t row_bits = static_cast<uint64_t>(width) * depth * channels;
  const uint64_t raw = static_cast<uint64_t>(height) * ((row_bits + 7) / 8);
  // The image data present in the file: the IDAT chunks, as far as the file goes.
  uint64_t data = 0;
  for (size_t at = 8; at + 8 <= bytes.size();) {
    const uint64_t length = Be32(bytes, at);
    const std::string_view type = bytes.substr(at + 4, 4);
    const uint64_t present = std::min<uint64_t>(length, bytes.size() - (at + 8));
    if (type == "IDAT") data += present;
    if (type == "IEND" || present < length) break;
    at += 12 + length;
  }
  if (data * kDeflateMaxRatio < raw) return Short(kPng, width, height, bytes.size());
  return ImageSize{static_cast<int>(width), static_cast<int>(height)};
}

base::Result<ImageSize> CheckJpeg(std::string_view bytes) {
  JpegDecoder jpeg;
  if (!JpegReadHeader(jpeg, bytes)) return base::Fail("jpeg: {}", jpeg.err.message);
  const int64_t width = jpeg.info.image_width;
  const int64_t height = jpeg.info.image_height;
  QUOREL_RETURN_IF_ERROR(CheckSize(width, height));
  // Huffman coding spends at least a bit on each block a scan holds, and the
  // first scan holds every block of at least one component. (Arithmetic
  // coding can spend less; its rows are still decoded only as far as its
  // data goes.)
  if (!jpeg.info.arith_code && jpeg.info.num_components > 0) {
    uint64_t fewest = std::numeric_limits<uint64_t>::max();
    for (int i = 0; i < jpeg.info.num_components; ++i) {
      const jpeg_component_info& c = jpeg.info.comp_info[i];
      fewest = std::min<uint64_t>(fewest, uint64_t{c.width_in_blocks} * c.height_in_blocks);
    }
    const uint64_t scan_bytes = jpeg.info.src->bytes_in_buffer;
    if (scan_bytes * 8 < fewest) return Short(kJpeg, width, height, bytes.size());
  }
  return ImageSize{static_cast<int>(width), static_cast<int>(height)};
}

base::Result<ImageSize> CheckGif(std::string_view bytes) {
  GifFile file(bytes);
  if (file.gif() == nullptr) return file.error();
  QUOREL_RETURN_IF_ERROR(file.FirstFrame());
  const int64_t width = file.gif()->Image.Width;
  const int64_t height = file.gif()->Image.Height;
  // Codes are at least three bits long (a code size of two).
  if (LzwMost(bytes.size(), 3) < static_cast<uint64_t>(width * height)) {
    return Short(kGif, width, height, bytes.size());
  }
  return ImageSize{static_cast<int>(width), static_cast<int>(height)};
}

base::Result<ImageSize> CheckTiff(std::string_view bytes) {
  TiffFile file(bytes);
  QUOREL_ASSIGN_OR_RETURN(const ImageSize size, file.Dimensions());
  TIFF* tif = file.tif();
  const auto width = static_cast<uint32_t>(size.width);
  const auto height = static_cast<uint32_t>(size.height);
  uint16_t bits = 1;
  uint16_t samples = 1;
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  // Every strip (or tile) lies inside the file.
  const uint32_t pieces = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  if (pieces == 0) return file.Fail("no image data");
  uint64_t data = 0;
  for (uint32_t i = 0; i < pieces; ++i) {
    int err = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &err);
    const uint64_t count = err == 0 ? TIFFGetStrileByteCountWithErr(tif, i, &err) : 0;
    if (err != 0) return file.Fail("broken strip table");
    if (count == 0 || offset > file.size() || count > file.size() - offset) {
      return Short(kTiff, width, height, bytes.size());
    }
    data += count;
  }
  const uint64_t pixels = uint64_t{width} * height;
  const uint64_t raw = (pixels * bits * samples + 7) / 8;
  bool enough = true;
  switch (compression) {
    case COMPRESSION_NONE:
      enough = data >= raw;
      break;
    case COMPRESSION_PACKBITS:
      enough = data * kPackBitsMaxRatio >= raw;
      break;
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
      enough = data * kDeflateMaxRatio >= raw;
      break;
    case COMPRESSION_LZW:
      enough = LzwMost(data, 9) >= raw;  // TIFF's codes start at nine bits
      break;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
      // A bit for each 8x8 block of a component sampled at most 4x4 smaller.
      enough = data * 8 * 64 * 16 >= pixels;
      break;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
      enough = data * 8 >= height;  // a bit for each row
      break;
    default:
      break;
  }
  if (!enough) return Short(kTiff, width, height, bytes.size());
  return ImageSize{static_cast<int>(width), static_cast<int>(height)};
}

base::Result<ImageSize> CheckWebp(std::string_view bytes) {
  QUOREL_ASSIGN_OR_RETURN(const ImageSize size, WebpSize(bytes));
  QUOREL_RETURN_IF_ERROR(CheckSize(size.width, size.height));
  QUOREL_RETURN_IF_ERROR(WebpHeadersRead(bytes));
  return size;
}

}  // namespace

base::Result<> CheckSize(int64_t width, int64_t height) {
  // Divided, not multiplied: a header may announce 2^32 - 1 on each side.
  if (width <= 0 || height <= 0 || width > kMaxDecodePixels / height) {
    return base::Fail("{}: {}x{}", kTooLargeToDecode, width, height);
  }
  return base::Ok();
}

base::Result<ImageSize> CheckCanvas(std::string_view bytes, Format format) {
  if (format == kPng) return CheckPng(bytes);
  if (format == kJpeg) return CheckJpeg(bytes);
  if (format == kGif) return CheckGif(bytes);
  if (format == kTiff) return CheckTiff(bytes);
  if (format == kWebp) return CheckWebp(bytes);
  return base::Fail(base::kInvalidArgument, "no decoder for {}",
                    format.empty() ? "unknown" : format);
}

}  // namespace quorel::imgdecode
