#include "internal/app/image_resize.h"

// libjpeg's header needs FILE and size_t declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <climits>
#include <vector>

#include <jpeglib.h>
#include <png.h>
#include <stb/stb_image_write.h>
#include <webp/decode.h>

#include "internal/base/base64.h"

namespace quorel::app {
namespace {

// libjpeg keeps whole-image buffers (progressive files) only up to this much.
constexpr long kMaxJpegWorkMemory = 256L * 1024 * 1024;

enum class Kind { kPng, kJpeg, kWebp, kUnknown };

Kind Sniff(std::string_view bytes) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  if (bytes.size() >= 8 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
    return Kind::kPng;
  }
  if (bytes.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return Kind::kJpeg;
  if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") {
    return Kind::kWebp;
  }
  return Kind::kUnknown;
}

base::Result<> CheckSize(int64_t width, int64_t height) {
  // Divided, not multiplied: a header may announce 2^32 - 1 on each side.
  if (width <= 0 || height <= 0 || width > kMaxDecodePixels / height) {
    return base::Fail("image too large to decode: {}x{}", width, height);
  }
  return base::Ok();
}

base::Error UnknownFormat() {
  return base::MakeError(base::kInvalidArgument,
                         "decode image: unknown format (PNG, JPEG and WebP are read)");
}

// ---- PNG ----

struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

base::Result<> PngBegin(PngImage& png, std::string_view bytes) {
  if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0) {
    return base::Fail("decode image: {}", png.image.message);
  }
  return base::Ok();
}

// The size in the IHDR chunk, which a PNG file must start with, read before
// libpng sees the file.
base::Result<> CheckPngHeader(std::string_view bytes) {
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") {
    return base::Fail("decode image: PNG without its header chunk");
  }
  auto be32 = [&](size_t at) {
    return (int64_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (int64_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (int64_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           int64_t{static_cast<unsigned char>(bytes[at + 3])};
  };
  return CheckSize(be32(16), be32(20));
}

base::Result<RgbaImage> DecodePng(std::string_view bytes) {
  QUOREL_RETURN_IF_ERROR(CheckPngHeader(bytes));
  PngImage png;
  QUOREL_RETURN_IF_ERROR(PngBegin(png, bytes));
  QUOREL_RETURN_IF_ERROR(CheckSize(png.image.width, png.image.height));
  png.image.format = PNG_FORMAT_RGBA;
  RgbaImage out{.width = static_cast<int>(png.image.width),
                .height = static_cast<int>(png.image.height)};
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  if (png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    return base::Fail("decode image: {}", png.image.message);
  }
  return out;
}

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void JpegFail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (a file cut short, stray bytes) are not printed; the decoder
// goes on as image viewers do.
void JpegQuiet(j_common_ptr) {}

struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegError err{};
  bool created = false;
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// The header of `bytes` read into `jpeg`. Callers own a JpegDecoder and call
// this first; libjpeg reports errors by a jump back here.
bool JpegReadHeader(JpegDecoder& jpeg, std::string_view bytes) {
  jpeg.info.err = jpeg_std_error(&jpeg.err.mgr);
  jpeg.err.mgr.error_exit = JpegFail;
  jpeg.err.mgr.output_message = JpegQuiet;
  if (setjmp(jpeg.err.jump) != 0) return false;
  jpeg_create_decompress(&jpeg.info);
  jpeg.created = true;
  jpeg.info.mem->max_memory_to_use = kMaxJpegWorkMemory;
  jpeg_mem_src(&jpeg.info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&jpeg.info, TRUE);
  return true;
}

// The largest of 1, 2, 4, 8 that keeps the longer side at least `min_side`.
unsigned JpegScale(int64_t longer, int min_side) {
  if (min_side <= 0) return 1;
  unsigned denom = 1;
  while (denom < 8 && (longer + denom * 2 - 1) / (denom * 2) >= min_side) denom *= 2;
  return denom;
}

base::Result<RgbaImage> DecodeJpeg(std::string_view bytes, int min_side) {
  JpegDecoder jpeg;
  if (!JpegReadHeader(jpeg, bytes)) return base::Fail("decode image: {}", jpeg.err.message);
  QUOREL_RETURN_IF_ERROR(CheckSize(jpeg.info.image_width, jpeg.info.image_height));
  // libjpeg's errors jump back to the setjmp below: every object with a
  // destructor lives from before it.
  RgbaImage out;
  const bool cmyk =
      jpeg.info.jpeg_color_space == JCS_CMYK || jpeg.info.jpeg_color_space == JCS_YCCK;
  if (setjmp(jpeg.err.jump) != 0) return base::Fail("decode image: {}", jpeg.err.message);
  jpeg.info.scale_num = 1;
  jpeg.info.scale_denom =
      JpegScale(std::max(jpeg.info.image_width, jpeg.info.image_height), min_side);
  jpeg.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&jpeg.info);
  out.width = static_cast<int>(jpeg.info.output_width);
  out.height = static_cast<int>(jpeg.info.output_height);
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  const bool inverted = jpeg.info.saw_Adobe_marker;
  while (jpeg.info.output_scanline < jpeg.info.output_height) {
    auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data()) +
                static_cast<size_t>(jpeg.info.output_scanline) * out.width * 4;
    JSAMPROW rows[1] = {dst};
    if (jpeg_read_scanlines(&jpeg.info, rows, 1) != 1) break;
    if (!cmyk) continue;
    // Four inks to RGB in place; Adobe's files store them inverted.
    for (int x = 0; x < out.width; ++x) {
      unsigned char* p = dst + static_cast<size_t>(x) * 4;
      unsigned c = p[0], m = p[1], y = p[2], k = p[3];
      if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
      p[0] = static_cast<unsigned char>(c * k / 255);
      p[1] = static_cast<unsigned char>(m * k / 255);
      p[2] = static_cast<unsigned char>(y * k / 255);
      p[3] = 255;
    }
  }
  jpeg_finish_decompress(&jpeg.info);
  return out;
}

