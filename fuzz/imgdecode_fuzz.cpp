// Pictures the page asks the program to show (files of the workspace, pasted
// or dropped images): sniffing, decoding PNG, JPEG, GIF, TIFF and WebP
// reduced as the rows come, and the streamed re-encoding to a PNG data URL.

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

  auto image = imgdecode::Decode(bytes, format, 256);
  if (image) {
    fuzz::Check(image->width > 0 && image->height > 0 && image->width <= 256 &&
                image->height <= 256 &&
                image->pixels.size() == size_t(image->width) * size_t(image->height) * 4);
  }
  std::string url;
  auto streamed = imgdecode::DecodeToPngBase64(bytes, format, 256, url);
  if (streamed) fuzz::Check(streamed->width > 0 && streamed->height > 0 && url.size() % 4 == 0);
  return 0;
}
