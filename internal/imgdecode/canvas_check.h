#pragma once
// Whether an image file can hold the picture its header announces, told
// before any pixel memory is taken: a few bytes may announce a picture of
// many megapixels, and a file cut short still announces the whole one.
// Thread-safe; pure functions.

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/imgdecode/decode.h"
#include "internal/imgdecode/format.h"

namespace quorel::imgdecode {

// The error of a file whose data ends before the picture it announces does.
inline constexpr base::ErrorId kDataEndsEarly{"the image data ends before the picture does"};

// An announced size within kMaxDecodePixels; errors "image too large to
// decode: WxH" (kTooLargeToDecode) otherwise.
base::Result<> CheckSize(int64_t width, int64_t height);

// Reads the header of `bytes`, a whole file of the sniffed `format` (one of
// the five Decode takes), and checks, decoding no pixel, that the file's
// data can cover the picture the header announces: every strip or tile of a
// TIFF lies inside the file, and the compressed data is long enough for the
// picture even at the most its compression can give (Deflate 1032:1 for
// PNG and TIFF; LZW, each code at most one pixel longer than any before it,
// for GIF and TIFF; a bit for each block of the least sampled component for
// JPEG; PackBits 64:1; uncompressed data whole). A file that passes decodes
// only as much as its data describes. Returns the announced size (of a
// GIF, its first frame). Errors: CheckSize's; kDataEndsEarly "<format>: the
// image data ends before the picture does (WxH in N bytes)"; the decoder's
// message for a broken header; kInvalidArgument for another format.
base::Result<ImageSize> CheckCanvas(std::string_view bytes, Format format);

}  // namespace quorel::imgdecode
