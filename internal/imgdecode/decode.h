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

// Pixels, 4 bytes (RGBA) each, row after row.
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::string pixels{};
};

// Decodes `bytes` of the sniffed `format` (one of the five above); a GIF
// gives its first frame. Errors: "image too large to decode: WxH" when the
// header announces more than kMaxDecodePixels, the decoder's own message for
// a broken file, kInvalidArgument for a format that is not decoded.
base::Result<RgbaImage> Decode(std::string_view bytes, Format format);

// The image as a PNG file (libpng's default settings).
base::Result<std::string> EncodePng(const RgbaImage& image);

}  // namespace quorel::imgdecode
