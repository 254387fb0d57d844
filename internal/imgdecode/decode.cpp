#include "internal/imgdecode/decode.h"

// libjpeg's header needs FILE and size_t declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <zlib.h>

#include "internal/base/base64.h"

namespace quorel::imgdecode {
namespace {

// libjpeg keeps whole-image buffers (progressive files) only up to this much.
constexpr long kMaxJpegWorkMemory = 256L * 1024 * 1024;

base::Result<> CheckSize(int64_t width, int64_t height) {
  // Divided, not multiplied: a header may announce 2^32 - 1 on each side.
  if (width <= 0 || height <= 0 || width > kMaxDecodePixels / height) {
    return base::Fail("{}: {}x{}", kTooLargeToDecode, width, height);
  }
  return base::Ok();
}

RgbaImage Blank(int width, int height) {
  RgbaImage out{.width = width, .height = height};
  out.pixels.assign(static_cast<size_t>(width) * height * 4, '\0');
  return out;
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
    return base::Fail("png: {}", png.image.message);
  }
  return base::Ok();
}

base::Result<RgbaImage> DecodePngFile(std::string_view bytes) {
  // The size in the IHDR chunk, which a PNG file must start with, read before
  // libpng sees the file.
  if (bytes.size() < 24 || bytes.substr(12, 4) != "IHDR") {
    return base::Fail("png: the header chunk is missing");
  }
  auto be32 = [&](size_t at) {
    return (int64_t{static_cast<unsigned char>(bytes[at])} << 24) |
           (int64_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
           (int64_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
           int64_t{static_cast<unsigned char>(bytes[at + 3])};
  };
  QUOREL_RETURN_IF_ERROR(CheckSize(be32(16), be32(20)));
  PngImage png;
  QUOREL_RETURN_IF_ERROR(PngBegin(png, bytes));
  QUOREL_RETURN_IF_ERROR(CheckSize(png.image.width, png.image.height));
  png.image.format = PNG_FORMAT_RGBA;
  RgbaImage out = Blank(static_cast<int>(png.image.width), static_cast<int>(png.image.height));
  if (png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    return base::Fail("png: {}", png.image.message);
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

// Warnings (a file cut short, stray bytes) are not printed; the decoder goes
// on as image viewers do.
void JpegQuiet(j_common_ptr) {}

// A row of four inks turned into RGB in place, `channels` (3, or 4 with an
// opaque alpha) bytes a pixel; Adobe's files store the inks inverted.
void CmykToRgb(unsigned char* row, int width, bool inverted, int channels) {
  for (int x = 0; x < width; ++x) {
    const unsigned char* in = row + static_cast<size_t>(x) * 4;
    unsigned c = in[0], m = in[1], y = in[2], k = in[3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    unsigned char* p = row + static_cast<size_t>(x) * channels;
    p[0] = static_cast<unsigned char>(c * k / 255);
    p[1] = static_cast<unsigned char>(m * k / 255);
    p[2] = static_cast<unsigned char>(y * k / 255);
    if (channels == 4) p[3] = 255;
  }
}

struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegError err{};
  bool created = false;
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// The header of `bytes` read into `jpeg`; false (the message in jpeg.err)
// when libjpeg refused it. Callers own the JpegDecoder and set their own
// jump point before decoding on.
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

// Every object with a destructor lives from before the setjmp: libjpeg's
// errors jump back to it.
base::Result<RgbaImage> DecodeJpegFile(std::string_view bytes, int min_side) {
  JpegDecoder jpeg;
  RgbaImage out;
  if (!JpegReadHeader(jpeg, bytes)) return base::Fail("jpeg: {}", jpeg.err.message);
  if (setjmp(jpeg.err.jump) != 0) return base::Fail("jpeg: {}", jpeg.err.message);
  QUOREL_RETURN_IF_ERROR(CheckSize(jpeg.info.image_width, jpeg.info.image_height));
  const bool cmyk =
      jpeg.info.jpeg_color_space == JCS_CMYK || jpeg.info.jpeg_color_space == JCS_YCCK;
  jpeg.info.scale_num = 1;
  jpeg.info.scale_denom =
      JpegScale(std::max(jpeg.info.image_width, jpeg.info.image_height), min_side);
  jpeg.info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
  jpeg_start_decompress(&jpeg.info);
  out = Blank(static_cast<int>(jpeg.info.output_width), static_cast<int>(jpeg.info.output_height));
  const bool inverted = jpeg.info.saw_Adobe_marker;
  while (jpeg.info.output_scanline < jpeg.info.output_height) {
    auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data()) +
                static_cast<size_t>(jpeg.info.output_scanline) * out.width * 4;
    JSAMPROW rows[1] = {dst};
    if (jpeg_read_scanlines(&jpeg.info, rows, 1) != 1) break;
    if (cmyk) CmykToRgb(dst, out.width, inverted, 4);
  }
  jpeg_finish_decompress(&jpeg.info);
  return out;
}

// ---- GIF ----

struct GifSource {
  std::string_view bytes;
  size_t at = 0;
};

int GifRead(GifFileType* gif, GifByteType* into, int want) {
  auto* src = static_cast<GifSource*>(gif->UserData);
  const size_t n = std::min(static_cast<size_t>(std::max(want, 0)), src->bytes.size() - src->at);
  std::memcpy(into, src->bytes.data() + src->at, n);
  src->at += n;
  return static_cast<int>(n);
}

struct GifCloser {
  void operator()(GifFileType* gif) const {
    int err = 0;
    DGifCloseFile(gif, &err);
  }
};

base::Error GifError(int code) {
  const char* text = GifErrorString(code);
  return base::MakeError("gif: {}", text != nullptr ? text : "broken file");
}

// The first frame drawn on the logical screen, transparent elsewhere.
base::Result<RgbaImage> DecodeGifFile(std::string_view bytes) {
  GifSource src{bytes};
  int err = 0;
  std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&src, GifRead, &err));
  if (gif == nullptr) return GifError(err);
  QUOREL_RETURN_IF_ERROR(CheckSize(gif->SWidth, gif->SHeight));
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif.get(), &type) == GIF_ERROR) return GifError(gif->Error);
    if (type == TERMINATE_RECORD_TYPE) return base::Fail("gif: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif.get(), &code, &ext) == GIF_ERROR) return GifError(gif->Error);
      while (ext != nullptr) {
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1) != 0) {
          transparent = ext[4];
        }
        code = CONTINUE_EXT_FUNC_CODE;
        if (DGifGetExtensionNext(gif.get(), &ext) == GIF_ERROR) return GifError(gif->Error);
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif.get()) == GIF_ERROR) return GifError(gif->Error);
    const GifImageDesc& desc = gif->Image;
    QUOREL_RETURN_IF_ERROR(CheckSize(desc.Width, desc.Height));
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) return base::Fail("gif: no colour table");
    std::vector<GifByteType> index(static_cast<size_t>(desc.Width) * desc.Height);
    auto read_row = [&](int y) {
      return DGifGetLine(gif.get(), index.data() + static_cast<size_t>(y) * desc.Width,
                         desc.Width) != GIF_ERROR;
    };
    if (desc.Interlace) {
      constexpr int kStart[] = {0, 4, 2, 1};
      constexpr int kStep[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
          if (!read_row(y)) return GifError(gif->Error);
        }
      }
    } else {
      for (int y = 0; y < desc.Height; ++y) {
        if (!read_row(y)) return GifError(gif->Error);
      }
    }
    RgbaImage out = Blank(gif->SWidth, gif->SHeight);
    auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
    for (int y = 0; y < desc.Height; ++y) {
      const int sy = desc.Top + y;
      if (sy < 0 || sy >= out.height) continue;
      for (int x = 0; x < desc.Width; ++x) {
        const int sx = desc.Left + x;
        if (sx < 0 || sx >= out.width) continue;
        const int i = index[static_cast<size_t>(y) * desc.Width + x];
        if (i == transparent || i >= map->ColorCount) continue;
        unsigned char* p = dst + (static_cast<size_t>(sy) * out.width + sx) * 4;
        p[0] = map->Colors[i].Red;
        p[1] = map->Colors[i].Green;
        p[2] = map->Colors[i].Blue;
        p[3] = 255;
      }
    }
    return out;
  }
}

