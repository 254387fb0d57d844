#pragma once
// Decoding images from outside (PNG, JPEG, GIF, TIFF, WebP) with the system's
// libpng, libjpeg-turbo, giflib, libtiff and libwebp into RGBA pixels, and
// encoding pixels as PNG. The pixel size announced by a file's header is
// checked before any pixel memory is taken. Thread-safe; pure functions.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/imgdecode/format.h"

namespace quorel::imgdecode {

// Images whose header announces more pixels than this are refused before
// decoding: a few kilobytes of compressed data could ask for gigabytes.
inline constexpr int64_t kMaxDecodePixels = 64'000'000;

// The message of every refusal by size starts with this.
inline constexpr std::string_view kTooLargeToDecode = "image too large to decode";

struct ImageSize {
  int width = 0;
  int height = 0;
};

// Pixels, 4 bytes (RGBA) each, row after row.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::string pixels{};
};

// Decodes `bytes` of the sniffed `format` (one of the five above); a GIF
// gives its first frame. A JPEG whose longer side is at least twice
// `min_side` (when above 0) is decoded at 1/2, 1/4 or 1/8 of its size, as
// small as keeps that side at least `min_side`: only the pixels needed are
// ever held. Errors: "image too large to decode: WxH" when the header
// announces more than kMaxDecodePixels, the decoder's own message for a
// broken file, kInvalidArgument for a format that is not decoded.
base::Result<RgbaImage> Decode(std::string_view bytes, Format format, int min_side = 0);

// The size a PNG, JPEG or WebP file's header announces, no pixel decoded.
// Errors: the decoder's message for a broken header, kInvalidArgument for
// another format.
base::Result<ImageSize> ReadSize(std::string_view bytes, Format format);

// The image as a PNG file (libpng's default settings).
base::Result<std::string> EncodePng(const RgbaImage& image);

// Decodes `bytes` of the sniffed `format` like Decode and appends the base64
// text of a PNG file of it to `out` while the file is being written, so
// neither the PNG file nor (for JPEG) the whole decoded picture is ever held:
// JPEG rows go from the decoder straight to the encoder as RGB. Fast
// compression, made for showing the picture rather than for keeping it.
// Errors as Decode, or "png: ..." from the encoder; after an error `out` has
// an unspecified tail.
base::Result<ImageSize> DecodeToPngBase64(std::string_view bytes, Format format, std::string& out);

}  // namespace quorel::imgdecode
