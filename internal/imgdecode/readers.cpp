/*
 * Lets libjpeg, giflib and libtiff read from bytes in memory, and turns their errors into return
 * values. A JPEG goes through JpegReadHeader, JpegStart and then JpegReadRow for each row; a fatal
 * error jumps back into whichever of them is running. The GIF and TIFF objects pass themselves to
 * their library as the handle its callbacks get back, and keep the read position between calls.
 * TIFF errors arrive by two routes, a handler for the file and a process-wide one, and failed()
 * joins them.
 */
#include "internal/imgdecode/readers.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

#include <jerror.h>
#include <webp/decode.h>


namespace quorel::imgdecode {
namespace {

// libjpeg requires error_exit not to return. The cast works because info->err points to the
// manager inside a JpegError. The jump target must belong to a function still running, so every
// function here that calls into libjpeg sets its own.
[[noreturn]] void JpegFail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings are not printed. Those that say the data ended (the file, or a
// scan cut by a marker) are noted, and so are those that say the data does
// not decode, unless the data had ended already (libjpeg then reads zeros).
void JpegQuiet(j_common_ptr) {}
void JpegNote(j_common_ptr info, int level) {
  // Levels from 0 up are trace messages; warnings come as -1.
  if (level >= 0) return;
  auto* err = reinterpret_cast<JpegError*>(info->err);
  switch (info->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
      err->data_ended = true;
      break;
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
      if (!err->data_ended) err->damaged = true;
      break;
    default:
      break;
  }
}

// libtiff also reports some errors through process-wide handlers only; each
// thread counts those, and nothing is printed.
thread_local uint64_t tiff_errors = 0;
thread_local std::string tiff_message;
void TiffOnError(const char* module, const char* fmt, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  ++tiff_errors;
  tiff_message = module != nullptr ? std::string(module) + ": " + text : text;
}
void TiffOnWarning(const char*, const char*, va_list) {}

tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
int TiffClose(thandle_t) { return 0; }
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

struct TiffOptionsFree {
  void operator()(TIFFOpenOptions* o) const { TIFFOpenOptionsFree(o); }
};

}  // namespace

// Dividing rounds down but refuses exactly the sizes whose product is over the limit: if the limit
// were 100 pixels and the height 30, the quotient 3 would let width 3 (90) pass and stop width 4
// (120). The tests for zero come first, so the division is always defined.
base::Result<> CheckSize(int64_t width, int64_t height) {
  // Divided, not multiplied: a header may announce 2^32 - 1 on each side.
  if (width <= 0 || height <= 0 || width > kMaxDecodeSide || height > kMaxDecodeSide ||
      width > kMaxDecodePixels / height) {
    return std::unexpected(TooLarge(width, height));
  }
  return base::Ok();
}

base::Error TooLarge(int64_t width, int64_t height, std::string_view why) {
  if (why.empty()) return base::MakeError(kTooLarge, "{}: {}x{}", kTooLargeToDecode, width, height);
  return base::MakeError(kTooLarge, "{}: {}x{} ({})", kTooLargeToDecode, width, height, why);
}

bool JpegReadHeader(JpegDecoder& jpeg, std::string_view bytes) {
  jpeg.info.err = jpeg_std_error(&jpeg.err.mgr);
  jpeg.err.mgr.error_exit = JpegFail;
  jpeg.err.mgr.output_message = JpegQuiet;
  jpeg.err.mgr.emit_message = JpegNote;
  // Set before the decompressor is created, since creating it can already fail; the error manager
  // must be in place by then too.
  if (setjmp(jpeg.err.jump) != 0) return false;
  jpeg_create_decompress(&jpeg.info);
  jpeg.created = true;
  // Whole-image buffers (a progressive file's coefficients) past this fail
  // in libjpeg itself; the decoder refuses them before asking.
  jpeg.info.mem->max_memory_to_use = static_cast<long>(kDecodeWorkMemory);
  // libjpeg keeps a pointer to the bytes and copies nothing, so they must stay alive until the
  // last row is read.
  jpeg_mem_src(&jpeg.info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&jpeg.info, TRUE);
  return true;
}

bool JpegStart(JpegDecoder& jpeg) {
  if (setjmp(jpeg.err.jump) != 0) return false;
  jpeg_start_decompress(&jpeg.info);
  return true;
}

// Gives 1 for a row read, 0 when libjpeg has none left to give, and -1 after a fatal error, whose
// text is then in err.message.
int JpegReadRow(JpegDecoder& jpeg, unsigned char* row) {
  if (setjmp(jpeg.err.jump) != 0) return -1;
  JSAMPROW rows[1] = {row};
  return static_cast<int>(jpeg_read_scanlines(&jpeg.info, rows, 1));
}

// DGifOpen reads the header through Read before it returns, so bytes_ has to be set by then.
GifFile::GifFile(std::string_view bytes) : bytes_(bytes) {
  gif_ = DGifOpen(this, Read, &open_error_);
}

GifFile::~GifFile() {
  int err = 0;
  if (gif_ != nullptr) DGifCloseFile(gif_, &err);
}

// Near the end it gives fewer bytes than asked: with 10 left, a request for 255 returns 10.
int GifFile::Read(GifFileType* gif, GifByteType* into, int want) {
  auto* self = static_cast<GifFile*>(gif->UserData);
  const size_t n =
      std::min(static_cast<size_t>(std::max(want, 0)), self->bytes_.size() - self->at_);
  std::memcpy(into, self->bytes_.data() + self->at_, n);
  self->at_ += n;
  return static_cast<int>(n);
}

// Walks the records up to the first image descriptor and stops there, leaving giflib ready to read
// that frame's pixels. Returns the transparent colour index, or -1 when no graphics control block
// before the frame names one.
base::Result<int> GifFile::FirstFrame() {
  QUOREL_RETURN_IF_ERROR(CheckSize(gif_->SWidth, gif_->SHeight));
  int transparent = -1;
  for (;;) {
    GifRecordType type = UNDEFINED_RECORD_TYPE;
    if (DGifGetRecordType(gif_, &type) == GIF_ERROR) return error();
    if (type == TERMINATE_RECORD_TYPE) return base::Fail("gif: no image in the file");
    if (type == EXTENSION_RECORD_TYPE) {
      int code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif_, &code, &ext) == GIF_ERROR) return error();
      while (ext != nullptr) {
        // ext[0] is the block's length, bit 0 of ext[1] says a transparent colour is set, and
        // ext[4] is its index.
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1) != 0) {
          transparent = ext[4];
        }
        // Later sub-blocks of the same extension must not be taken for a graphics control block.
        code = CONTINUE_EXT_FUNC_CODE;
        if (DGifGetExtensionNext(gif_, &ext) == GIF_ERROR) return error();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif_) == GIF_ERROR) return error();
    QUOREL_RETURN_IF_ERROR(CheckSize(gif_->Image.Width, gif_->Image.Height));
    return transparent;
  }
}