// ---- TIFF ----

struct TiffSource {
  std::string_view bytes;
  toff_t at = 0;
};

tsize_t TiffRead(thandle_t h, tdata_t into, tsize_t want) {
  auto* src = static_cast<TiffSource*>(h);
  if (want <= 0 || src->at >= src->bytes.size()) return 0;
  const size_t n = std::min(static_cast<size_t>(want), src->bytes.size() - src->at);
  std::memcpy(into, src->bytes.data() + src->at, n);
  src->at += n;
  return static_cast<tsize_t>(n);
}
tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* src = static_cast<TiffSource*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = src->at;
  if (whence == SEEK_END) base = src->bytes.size();
  src->at = base + off;
  return src->at;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffSource*>(h)->bytes.size(); }
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

// libtiff reports through process-wide handlers; each thread keeps its own
// last message, and nothing is printed.
thread_local std::string tiff_message;
void TiffOnError(const char* module, const char* fmt, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  tiff_message = module != nullptr ? std::string(module) + ": " + text : text;
}
void TiffOnWarning(const char*, const char*, va_list) {}

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

base::Result<RgbaImage> DecodeTiffFile(std::string_view bytes) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(TiffOnError);
    TIFFSetWarningHandler(TiffOnWarning);
  });
  tiff_message.clear();
  TiffSource src{bytes};
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFClientOpen("image", "rm", &src, TiffRead, TiffWrite,
                                                       TiffSeek, TiffClose, TiffSize, TiffMap,
                                                       TiffUnmap));
  auto fail = [](std::string_view what) {
    return base::MakeError("tiff: {}", tiff_message.empty() ? what : tiff_message);
  };
  if (tif == nullptr) return fail("not a readable file");
  uint32_t width = 0;
  uint32_t height = 0;
  if (TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height) != 1) {
    return fail("no image size");
  }
  QUOREL_RETURN_IF_ERROR(CheckSize(width, height));
  std::vector<uint32_t> raster(static_cast<size_t>(width) * height);
  if (TIFFReadRGBAImageOriented(tif.get(), width, height, raster.data(), ORIENTATION_TOPLEFT,
                                0) != 1) {
    return fail("broken image data");
  }
  RgbaImage out = Blank(static_cast<int>(width), static_cast<int>(height));
  auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
  for (const uint32_t px : raster) {
    *dst++ = static_cast<unsigned char>(TIFFGetR(px));
    *dst++ = static_cast<unsigned char>(TIFFGetG(px));
    *dst++ = static_cast<unsigned char>(TIFFGetB(px));
    *dst++ = static_cast<unsigned char>(TIFFGetA(px));
  }
  return out;
}

