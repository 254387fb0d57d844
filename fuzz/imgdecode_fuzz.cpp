// Pictures the page asks the program to show (files of the workspace, pasted
// or dropped images): sniffing, the header size check and decoding PNG, JPEG,
// GIF, TIFF and WebP, and the streamed re-encoding to a PNG data URL.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/imgdecode/decode.h"
#include "internal/imgdecode/format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const imgdecode::Format format = imgdecode::SniffFormat(bytes);

  auto image = imgdecode::Decode(bytes, format);
  if (image) {
    fuzz::Check(image->width > 0 && image->height > 0 &&
                int64_t{image->width} * image->height <= imgdecode::kMaxDecodePixels &&
                image->pixels.size() == size_t(image->width) * size_t(image->height) * 4);
  }
  std::string url;
  auto streamed = imgdecode::DecodeToPngBase64(bytes, format, url);
  if (streamed) fuzz::Check(streamed->width > 0 && streamed->height > 0 && url.size() % 4 == 0);
  return 0;
}
