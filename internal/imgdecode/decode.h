#pragma once
// Decoding images from outside (PNG, JPEG, GIF, TIFF, WebP) with the system's
// libpng, libjpeg-turbo, giflib, libtiff and libwebp into RGBA pixels at the
// size they will be shown or sent, and encoding pixels as PNG. Rows are
// reduced as the decoder hands them over, so the memory a picture takes is
// bounded whatever canvas its header announces and however well its data
// compresses. Thread-safe; pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/imgdecode/format.h"

namespace quorel::imgdecode {

// The most pixels a picture may have (16384 x 16384): past it decoding
// would cost seconds of work, whatever memory it takes.
inline constexpr int64_t kMaxDecodePixels = int64_t{1} << 28;
// The longest side a picture may have.
inline constexpr int64_t kMaxDecodeSide = 65535;
// The most working memory a decoding library may take for one picture: the
// coefficients of a progressive JPEG, a lossless WebP frame, the window of a
// TIFF strip's zstd or LZMA data, a band of TIFF tiles. These libraries hold
// such things whole; a picture that needs more is refused.
inline constexpr size_t kDecodeWorkMemory = size_t{32} << 20;
// The longest side of a decoded picture: 16 MB of RGBA at most.
inline constexpr int kMaxReducedSide = 2048;
// The shortest side the reduction is asked for; smaller requests get this.
inline constexpr int kMinReducedSide = 16;

// The message of every refusal by size starts with this ("image too large
// to decode: WxH"), and such errors carry kTooLarge.
inline constexpr std::string_view kTooLargeToDecode = "image too large to decode";
inline constexpr base::ErrorId kTooLarge{kTooLargeToDecode};

// The error of a file whose data ends before any row of its picture does.
inline constexpr base::ErrorId kDataEndsEarly{"the image data ends before the picture does"};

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

// `size` made to fit `max_side`: unchanged when its longer side is at most
// `max_side`; otherwise that side becomes `max_side` and the other keeps the
// proportion, rounded down and at least 1.
ImageSize ReducedSize(ImageSize size, int max_side);

// Decodes `bytes` of the sniffed `format` (one of the five above) reduced to
// ReducedSize(its size, max_side), `max_side` held between kMinReducedSide
// and kMaxReducedSide; each pixel is the average of those it covers. A GIF
// gives its first frame. A JPEG whose data ends early gives the rows it
// reached. Errors: kTooLarge "image too large to decode: WxH" past
// kMaxDecodePixels or kMaxDecodeSide, or when the library would need more
// than kDecodeWorkMemory; kDataEndsEarly; "<format>: ..." for a broken or
// damaged file (no picture is ever made up for a part that did not decode);
// kInvalidArgument for a format that is not decoded.
base::Result<RgbaImage> Decode(std::string_view bytes, Format format, int max_side);

// The size a PNG, JPEG or WebP file's header announces, no pixel decoded.
// Errors: the decoder's message for a broken header, kInvalidArgument for
// another format.
base::Result<ImageSize> ReadSize(std::string_view bytes, Format format);

// The image as a PNG file (libpng's default settings).
base::Result<std::string> EncodePng(const RgbaImage& image);

// Decodes `bytes` like Decode and appends the base64 text of a PNG file of
// the picture to `out` while the file is being written (RGB when the picture
// is opaque), so the PNG file itself is never held. Fast compression, made for
// showing the picture rather than for keeping it. Returns the picture's size.
// Errors as Decode, or "png: ..." from the encoder; after an error `out` has
// an unspecified tail.
base::Result<ImageSize> DecodeToPngBase64(std::string_view bytes, Format format, int max_side,
                                          std::string& out);

}  // namespace quorel::imgdecode