// ---- WebP ----

base::Result<ImageSize> WebpSize(std::string_view bytes) {
  int w = 0;
  int h = 0;
  if (WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h) == 0) {
    return base::Fail("webp: not a readable file");
  }
  return ImageSize{w, h};
}

// Whether libwebp reads every header of the file's frame: its chunks, the
// bitstream's header and, for a lossless frame, its transforms and codes. A
// file a few bytes long may announce a frame of 64 MP. Given one pixel of
// room, the decoder stops with VP8_STATUS_INVALID_PARAM just where it would
// need the whole canvas, and a broken or cut file fails before that, so it
// is refused without the memory its announced size would take.
base::Result<> WebpHeadersRead(std::string_view bytes) {
  WebPDecoderConfig config;
  if (WebPInitDecoderConfig(&config) == 0) return base::Fail("webp: decoder unavailable");
  uint8_t pixel[4];
  config.output.colorspace = MODE_RGBA;
  config.output.is_external_memory = 1;
  config.output.u.RGBA.rgba = pixel;
  config.output.u.RGBA.stride = sizeof pixel;
  config.output.u.RGBA.size = sizeof pixel;
  const VP8StatusCode status =
      WebPDecode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &config);
  WebPFreeDecBuffer(&config.output);
  if (status != VP8_STATUS_OK && status != VP8_STATUS_INVALID_PARAM) {
    return base::Fail("webp: broken image data");
  }
  return base::Ok();
}

