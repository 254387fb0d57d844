#include "internal/imgdecode/decode.h"

// libjpeg's header needs FILE and size_t declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <algorithm>
#include <bit>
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
#include "internal/imgdecode/canvas_check.h"
#include "internal/imgdecode/readers.h"

namespace quorel::imgdecode {
namespace {

RgbaImage Blank(int width, int height) {
  RgbaImage out{.width = width, .height = height};
  out.pixels.assign(static_cast<size_t>(width) * height * 4, '\0');
  return out;
}

// Room for the pixels of a picture the decoder fills whole, not cleared
// first: when decoding fails, the picture is dropped unread.
RgbaImage Unfilled(int width, int height) {
  RgbaImage out{.width = width, .height = height};
  out.pixels.resize_and_overwrite(static_cast<size_t>(width) * height * 4,
                                  [](char*, size_t n) { return n; });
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

// The file has passed CheckCanvas.
base::Result<RgbaImage> DecodePngFile(std::string_view bytes) {
  PngImage png;
  QUOREL_RETURN_IF_ERROR(PngBegin(png, bytes));
  QUOREL_RETURN_IF_ERROR(CheckSize(png.image.width, png.image.height));
  png.image.format = PNG_FORMAT_RGBA;
  RgbaImage out = Unfilled(static_cast<int>(png.image.width), static_cast<int>(png.image.height));
  if (png_image_finish_read(&png.image, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    return base::Fail("png: {}", png.image.message);
  }
  return out;
}

// ---- JPEG ----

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

// The largest of 1, 2, 4, 8 that keeps the longer side at least `min_side`.
unsigned JpegScale(int64_t longer, int min_side) {
  if (min_side <= 0) return 1;
  unsigned denom = 1;
  while (denom < 8 && (longer + denom * 2 - 1) / (denom * 2) >= min_side) denom *= 2;
  return denom;
}

// Every object with a destructor lives from before the setjmp: libjpeg's
// errors jump back to it. The rows are kept as they come, so a file whose
// data ends early (libjpeg would go on with grey) takes only the rows its
// data reached: the picture is cut there.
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
  // A progressive file is read whole by now: where its data ended, its
  // picture is coarser, not missing.
  jpeg.err.data_ended = false;
  out.width = static_cast<int>(jpeg.info.output_width);
  const size_t row_bytes = static_cast<size_t>(out.width) * 4;
  // A file that ends as a whole one does gets its room at once; the rows of
  // any other are kept as they come.
  if (bytes.ends_with("\xff\xd9")) out.pixels.reserve(row_bytes * jpeg.info.output_height);
  const bool inverted = jpeg.info.saw_Adobe_marker;
  while (jpeg.info.output_scanline < jpeg.info.output_height) {
    const size_t done = jpeg.info.output_scanline;
    out.pixels.resize((done + 1) * row_bytes);
    auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data()) + done * row_bytes;
    JSAMPROW rows[1] = {dst};
    if (jpeg_read_scanlines(&jpeg.info, rows, 1) != 1 || jpeg.err.data_ended) {
      // No row came, or the rows of this band were drawn past the end of
      // the data: the picture ends at the last whole row.
      out.pixels.resize(done * row_bytes);
      break;
    }
    if (cmyk) CmykToRgb(dst, out.width, inverted, 4);
  }
  out.height = static_cast<int>(out.pixels.size() / row_bytes);
  if (out.height == 0) {
    return base::Error(kDataEndsEarly, fmt::format("jpeg: {}", kDataEndsEarly.text));
  }
  if (!jpeg.err.data_ended) jpeg_finish_decompress(&jpeg.info);
  return out;
}

// ---- GIF ----

// The first frame drawn on the logical screen, transparent elsewhere. The
// screen is cut at the frame's right and bottom edges (only transparency
// lies beyond them); when what is left is still more than four times the
// frame and over a megapixel (a few bytes may place a small frame far into
// a huge screen), the frame alone is the picture. The frame's rows are kept
// as they come, so a file whose data ends early takes only the rows it
// reached before it is refused. The file has passed CheckCanvas.
base::Result<RgbaImage> DecodeGifFile(std::string_view bytes) {
  GifFile file(bytes);
  GifFileType* gif = file.gif();
  if (gif == nullptr) return file.error();
  QUOREL_ASSIGN_OR_RETURN(const int transparent, file.FirstFrame());
  const GifImageDesc desc = gif->Image;
  const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
  if (map == nullptr) return base::Fail("gif: no colour table");
  const auto width = static_cast<size_t>(desc.Width);
  // The rows in the order the file gives them, and where each one goes.
  std::vector<GifByteType> index;
  std::vector<int> row_of;
  row_of.reserve(static_cast<size_t>(desc.Height));
  auto read_row = [&](int y) {
    index.resize(index.size() + width);
    row_of.push_back(y);
    return DGifGetLine(gif, index.data() + index.size() - width, desc.Width) != GIF_ERROR;
  };
  if (desc.Interlace) {
    constexpr int kStart[] = {0, 4, 2, 1};
    constexpr int kStep[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass) {
      for (int y = kStart[pass]; y < desc.Height; y += kStep[pass]) {
        if (!read_row(y)) return file.error();
      }
    }
  } else {
    for (int y = 0; y < desc.Height; ++y) {
      if (!read_row(y)) return file.error();
    }
  }
  int left = desc.Left;
  int top = desc.Top;
  int canvas_width = std::max(1, std::min(gif->SWidth, left + desc.Width));
  int canvas_height = std::max(1, std::min(gif->SHeight, top + desc.Height));
  if (static_cast<int64_t>(canvas_width) * canvas_height >
      std::max<int64_t>(4 * index.size(), 1 << 20)) {
    left = top = 0;
    canvas_width = desc.Width;
    canvas_height = desc.Height;
  }
  RgbaImage out = Blank(canvas_width, canvas_height);
  auto* dst = reinterpret_cast<unsigned char*>(out.pixels.data());
  for (size_t r = 0; r < row_of.size(); ++r) {
    const int sy = top + row_of[r];
    if (sy < 0 || sy >= out.height) continue;
    for (int x = 0; x < desc.Width; ++x) {
      const int sx = left + x;
      if (sx < 0 || sx >= out.width) continue;
      const int i = index[r * width + static_cast<size_t>(x)];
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

// ---- TIFF ----

// The file has passed CheckCanvas: its strips or tiles lie inside it.
// libtiff writes each pixel as one 32-bit value of red, green, blue and
// alpha from the lowest byte up, which in memory is RGBA on this machine.
base::Result<RgbaImage> DecodeTiffFile(std::string_view bytes) {
  static_assert(std::endian::native == std::endian::little);
  TiffFile file(bytes);
  QUOREL_ASSIGN_OR_RETURN(const ImageSize size, file.Dimensions());
  const auto width = static_cast<uint32_t>(size.width);
  const auto height = static_cast<uint32_t>(size.height);
  // Cleared: a strip that fails to decode leaves its rows as they were.
  RgbaImage out = Blank(static_cast<int>(width), static_cast<int>(height));
  if (TIFFReadRGBAImageOriented(file.tif(), width, height,
                                reinterpret_cast<uint32_t*>(out.pixels.data()), ORIENTATION_TOPLEFT,
                                0) != 1) {
    return file.Fail("broken image data");
  }
  return out;
}

// ---- WebP ----

// The file has passed CheckCanvas: libwebp has read every header of its
// frame. A successful decode writes every byte, and when the data ends
// early only the rows reached were ever touched.
base::Result<RgbaImage> DecodeWebpFile(std::string_view bytes) {
  QUOREL_ASSIGN_OR_RETURN(const ImageSize size, WebpSize(bytes));
  QUOREL_RETURN_IF_ERROR(CheckSize(size.width, size.height));
  RgbaImage out = Unfilled(size.width, size.height);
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
    png_set_IHDR(png_, info_, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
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
    const unsigned char trailer[4] = {
        static_cast<unsigned char>(adler_ >> 24), static_cast<unsigned char>(adler_ >> 16),
        static_cast<unsigned char>(adler_ >> 8), static_cast<unsigned char>(adler_)};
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
  static void OnWrite(png_structp png, png_bytep data, size_t size) {
    Self(png)->sink_(data, size);
  }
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
  jpeg.err.data_ended = false;  // a progressive file is read whole by now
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
    if (jpeg_read_scanlines(&jpeg.info, rows, 1) != 1 || jpeg.err.data_ended) {
      // No row came, or the rows of this band were drawn past the end of
      // the data: the picture ends at the last whole row.
      return base::Error(kDataEndsEarly, fmt::format("jpeg: {}", kDataEndsEarly.text));
    }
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
  QUOREL_RETURN_IF_ERROR(CheckCanvas(bytes, format));
  if (format == kPng) return DecodePngFile(bytes);
  if (format == kJpeg) return DecodeJpegFile(bytes, min_side);
  if (format == kGif) return DecodeGifFile(bytes);
  if (format == kTiff) return DecodeTiffFile(bytes);
  return DecodeWebpFile(bytes);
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

base::Result<ImageSize> DecodeToPngBase64(std::string_view bytes, Format format, std::string& out) {
  QUOREL_RETURN_IF_ERROR(CheckCanvas(bytes, format));
  const size_t mark = out.size();
  if (format == kJpeg) {
    Base64Sink sink(out);
    PngStream png([&sink](const unsigned char* data, size_t size) { sink.Write(data, size); });
    base::Result<ImageSize> size = JpegToPng(bytes, png, out);
    if (size) {
      QUOREL_RETURN_IF_ERROR(png.Finish());
      sink.Finish();
      return size;
    }
    if (!size.error().Is(kDataEndsEarly)) return size;
    // Cut short: the rows its data reached, as Decode gives them.
    out.resize(mark);
  }
  QUOREL_ASSIGN_OR_RETURN(const RgbaImage image, Decode(bytes, format));
  Base64Sink sink(out);
  PngStream png([&sink](const unsigned char* data, size_t size) { sink.Write(data, size); });
  const ImageSize size{image.width, image.height};
  out.reserve(out.size() + PngBound(size.width, size.height, 4) / 3 * 4 + 4);
  QUOREL_RETURN_IF_ERROR(png.Start(size.width, size.height, 4));
  const auto* pixels = reinterpret_cast<const unsigned char*>(image.pixels.data());
  for (int y = 0; y < size.height; ++y) {
    QUOREL_RETURN_IF_ERROR(png.Row(pixels + static_cast<size_t>(y) * size.width * 4));
  }
  QUOREL_RETURN_IF_ERROR(png.Finish());
  sink.Finish();
  return size;
}

}  // namespace quorel::imgdecode
