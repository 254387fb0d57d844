// JPEG: libjpeg-turbo decodes at 1/2, 1/4 or 1/8 of the size where that
// still covers the output, one row at a time, and the rows are reduced as
// they come. A file of several scans (progressive) needs the coefficients of
// the whole picture first; one whose coefficients would pass
// kDecodeWorkMemory is refused before libjpeg takes them.

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/imgdecode/decoders.h"
#include "internal/imgdecode/readers.h"
#include "internal/imgdecode/reducer.h"

namespace quorel::imgdecode {
namespace {

// A row of four inks turned into RGBA in place; Adobe's files store the
// inks inverted.
void CmykToRgba(unsigned char* row, int width, bool inverted) {
  for (int x = 0; x < width; ++x) {
    unsigned char* p = row + static_cast<size_t>(x) * 4;
    unsigned c = p[0], m = p[1], y = p[2], k = p[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    p[0] = static_cast<unsigned char>(c * k / 255);
    p[1] = static_cast<unsigned char>(m * k / 255);
    p[2] = static_cast<unsigned char>(y * k / 255);
    p[3] = 255;
  }
}

// The largest of 1, 2, 4, 8 by which the picture may be divided and still
// cover `target` (libjpeg rounds the divided sides up).
unsigned JpegScale(ImageSize size, ImageSize target) {
  unsigned denom = 1;
  while (denom < 8) {
    const unsigned next = denom * 2;
    if ((size.width + next - 1) / next < static_cast<unsigned>(target.width) ||
        (size.height + next - 1) / next < static_cast<unsigned>(target.height)) {
      break;
    }
    denom = next;
  }
  return denom;
}

// The bytes libjpeg keeps for the coefficients of a file of several scans:
// 64 of two bytes for each block of each component, the blocks rounded up
// to whole sampling units.
uint64_t CoefficientBytes(const jpeg_decompress_struct& info) {
  uint64_t blocks = 0;
  for (int i = 0; i < info.num_components; ++i) {
    const jpeg_component_info& c = info.comp_info[i];
    const uint64_t h = std::max(1, c.h_samp_factor);
    const uint64_t v = std::max(1, c.v_samp_factor);
    blocks +=
        (uint64_t{c.width_in_blocks} + h - 1) / h * h * ((c.height_in_blocks + v - 1) / v * v);
  }
  return blocks * 64 * 2;
}

base::Error JpegFailure(const JpegDecoder& jpeg) {
  return base::MakeError("jpeg: {}", jpeg.err.message);
}

base::Error Damaged() { return base::MakeError("jpeg: the image data is damaged"); }

}  // namespace

base::Result<RgbaImage> DecodeJpeg(std::string_view bytes, int max_side) {
  JpegDecoder jpeg;
  if (!JpegReadHeader(jpeg, bytes)) return std::unexpected(JpegFailure(jpeg));
  const ImageSize size{static_cast<int>(std::min<JDIMENSION>(jpeg.info.image_width, INT32_MAX)),
                       static_cast<int>(std::min<JDIMENSION>(jpeg.info.image_height, INT32_MAX))};
  QUOREL_RETURN_IF_ERROR(CheckSize(jpeg.info.image_width, jpeg.info.image_height));
  if (jpeg_has_multiple_scans(&jpeg.info)) {
    const uint64_t needed = CoefficientBytes(jpeg.info);
    if (needed > kDecodeWorkMemory) {
      return std::unexpected(TooLarge(
          size.width, size.height,
          fmt::format("a progressive JPEG needs {} MB to decode", (needed + (1 << 20) - 1) >> 20)));
    }
  }
  const ImageSize target = ReducedSize(size, max_side);
  const bool cmyk =
      jpeg.info.jpeg_color_space == JCS_CMYK || jpeg.info.jpeg_color_space == JCS_YCCK;
  jpeg.info.scale_num = 1;
  jpeg.info.scale_denom = JpegScale(size, target);
  jpeg.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  if (!JpegStart(jpeg)) return std::unexpected(JpegFailure(jpeg));
  // A file of several scans is read whole by now: where its data ended, its
  // picture is coarser, not missing; data that did not decode is damage.
  if (jpeg.err.damaged) return std::unexpected(Damaged());
  jpeg.err.data_ended = false;
  const ImageSize decoded{static_cast<int>(jpeg.info.output_width),
                          static_cast<int>(jpeg.info.output_height)};
  Reducer reducer(decoded, Reducer::OutputSize(decoded, target, Reducer::Order::kTopDown),
                  Reducer::Order::kTopDown);
  std::vector<unsigned char> row(static_cast<size_t>(decoded.width) * 4);
  const bool inverted = jpeg.info.saw_Adobe_marker;
  bool whole = true;
  while (jpeg.info.output_scanline < jpeg.info.output_height) {
    const int got = JpegReadRow(jpeg, row.data());
    if (got < 0) return std::unexpected(JpegFailure(jpeg));
    if (jpeg.err.damaged) return std::unexpected(Damaged());
    if (got == 0 || jpeg.err.data_ended) {
      // No row came, or the rows of this band were drawn past the end of
      // the data: the picture ends at the last whole row.
      whole = false;
      break;
    }
    if (cmyk) CmykToRgba(row.data(), decoded.width, inverted);
    reducer.AddRow(row.data());
  }
  if (whole) return reducer.Finish();
  RgbaImage partial = reducer.FinishPartial();
  if (partial.height == 0) {
    return base::Error(kDataEndsEarly, fmt::format("jpeg: {}", kDataEndsEarly.text));
  }
  return partial;
}

}  // namespace quorel::imgdecode