base::Result<RgbaImage> DecodeWebpFile(std::string_view bytes) {
  QUOREL_ASSIGN_OR_RETURN(const ImageSize size, WebpSize(bytes));
  QUOREL_RETURN_IF_ERROR(CheckSize(size.width, size.height));
  QUOREL_RETURN_IF_ERROR(WebpHeadersRead(bytes));
  RgbaImage out{.width = size.width, .height = size.height};
  // Not cleared first: a successful decode writes every byte, and when the
  // data ends early only the rows reached were ever touched.
  out.pixels.resize_and_overwrite(static_cast<size_t>(size.width) * size.height * 4,
                                  [](char*, size_t n) { return n; });
  if (WebPDecodeRGBAInto(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                         reinterpret_cast<uint8_t*>(out.pixels.data()), out.pixels.size(),
                         out.width * 4) == nullptr) {
    return base::Fail("webp: broken image data");
  }
  return out;
}


// ---- Streaming to a PNG file ----

// The bytes of a file as base64 text appended to a string, three bytes at a
// time; the last one or two wait for Finish.
class Base64Sink {
 public:
  explicit Base64Sink(std::string& out) : out_(out) {}
  void Write(const unsigned char* p, size_t n) {
    if (held_ > 0) {
      while (held_ < 3 && n > 0) carry_[held_++] = *p++, --n;
      if (held_ < 3) return;
      Emit(carry_, 3);
      held_ = 0;
    }
    const size_t whole = n / 3 * 3;
    Emit(p, whole);
    for (size_t i = whole; i < n; ++i) carry_[held_++] = p[i];
  }
  void Finish() {
    Emit(carry_, held_);
    held_ = 0;
  }

 private:
  void Emit(const unsigned char* p, size_t n) {
    if (n > 0) out_ += base::EncodeBase64({reinterpret_cast<const char*>(p), n});
  }
  std::string& out_;
  unsigned char carry_[3] = {};
  size_t held_ = 0;
};

// PNG's Sub filter: each byte less the one a pixel (`bpp` bytes) before it,
// eight bytes at a time with the borrow kept inside each byte.
void SubFilter(const unsigned char* row, unsigned char* out, size_t n, size_t bpp) {
  size_t i = 0;
  for (; i < bpp && i < n; ++i) out[i] = row[i];
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (; i + 8 <= n; i += 8) {
    uint64_t a = 0;
    uint64_t b = 0;
    std::memcpy(&a, row + i, 8);
    std::memcpy(&b, row + i - bpp, 8);
    const uint64_t d = ((a | kHigh) - (b & ~kHigh)) ^ ((a ^ ~b) & kHigh);
    std::memcpy(out + i, &d, 8);
  }
  for (; i < n; ++i) out[i] = static_cast<unsigned char>(row[i] - row[i - bpp]);
}

