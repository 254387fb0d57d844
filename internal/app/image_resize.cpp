#include "internal/app/image_resize.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <stb/stb_image_write.h>

#include "internal/base/base64.h"

namespace quorel::app {
namespace {

struct PixelsFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};
using Pixels = std::unique_ptr<unsigned char, PixelsFree>;

bool IsJPEG(std::string_view bytes) {
  return bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
         static_cast<unsigned char>(bytes[1]) == 0xD8 &&
         static_cast<unsigned char>(bytes[2]) == 0xFF;
}

void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

}  // namespace

base::Result<ImageSize> ImageSizeOf(std::string_view bytes) {
  if (bytes.size() > static_cast<size_t>(INT_MAX)) return base::Fail("decode image: too large");
  int w = 0;
  int h = 0;
  int comp = 0;
  if (stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                            static_cast<int>(bytes.size()), &w, &h, &comp) == 0) {
    const char* why = stbi_failure_reason();
    return base::Fail("decode image: {}", why != nullptr ? why : "unknown format");
  }
  return ImageSize{w, h};
}

base::Result<std::string> ResizeImageForVLM(std::string_view image_base64, int max_side) {
  QUOREL_ASSIGN_OR_RETURN(std::string bytes, base::DecodeBase64(image_base64));
  QUOREL_ASSIGN_OR_RETURN(ImageSize size, ImageSizeOf(bytes));
  if (size.width <= 0 || size.height <= 0 ||
      static_cast<int64_t>(size.width) * size.height > kMaxDecodePixels) {
    return base::Fail("image too large to decode: {}x{}", size.width, size.height);
  }
  int w = 0;
  int h = 0;
  int comp = 0;
  Pixels pixels(stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                      static_cast<int>(bytes.size()), &w, &h, &comp, 4));
  if (pixels == nullptr) {
    const char* why = stbi_failure_reason();
    return base::Fail("decode image: {}", why != nullptr ? why : "unknown format");
  }
  if (std::max(w, h) <= max_side) return std::string(image_base64);

  const double scale = static_cast<double>(max_side) / std::max(w, h);
  const int nw = std::max(1, static_cast<int>(w * scale));
  const int nh = std::max(1, static_cast<int>(h * scale));
  std::string out_pixels(static_cast<size_t>(nw) * nh * 4, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(out_pixels.data());
  if (stbir_resize_uint8_generic(pixels.get(), w, h, 0, dst, nw, nh, 0, 4, 3, 0, STBIR_EDGE_CLAMP,
                                 STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr) == 0) {
    return base::Fail("resize image: failed");
  }
  std::string encoded;
  const int ok = IsJPEG(bytes)
                     ? stbi_write_jpg_to_func(Append, &encoded, nw, nh, 4, dst, kVLMJPEGQuality)
                     : stbi_write_png_to_func(Append, &encoded, nw, nh, 4, dst, nw * 4);
  if (ok == 0 || encoded.empty()) return base::Fail("encode image: failed");
  return base::EncodeBase64(encoded);
}

}  // namespace quorel::app
