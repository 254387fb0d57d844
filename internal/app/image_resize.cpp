/*
 * Brings an image down to the size a vision model is sent, or hands it back untouched when it
 * fits. ResizeImageForVLM drives the whole path: base64 to bytes, size from the header, pixels
 * from a decoder that already reduces, a bilinear pass only if the decoder's size is not the
 * wanted one, then encoding and base64 again. The formats are checked by content before any
 * decoder runs.
 */
#include "internal/app/image_resize.h"

#include <algorithm>
#include <vector>

#include <stb/stb_image_write.h>

#include "internal/base/base64.h"
#include "internal/imgdecode/format.h"

namespace quorel::app {
namespace {

// The formats a vision model is sent; anything else is refused.
bool Readable(imgdecode::Format format) {
  return format == imgdecode::kPng || format == imgdecode::kJpeg || format == imgdecode::kWebp;
}

base::Error UnknownFormat() {
  return base::MakeError(base::kInvalidArgument,
                         "decode image: unknown format (PNG, JPEG and WebP are read)");
}

// A decoder's error under this file's prefix; a refusal by size stays as it is.
base::Error DecodeError(const base::Error& e) {
  // The text is kept unprefixed because callers and tests recognise a refusal by size from how it
  // starts.
  if (e.What().starts_with(imgdecode::kTooLargeToDecode)) return e;
  return base::MakeError("decode image: {}", e.What());
}

// Write callback for stb, which may call it several times for one image; `context` is the
// std::string that collects the file.
void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

}  // namespace

base::Result<ImageSize> ImageSizeOf(std::string_view bytes) {
  const imgdecode::Format format = imgdecode::SniffFormat(bytes);
  if (!Readable(format)) return std::unexpected(UnknownFormat());
  base::Result<ImageSize> size = imgdecode::ReadSize(bytes, format);
  if (!size) return std::unexpected(DecodeError(size.error()));
  return size;
}

base::Result<RgbaImage> DecodeImage(std::string_view bytes, int max_side) {
  const imgdecode::Format format = imgdecode::SniffFormat(bytes);
  if (!Readable(format)) return std::unexpected(UnknownFormat());
  base::Result<RgbaImage> image = imgdecode::Decode(bytes, format, max_side);
  if (!image) return std::unexpected(DecodeError(image.error()));
  return image;
}

RgbaImage ResizeRgba(const RgbaImage& image, int width, int height) {
  RgbaImage out{.width = std::max(1, width), .height = std::max(1, height)};
  // Widened to size_t before multiplying, so large sides do not overflow int. The zero fill is
  // also the answer for an unusable source: transparent black of the requested size.
  out.pixels.assign(static_cast<size_t>(out.width) * out.height * 4, '\0');
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<size_t>(image.width) * image.height * 4) {
    return out;
  }
  // Where each output column and row samples the source: the two neighbours
  // and the weight of the second, pixel centres aligned.
  struct Tap {
    size_t first;
    size_t second;
    float weight;
  };
  auto taps = [](int from, int to) {
    std::vector<Tap> result(static_cast<size_t>(to));
    const double ratio = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
      // Going from 4 pixels to 2, the ratio is 2 and output 0 samples at 0.5 * 2 - 0.5 = 0.5:
      // pixels 0 and 1, half each. Output 1 samples at 2.5, between pixels 2 and 3.
      double at = (i + 0.5) * ratio - 0.5;
      // When enlarging, the outer positions fall beyond the edge centres: from 2 to 4, output 0
      // lands at -0.25, which would give a negative weight.
      at = std::clamp(at, 0.0, static_cast<double>(from - 1));
      const auto first = static_cast<size_t>(at);
      // At the last pixel both neighbours are the same one, so nothing past the row or the last
      // line is read.
      const size_t second = std::min(first + 1, static_cast<size_t>(from - 1));
      result[static_cast<size_t>(i)] = {first, second, static_cast<float>(at - first)};
    }
    return result;
  };
  const std::vector<Tap> columns = taps(image.width, out.width);
  const std::vector<Tap> rows = taps(image.height, out.height);
  const auto* src = reinterpret_cast<const unsigned char*>(image.pixels.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
  const size_t stride = static_cast<size_t>(image.width) * 4;
  for (const Tap& row : rows) {
    const unsigned char* top = src + row.first * stride;
    const unsigned char* bottom = src + row.second * stride;
    for (const Tap& col : columns) {
      for (size_t c = 0; c < 4; ++c) {
        // Blends along the upper row, then along the lower one, and finally between the two
        // results.
        const float a = top[col.first * 4 + c] +
                        (top[col.second * 4 + c] - top[col.first * 4 + c]) * col.weight;
        const float b = bottom[col.first * 4 + c] +
                        (bottom[col.second * 4 + c] - bottom[col.first * 4 + c]) * col.weight;
        // The 0.5 added below turns the cast's truncation into rounding: 127.6 becomes 128, not
        // 127.
        const float v = a + (b - a) * row.weight;
        *dst++ = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

base::Result<std::string> ResizeImageForVLM(std::string_view image_base64, int max_side) {
  QUOREL_ASSIGN_OR_RETURN(std::string bytes, base::DecodeBase64(image_base64));
  max_side = std::max(1, max_side);
  QUOREL_ASSIGN_OR_RETURN(ImageSize size, ImageSizeOf(bytes));
  // Decoded even when it fits: a file that does not decode is not sent on.
  QUOREL_ASSIGN_OR_RETURN(RgbaImage image, DecodeImage(bytes, max_side));
  // Judged by the header's size, not by the decoded picture, which is already reduced.
  if (std::max(size.width, size.height) <= max_side) return std::string(image_base64);

  // The decoder reduces only as far as its shortest allowed side.
  const ImageSize want = imgdecode::ReducedSize(size, max_side);
  if (image.width != want.width || image.height != want.height) {
    image = ResizeRgba(image, want.width, want.height);
  }
  std::string encoded;
  // The kind is taken from the original bytes, so WebP takes the PNG branch. The pixels have four
  // channels in both cases; the JPEG writer ignores alpha.
  const int ok = imgdecode::SniffFormat(bytes) == imgdecode::kJpeg
                     ? stbi_write_jpg_to_func(Append, &encoded, image.width, image.height, 4,
                                              image.pixels.data(), kVLMJPEGQuality)
                     : stbi_write_png_to_func(Append, &encoded, image.width, image.height, 4,
                                              image.pixels.data(), image.width * 4);
  if (ok == 0 || encoded.empty()) return base::Fail("encode image: failed");
  return base::EncodeBase64(encoded);
}

}  // namespace quorel::app