// A PNG file written row by row to a sink. Photos are noisy: the Sub filter
// with zlib's run-length matching at its fastest level costs a fraction of
// the default settings' time, for a file of about the same size. The rows
// are filtered as they come and gathered into bands deflated on other threads
// while the next rows are decoded; each band ends on a byte boundary, and
// the bands, joined in order, make the one zlib stream of the image data.
// libpng writes the header, the chunks and their checksums.
class PngStream {
 public:
  using Sink = std::function<void(const unsigned char*, size_t)>;
  explicit PngStream(Sink sink) : sink_(std::move(sink)) {}
  ~PngStream() {
    StopWorkers();
    if (png_ != nullptr) png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr);
  }
  PngStream(const PngStream&) = delete;
  PngStream& operator=(const PngStream&) = delete;

  base::Result<> Start(int width, int height, int channels) {
    png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning);
    if (png_ == nullptr) return base::Fail("png: out of memory");
    info_ = png_create_info_struct(png_);
    if (info_ == nullptr) return base::Fail("png: out of memory");
    if (setjmp(png_jmpbuf(png_)) != 0) return base::Fail("png: {}", message_);
    png_set_write_fn(png_, this, OnWrite, OnFlush);
    png_set_IHDR(png_, info_, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height),
                 8, channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png_, info_);
    channels_ = channels;
    row_bytes_ = static_cast<size_t>(width) * channels;
    band_rows_ = std::max<size_t>(1, kBandBytes / (row_bytes_ + 1));
    // The zlib header: Deflate, 32 KiB window, fastest level.
    static constexpr unsigned char kZlibHeader[2] = {0x78, 0x01};
    return WriteChunk("IDAT", kZlibHeader, sizeof kZlibHeader);
  }
  base::Result<> Row(const unsigned char* row) {
    if (band_.empty()) {
      if (!spare_rows_.empty()) {
        band_ = std::move(spare_rows_.back());
        spare_rows_.pop_back();
        band_.clear();
      }
      band_.reserve(band_rows_ * (row_bytes_ + 1));
    }
    const size_t at = band_.size();
    band_.resize(at + 1 + row_bytes_);
    band_[at] = 1;  // the Sub filter
    SubFilter(row, band_.data() + at + 1, row_bytes_, static_cast<size_t>(channels_));
    if (band_.size() >= band_rows_ * (row_bytes_ + 1)) return Submit(false);
    return base::Ok();
  }
  base::Result<> Finish() {
    QUOREL_RETURN_IF_ERROR(Submit(true));
    while (!pending_.empty()) QUOREL_RETURN_IF_ERROR(WriteOldest());
    const unsigned char trailer[4] = {static_cast<unsigned char>(adler_ >> 24),
                                      static_cast<unsigned char>(adler_ >> 16),
                                      static_cast<unsigned char>(adler_ >> 8),
                                      static_cast<unsigned char>(adler_)};
    QUOREL_RETURN_IF_ERROR(WriteChunk("IDAT", trailer, sizeof trailer));
    return WriteChunk("IEND", nullptr, 0);
  }

 private:
  static constexpr size_t kBandBytes = 512 * 1024;
  static constexpr size_t kMaxThreads = 8;

  // Buffers go back and forth between this thread and the workers rather
  // than being allocated for every band: fresh memory costs a page fault per
  // page, more than deflating at this level.
  struct Band {
    std::vector<unsigned char> data;  // raw Deflate
    std::vector<unsigned char> rows;  // the filtered rows, handed back
    uLong adler = 1;                  // of the filtered rows
    size_t len = 0;
    bool ok = false;
  };
  struct Job {
    std::vector<unsigned char> rows;
    std::vector<unsigned char> out;
    bool last = false;
    std::promise<Band> done;
  };

  // One deflater, reset for each band it is given.
  class Deflater {
   public:
    Deflater() { ok_ = deflateInit2(&zs_, 1, Z_DEFLATED, -15, 8, Z_RLE) == Z_OK; }
    ~Deflater() {
      if (ok_) deflateEnd(&zs_);
    }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    // Deflates a band of filtered rows into `out`.
    Band Run(std::vector<unsigned char> rows, std::vector<unsigned char> out, bool last) {
      Band band;
      band.data = std::move(out);
      band.rows = std::move(rows);
      const std::vector<unsigned char>& rows_in = band.rows;
      if (!ok_ || deflateReset(&zs_) != Z_OK) return band;
      try {
        band.adler = adler32(1, rows_in.data(), static_cast<uInt>(rows_in.size()));
        band.len = rows_in.size();
        band.data.resize(deflateBound(&zs_, static_cast<uLong>(rows_in.size())) + 16);
        zs_.next_in = const_cast<unsigned char*>(rows_in.data());
        zs_.avail_in = static_cast<uInt>(rows_in.size());
        zs_.next_out = band.data.data();
        zs_.avail_out = static_cast<uInt>(band.data.size());
        const int rc = deflate(&zs_, last ? Z_FINISH : Z_SYNC_FLUSH);
        if (last ? rc != Z_STREAM_END : (rc != Z_OK || zs_.avail_in != 0)) return band;
        band.data.resize(zs_.total_out);
        band.ok = true;
      } catch (const std::exception&) {
        band.ok = false;  // out of memory: the write fails below
      }
      return band;
    }

   private:
    z_stream zs_{};
    bool ok_ = false;
  };

  // A band goes to the workers, started with the second band (a small
  // picture is one band, deflated here); without threads, here too.
  base::Result<> Submit(bool last) {
    Job job{std::move(band_), {}, last, {}};
    band_ = {};
    if (!spare_out_.empty()) {
      job.out = std::move(spare_out_.back());
      spare_out_.pop_back();
    }
    pending_.push_back(job.done.get_future());
    if (!last) StartWorkers();
    if (workers_.empty()) {
      job.done.set_value(local_.Run(std::move(job.rows), std::move(job.out), job.last));
    } else {
      {
        std::lock_guard lock(mu_);
        jobs_.push_back(std::move(job));
      }
      cv_.notify_one();
    }
    while (pending_.size() > std::max<size_t>(1, workers_.size()))
      QUOREL_RETURN_IF_ERROR(WriteOldest());
    return base::Ok();
  }

  void StartWorkers() {
    if (workers_started_) return;
    workers_started_ = true;
    const size_t n = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxThreads);
    if (n < 2) return;
    try {
      for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // Fewer threads than hoped, or none: the bands go to those there are.
    }
  }

  void Work() noexcept {
    Deflater deflater;
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job.done.set_value(deflater.Run(std::move(job.rows), std::move(job.out), job.last));
    }
  }

  void StopWorkers() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    workers_.clear();  // joins; the jobs left are finished first
  }

  base::Result<> WriteOldest() {
    Band band;
    try {
      band = pending_.front().get();
    } catch (const std::exception&) {
      band.ok = false;  // a worker could not take the band
    }
    pending_.pop_front();
    if (!band.ok) return base::Fail("png: the image data could not be compressed");
    adler_ = adler32_combine(adler_, band.adler, static_cast<z_off_t>(band.len));
    QUOREL_RETURN_IF_ERROR(WriteChunk("IDAT", band.data.data(), band.data.size()));
    spare_rows_.push_back(std::move(band.rows));
    spare_out_.push_back(std::move(band.data));
    return base::Ok();
  }

  base::Result<> WriteChunk(const char* name, const unsigned char* data, size_t size) {
    if (setjmp(png_jmpbuf(png_)) != 0) return base::Fail("png: {}", message_);
    png_write_chunk(png_, reinterpret_cast<png_const_bytep>(name), data, size);
    return base::Ok();
  }

  static PngStream* Self(png_structp png) { return static_cast<PngStream*>(png_get_io_ptr(png)); }
  [[noreturn]] static void OnError(png_structp png, png_const_charp message) {
    static_cast<PngStream*>(png_get_error_ptr(png))->message_ = message;
    png_longjmp(png, 1);
  }
  static void OnWarning(png_structp, png_const_charp) {}
  static void OnWrite(png_structp png, png_bytep data, size_t size) { Self(png)->sink_(data, size); }
  static void OnFlush(png_structp) {}

  Sink sink_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::string message_;
  int channels_ = 0;
  size_t row_bytes_ = 0;
  size_t band_rows_ = 1;
  std::vector<unsigned char> band_;
  std::vector<std::vector<unsigned char>> spare_rows_;
  std::vector<std::vector<unsigned char>> spare_out_;
  std::deque<std::future<Band>> pending_;
  uLong adler_ = 1;
  Deflater local_;
  bool workers_started_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::vector<std::jthread> workers_;  // last: joined before the rest goes
};