base::Error GifFile::error() const {
  const char* text = GifErrorString(gif_ != nullptr ? gif_->Error : open_error_);
  return base::MakeError("gif: {}", text != nullptr ? text : "broken file");
}

TiffFile::TiffFile(std::string_view bytes) : bytes_(bytes) {
  static std::once_flag quiet;
  std::call_once(quiet, [] {
    TIFFSetErrorHandler(TiffOnError);
    TIFFSetWarningHandler(TiffOnWarning);
  });
  // Taken before opening, so that errors during the open count too. The counter belongs to the
  // thread, so the object must be used on the thread that made it.
  errors_at_open_ = tiff_errors;
  std::unique_ptr<TIFFOpenOptions, TiffOptionsFree> options(TIFFOpenOptionsAlloc());
  if (options == nullptr) {
    failed_ = true;
    message_ = "out of memory";
    return;
  }
  TIFFOpenOptionsSetMaxSingleMemAlloc(options.get(), static_cast<tmsize_t>(kDecodeWorkMemory));
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), OnError, this);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), OnWarning, this);
  // The "m" turns memory mapping off, so libtiff fetches data through Read and Seek.
  tif_ = TIFFClientOpenExt("image", "rm", this, Read, TiffWrite, Seek, TiffClose, Size, TiffMap,
                           TiffUnmap, options.get());
}

TiffFile::~TiffFile() {
  if (tif_ != nullptr) TIFFClose(tif_);
}

int TiffFile::OnError(TIFF*, void* self, const char* module, const char* fmt, va_list args) {
  auto* file = static_cast<TiffFile*>(self);
  // The first message is kept, as later errors often only follow from it.
  if (!file->failed_) {
    char text[512];
    std::vsnprintf(text, sizeof text, fmt, args);
    file->message_ = module != nullptr ? std::string(module) + ": " + text : text;
  }
  file->failed_ = true;
  return 1;  // handled: the process-wide handler is not called
}

int TiffFile::OnWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

tsize_t TiffFile::Read(thandle_t h, tdata_t into, tsize_t want) {
  auto* self = static_cast<TiffFile*>(h);
  // Seek may leave at_ past the end; testing that first keeps the subtraction below from wrapping.
  if (want <= 0 || self->at_ >= self->bytes_.size()) return 0;
  const size_t n = std::min(static_cast<size_t>(want), self->bytes_.size() - self->at_);
  std::memcpy(into, self->bytes_.data() + self->at_, n);
  self->at_ += n;
  return static_cast<tsize_t>(n);
}

toff_t TiffFile::Seek(thandle_t h, toff_t off, int whence) {
  auto* self = static_cast<TiffFile*>(h);
  toff_t base = 0;
  if (whence == SEEK_CUR) base = self->at_;
  if (whence == SEEK_END) base = self->bytes_.size();
  // toff_t is unsigned, so a step back arrives as a huge value and the sum wraps to the right
  // place: from 100, an offset of -20 gives 80.
  self->at_ = base + off;
  return self->at_;
}

toff_t TiffFile::Size(thandle_t h) { return static_cast<TiffFile*>(h)->bytes_.size(); }

base::Result<ImageSize> TiffFile::Dimensions() const {
  if (tif_ == nullptr) return Fail("not a readable file");
  uint32_t width = 0;
  uint32_t height = 0;
  if (TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
      TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &height) != 1) {
    return Fail("no image size");
  }
  QUOREL_RETURN_IF_ERROR(CheckSize(width, height));
  return ImageSize{static_cast<int>(width), static_cast<int>(height)};
}

bool TiffFile::failed() const { return failed_ || tiff_errors != errors_at_open_; }

// Prefers the file's own first message, then the thread's latest one if errors were counted since
// opening, and `what` only when libtiff gave no text.
base::Error TiffFile::Fail(std::string_view what) const {
  if (!message_.empty()) return base::MakeError("tiff: {}", message_);
  if (tiff_errors != errors_at_open_ && !tiff_message.empty()) {
    return base::MakeError("tiff: {}", tiff_message);
  }
  return base::MakeError("tiff: {}", what);
}

// Reads only the header and does not apply CheckSize to what it finds.
base::Result<ImageSize> WebpSize(std::string_view bytes) {
  int w = 0;
  int h = 0;
  if (WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h) == 0) {
    return base::Fail("webp: not a readable file");
  }
  return ImageSize{w, h};
}

}  // namespace quorel::imgdecode