// ---- WebP ----

base::Result<ImageSize> WebpSize(std::string_view bytes) {
  int w = 0;
  int h = 0;
  if (WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h) == 0) {
    return base::Fail("decode image: not a readable WebP file");
  }
  return ImageSize{w, h};
}

base::Result<RgbaImage> DecodeWebp(std::string_view bytes) {
  QUOREL_ASSIGN_OR_RETURN(ImageSize size, WebpSize(bytes));
  QUOREL_RETURN_IF_ERROR(CheckSize(size.width, size.height));
  RgbaImage out{.width = size.width, .height = size.height};
  out.pixels.resize(static_cast<size_t>(out.width) * out.height * 4);
  if (WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                         reinterpret_cast<uint8_t*>(out.pixels.data()), out.pixels.size(),
                         out.width * 4) == nullptr) {
    return base::Fail("decode image: broken WebP data");
  }
  return out;
}

// ---- encoding ----

void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

}  // namespace

base::Result<ImageSize> ImageSizeOf(std::string_view bytes) {
  switch (Sniff(bytes)) {
    case Kind::kPng: {
      PngImage png;
      QUOREL_RETURN_IF_ERROR(PngBegin(png, bytes));
      return ImageSize{static_cast<int>(std::min<png_uint_32>(png.image.width, INT_MAX)),
                       static_cast<int>(std::min<png_uint_32>(png.image.height, INT_MAX))};
    }
    case Kind::kJpeg: {
      JpegDecoder jpeg;
      if (!JpegReadHeader(jpeg, bytes)) return base::Fail("decode image: {}", jpeg.err.message);
      return ImageSize{static_cast<int>(jpeg.info.image_width),
                       static_cast<int>(jpeg.info.image_height)};
    }
    case Kind::kWebp:
      return WebpSize(bytes);
    case Kind::kUnknown:
      break;
  }
  return UnknownFormat();
}