// The largest PNG file the encoder can give for a picture: zlib's stored
// blocks and the chunk framing add well under one per cent to the rows.
size_t PngBound(int width, int height, int channels) {
  const size_t raw = static_cast<size_t>(height) * (1 + static_cast<size_t>(width) * channels);
  return raw + raw / 100 + 4096;
}

// JPEG rows decoded one at a time into `png`, as RGB. Every object with a
// destructor lives from before the setjmp: libjpeg's errors jump back to it.
base::Result<ImageSize> JpegToPng(std::string_view bytes, PngStream& png, std::string& out) {
  JpegDecoder jpeg;
  std::vector<unsigned char> row;
  if (!JpegReadHeader(jpeg, bytes)) return base::Fail("jpeg: {}", jpeg.err.message);
  if (setjmp(jpeg.err.jump) != 0) return base::Fail("jpeg: {}", jpeg.err.message);
  if (base::Result<> ok = CheckSize(jpeg.info.image_width, jpeg.info.image_height); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  const bool cmyk =
      jpeg.info.jpeg_color_space == JCS_CMYK || jpeg.info.jpeg_color_space == JCS_YCCK;
  jpeg.info.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&jpeg.info);
  const ImageSize size{static_cast<int>(jpeg.info.output_width),
                       static_cast<int>(jpeg.info.output_height)};
  row.resize(static_cast<size_t>(size.width) * (cmyk ? 4 : 3));
  out.reserve(out.size() + PngBound(size.width, size.height, 3) / 3 * 4 + 4);
  if (base::Result<> ok = png.Start(size.width, size.height, 3); !ok) {
    return std::unexpected(std::move(ok).error());
  }
  const bool inverted = jpeg.info.saw_Adobe_marker;
  while (jpeg.info.output_scanline < jpeg.info.output_height) {
    JSAMPROW rows[1] = {row.data()};
    if (jpeg_read_scanlines(&jpeg.info, rows, 1) != 1) break;
    if (cmyk) CmykToRgb(row.data(), size.width, inverted, 3);
    if (base::Result<> ok = png.Row(row.data()); !ok) {
      return std::unexpected(std::move(ok).error());
    }
  }
  jpeg_finish_decompress(&jpeg.info);
  return size;
}

}  // namespace

