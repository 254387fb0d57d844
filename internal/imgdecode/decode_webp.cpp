// WebP: libwebp decodes straight to the output size with its own scaling
// (an area average, alpha weighted), a lossy frame a few rows of macroblocks
// at a time. A lossless frame, and the alpha plane of a lossy one, are
// decoded whole inside libwebp (four bytes a pixel for a lossless frame, up
// to five for alpha); such a frame that needs more than kDecodeWorkMemory is
// refused before libwebp reads past its header, whatever its data holds.

#include <fmt/format.h>
#include <webp/decode.h>

#include "internal/imgdecode/decoders.h"
#include "internal/imgdecode/readers.h"
#include "internal/imgdecode/reducer.h"

namespace quorel::imgdecode {

base::Result<RgbaImage> DecodeWebp(std::string_view bytes, int max_side) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  WebPDecoderConfig config;
  if (WebPInitDecoderConfig(&config) == 0) return base::Fail("webp: decoder unavailable");
  if (WebPGetFeatures(data, bytes.size(), &config.input) != VP8_STATUS_OK) {
    return base::Fail("webp: not a readable file");
  }
  const WebPBitstreamFeatures& features = config.input;
  QUOREL_RETURN_IF_ERROR(CheckSize(features.width, features.height));
  const ImageSize size{features.width, features.height};
  if (features.has_animation) return base::Fail("webp: animated files are not decoded");
  const uint64_t pixels = uint64_t(size.width) * size.height;
  const uint64_t whole = features.format == 2 ? pixels * 4 : features.has_alpha ? pixels * 5 : 0;
  if (whole > kDecodeWorkMemory) {
    return std::unexpected(TooLarge(size.width, size.height,
                                    fmt::format("a {} WebP frame needs {} MB to decode",
                                                features.format == 2 ? "lossless" : "transparent",
                                                (whole + (1 << 20) - 1) >> 20)));
  }
  const ImageSize target =
      Reducer::OutputSize(size, ReducedSize(size, max_side), Reducer::Order::kTopDown);
  RgbaImage out{.width = target.width, .height = target.height};
  out.pixels.resize_and_overwrite(static_cast<size_t>(target.width) * target.height * 4,
                                  [](char*, size_t n) { return n; });
  if (target.width != size.width || target.height != size.height) {
    config.options.use_scaling = 1;
    config.options.scaled_width = target.width;
    config.options.scaled_height = target.height;
  }
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = reinterpret_cast<uint8_t*>(out.pixels.data());
  config.output.u.RGBA.stride = target.width * 4;
  config.output.u.RGBA.size = out.pixels.size();
  const VP8StatusCode status = WebPDecode(data, bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK) return base::Fail("webp: broken image data");
  return out;
}

}  // namespace quorel::imgdecode