base::Result<RgbaImage> DecodeImage(std::string_view bytes, int min_side) {
  switch (Sniff(bytes)) {
    case Kind::kPng:
      return DecodePng(bytes);
    case Kind::kJpeg:
      return DecodeJpeg(bytes, min_side);
    case Kind::kWebp:
      return DecodeWebp(bytes);
    case Kind::kUnknown:
      break;
  }
  return UnknownFormat();
}

RgbaImage ResizeRgba(const RgbaImage& image, int width, int height) {
  RgbaImage out{.width = std::max(1, width), .height = std::max(1, height)};
  out.pixels.assign(static_cast<size_t>(out.width) * out.height * 4, '\0');
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<size_t>(image.width) * image.height * 4) {
    return out;
  }
  // Where each output column and row samples the source: the two neighbours
  // and the weight of the second, pixel centres aligned.
  struct Tap {
    size_t first;
    size_t second;
    float weight;
  };
  auto taps = [](int from, int to) {
    std::vector<Tap> result(static_cast<size_t>(to));
    const double ratio = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
      double at = (i + 0.5) * ratio - 0.5;
      at = std::clamp(at, 0.0, static_cast<double>(from - 1));
      const auto first = static_cast<size_t>(at);
      const size_t second = std::min(first + 1, static_cast<size_t>(from - 1));
      result[static_cast<size_t>(i)] = {first, second, static_cast<float>(at - first)};
    }
    return result;
  };
  const std::vector<Tap> columns = taps(image.width, out.width);
  const std::vector<Tap> rows = taps(image.height, out.height);
  const auto* src = reinterpret_cast<const unsigned char*>(image.pixels.data());
  auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
  const size_t stride = static_cast<size_t>(image.width) * 4;
  for (const Tap& row : rows) {
    const unsigned char* top = src + row.first * stride;
    const unsigned char* bottom = src + row.second * stride;
    for (const Tap& col : columns) {
      for (size_t c = 0; c < 4; ++c) {
        const float a = top[col.first * 4 + c] +
                        (top[col.second * 4 + c] - top[col.first * 4 + c]) * col.weight;
        const float b = bottom[col.first * 4 + c] +
                        (bottom[col.second * 4 + c] - bottom[col.first * 4 + c]) * col.weight;
        const float v = a + (b - a) * row.weight;
        *dst++ = static_cast<unsigned char>(std::clamp(v + 0.5f, 0.0f, 255.0f));
      }
    }
  }
  return out;
}

base::Result<std::string> ResizeImageForVLM(std::string_view image_base64, int max_side) {
  QUOREL_ASSIGN_OR_RETURN(std::string bytes, base::DecodeBase64(image_base64));
  max_side = std::max(1, max_side);
  QUOREL_ASSIGN_OR_RETURN(RgbaImage image, DecodeImage(bytes, max_side));
  QUOREL_ASSIGN_OR_RETURN(ImageSize size, ImageSizeOf(bytes));
  if (std::max(size.width, size.height) <= max_side) return std::string(image_base64);

  // The scale is taken from the file's own size; a JPEG decoded smaller only
  // saves work.
  const double scale = static_cast<double>(max_side) / std::max(size.width, size.height);
  const int nw = std::max(1, static_cast<int>(size.width * scale));
  const int nh = std::max(1, static_cast<int>(size.height * scale));
  const RgbaImage small = ResizeRgba(image, nw, nh);
  std::string encoded;
  const int ok = Sniff(bytes) == Kind::kJpeg
                     ? stbi_write_jpg_to_func(Append, &encoded, nw, nh, 4, small.pixels.data(),
                                              kVLMJPEGQuality)
                     : stbi_write_png_to_func(Append, &encoded, nw, nh, 4, small.pixels.data(),
                                              nw * 4);
  if (ok == 0 || encoded.empty()) return base::Fail("encode image: failed");
  return base::EncodeBase64(encoded);
}

}  // namespace quorel::app
