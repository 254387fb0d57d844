#pragma once
// The decoder of each format, reducing as rows arrive (see Decode in
// decode.h, whose contract each one keeps for its format). `max_side` is
// already held between kMinReducedSide and kMaxReducedSide. Internal to
// this module.

#include <string_view>

#include "internal/base/result.h"
#include "internal/imgdecode/decode.h"

namespace quorel::imgdecode {

base::Result<RgbaImage> DecodePng(std::string_view bytes, int max_side);
base::Result<RgbaImage> DecodeJpeg(std::string_view bytes, int max_side);
base::Result<RgbaImage> DecodeGif(std::string_view bytes, int max_side);
base::Result<RgbaImage> DecodeTiff(std::string_view bytes, int max_side);
base::Result<RgbaImage> DecodeWebp(std::string_view bytes, int max_side);

}  // namespace quorel::imgdecode
