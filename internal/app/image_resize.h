#pragma once
// Shrinking images before they go to a local vision model: decoding (PNG,
// JPEG, WebP, through the image decoders of internal/imgdecode, which reduce
// the rows as they come) straight to the size sent, and encoding back (JPEG
// stays JPEG, anything else becomes PNG). Thread-safe; pure functions of the
// input.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/imgdecode/decode.h"

namespace quorel::app {

// The longest side a local vision model is sent.
inline constexpr int kVLMMaxSide = 1100;
// JPEG quality of a re-encoded JPEG.
inline constexpr int kVLMJPEGQuality = 75;
// Images whose header announces more pixels than this are refused.
inline constexpr int64_t kMaxDecodePixels = imgdecode::kMaxDecodePixels;

// The standard base64 image with its longer side at most `max_side`: the input
// itself when it already fits (no re-encoding). Errors: invalid base64, an
// unknown, broken or damaged image ("decode image: ..."), a header announcing
// more than kMaxDecodePixels or a picture its library needs too much memory
// for ("image too large to decode: WxH..."), an encoder failure.
base::Result<std::string> ResizeImageForVLM(std::string_view image_base64, int max_side);

// A decoded image's size from its header, without decoding the pixels.
using ImageSize = imgdecode::ImageSize;
base::Result<ImageSize> ImageSizeOf(std::string_view bytes);

// Pixels of a decoded image, 4 bytes (RGBA) each, row after row.
using RgbaImage = imgdecode::RgbaImage;

// Decodes a PNG, JPEG or WebP file reduced so that its longer side is at
// most `max_side` (imgdecode::Decode: held between 16 and 2048), each pixel
// the average of those it covers. Errors as for ResizeImageForVLM.
base::Result<RgbaImage> DecodeImage(std::string_view bytes, int max_side = kVLMMaxSide);

// `image` resampled bilinearly to `width` x `height` (each clamped to at
// least 1). Never fails, whatever the sizes.
RgbaImage ResizeRgba(const RgbaImage& image, int width, int height);

}  // namespace quorel::app
