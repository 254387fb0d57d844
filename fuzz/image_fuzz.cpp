// Images from outside (attachments, files the model reads, pictures for a
// local vision model): decoding PNG, JPEG and WebP, the header size check,
// scaled JPEG decoding, resampling and the whole shrink path.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "internal/app/image_resize.h"
#include "internal/base/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorel;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // The last byte picks the target side (1 to 256), so decoding at reduced
  // scale and resampling both get exercised.
  const int side = size == 0 ? 1 : data[size - 1] + 1;

  auto header = app::ImageSizeOf(bytes);
  auto image = app::DecodeImage(bytes, side);
  if (image) {
    fuzz::Check(image->width > 0 && image->height > 0 &&
                image->pixels.size() == size_t(image->width) * size_t(image->height) * 4);
    fuzz::Check(header.has_value());
    app::RgbaImage small = app::ResizeRgba(*image, side, side / 2 + 1);
    fuzz::Check(small.pixels.size() == size_t(small.width) * size_t(small.height) * 4);
  }
  (void)app::ResizeImageForVLM(base::EncodeBase64(bytes), side);
  return 0;
}