base::Result<RgbaImage> Decode(std::string_view bytes, Format format, int min_side) {
  if (format == kPng) return DecodePngFile(bytes);
  if (format == kJpeg) return DecodeJpegFile(bytes, min_side);
  if (format == kGif) return DecodeGifFile(bytes);
  if (format == kTiff) return DecodeTiffFile(bytes);
  if (format == kWebp) return DecodeWebpFile(bytes);
  return base::Fail(base::kInvalidArgument, "no decoder for {}",
                    format.empty() ? "unknown" : format);
}

base::Result<ImageSize> ReadSize(std::string_view bytes, Format format) {
  if (format == kPng) {
    PngImage png;
    QUOREL_RETURN_IF_ERROR(PngBegin(png, bytes));
    return ImageSize{static_cast<int>(std::min<png_uint_32>(png.image.width, INT_MAX)),
                     static_cast<int>(std::min<png_uint_32>(png.image.height, INT_MAX))};
  }
  if (format == kJpeg) {
    JpegDecoder jpeg;
    if (!JpegReadHeader(jpeg, bytes)) return base::Fail("jpeg: {}", jpeg.err.message);
    return ImageSize{static_cast<int>(jpeg.info.image_width),
                     static_cast<int>(jpeg.info.image_height)};
  }
  if (format == kWebp) return WebpSize(bytes);
  return base::Fail(base::kInvalidArgument, "no size reader for {}",
                    format.empty() ? "unknown" : format);
}

base::Result<std::string> EncodePng(const RgbaImage& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() < static_cast<size_t>(image.width) * image.height * 4) {
    return base::Fail("png: no pixels to encode");
  }
  PngImage png;
  png.image.width = static_cast<png_uint_32>(image.width);
  png.image.height = static_cast<png_uint_32>(image.height);
  png.image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (png_image_write_to_memory(&png.image, nullptr, &size, 0, image.pixels.data(), 0, nullptr) ==
      0) {
    return base::Fail("png: {}", png.image.message);
  }
  std::string out(size, '\0');
  if (png_image_write_to_memory(&png.image, out.data(), &size, 0, image.pixels.data(), 0,
                                nullptr) == 0) {
    return base::Fail("png: {}", png.image.message);
  }
  out.resize(size);
  return out;
}

}  // namespace quorel::imgdecode

namespace quorel::imgdecode {

base::Result<ImageSize> DecodeToPngBase64(std::string_view bytes, Format format,
                                          std::string& out) {
  Base64Sink sink(out);
  PngStream png([&sink](const unsigned char* data, size_t size) { sink.Write(data, size); });
  ImageSize size;
  if (format == kJpeg) {
    QUOREL_ASSIGN_OR_RETURN(size, JpegToPng(bytes, png, out));
  } else {
    QUOREL_ASSIGN_OR_RETURN(const RgbaImage image, Decode(bytes, format));
    size = {image.width, image.height};
    out.reserve(out.size() + PngBound(size.width, size.height, 4) / 3 * 4 + 4);
    QUOREL_RETURN_IF_ERROR(png.Start(size.width, size.height, 4));
    const auto* pixels = reinterpret_cast<const unsigned char*>(image.pixels.data());
    for (int y = 0; y < size.height; ++y) {
      QUOREL_RETURN_IF_ERROR(png.Row(pixels + static_cast<size_t>(y) * size.width * 4));
    }
  }
  QUOREL_RETURN_IF_ERROR(png.Finish());
  sink.Finish();
  return size;
}

}  // namespace quorel::imgdecode
