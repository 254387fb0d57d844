#include "internal/imgdecode/decode.h"

#include <algorithm>
#include <climits>
#include <condition_variable>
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

#include <png.h>
#include <zlib.h>

#include "internal/base/base64.h"
#include "internal/imgdecode/decoders.h"
#include "internal/imgdecode/readers.h"

namespace quorel::imgdecode {
namespace {

// ---- PNG headers ----

struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
  PngImage(const PngImage&) = delete;
  PngImage& operator=(const PngImage&) = delete;
};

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

// Whether every pixel of `image` is opaque.
bool Opaque(const RgbaImage& image) {
  const auto* p = reinterpret_cast<const unsigned char*>(image.pixels.data());
  const size_t n = image.pixels.size();
  for (size_t i = 3; i < n; i += 4) {
    if (p[i] != 255) return false;
  }
  return true;
}

}  // namespace

ImageSize ReducedSize(ImageSize size, int max_side) {
  const int64_t longer = std::max(size.width, size.height);
  if (max_side <= 0 || longer <= max_side) return size;
  return {static_cast<int>(std::max<int64_t>(1, int64_t{size.width} * max_side / longer)),
          static_cast<int>(std::max<int64_t>(1, int64_t{size.height} * max_side / longer))};
}

namespace {

// A decoded picture keeps the contract whatever its file claimed (a GIF
// frame larger than its screen, say): within `max_side`, its pixels exactly
// its size; anything else is a damaged file.
base::Result<RgbaImage> Whole(base::Result<RgbaImage> image, int max_side) {
  if (!image) return image;
  const bool whole = image->width > 0 && image->height > 0 && image->width <= max_side &&
                     image->height <= max_side &&
                     image->pixels.size() == size_t(image->width) * size_t(image->height) * 4;
  if (!whole)
    return base::Fail(base::kInvalidArgument, "damaged image: its picture does not match its size");
  return image;
}

}  // namespace

base::Result<RgbaImage> Decode(std::string_view bytes, Format format, int max_side) {
  max_side = std::clamp(max_side, kMinReducedSide, kMaxReducedSide);
  if (format == kPng) return Whole(DecodePng(bytes, max_side), max_side);
  if (format == kJpeg) return Whole(DecodeJpeg(bytes, max_side), max_side);
  if (format == kGif) return Whole(DecodeGif(bytes, max_side), max_side);
  if (format == kTiff) return Whole(DecodeTiff(bytes, max_side), max_side);
  if (format == kWebp) return Whole(DecodeWebp(bytes, max_side), max_side);
  return base::Fail(base::kInvalidArgument, "no decoder for {}",
                    format.empty() ? "unknown" : format);
}

base::Result<ImageSize> ReadSize(std::string_view bytes, Format format) {
  if (format == kPng) {
    PngImage png;
    if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0) {
      return base::Fail("png: {}", png.image.message);
    }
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

base::Result<ImageSize> DecodeToPngBase64(std::string_view bytes, Format format, int max_side,
                                          std::string& out) {
  QUOREL_ASSIGN_OR_RETURN(const RgbaImage image, Decode(bytes, format, max_side));
  const ImageSize size{image.width, image.height};
  const int channels = Opaque(image) ? 3 : 4;
  Base64Sink sink(out);
  PngStream png([&sink](const unsigned char* data, size_t n) { sink.Write(data, n); });
  out.reserve(out.size() + PngBound(size.width, size.height, channels) / 3 * 4 + 4);
  QUOREL_RETURN_IF_ERROR(png.Start(size.width, size.height, channels));
  const auto* pixels = reinterpret_cast<const unsigned char*>(image.pixels.data());
  std::vector<unsigned char> rgb(channels == 3 ? static_cast<size_t>(size.width) * 3 : 0);
  for (int y = 0; y < size.height; ++y) {
    const unsigned char* row = pixels + static_cast<size_t>(y) * size.width * 4;
    if (channels == 3) {
      for (int x = 0; x < size.width; ++x) {
        std::memcpy(&rgb[static_cast<size_t>(x) * 3], row + static_cast<size_t>(x) * 4, 3);
      }
      row = rgb.data();
    }
    QUOREL_RETURN_IF_ERROR(png.Row(row));
  }
  QUOREL_RETURN_IF_ERROR(png.Finish());
  sink.Finish();
  return size;
}

}  // namespace quorel::imgdecode
