#include "internal/imgdecode/readers.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <mutex>

#include <jerror.h>
#include <webp/decode.h>

#include "internal/imgdecode/canvas_check.h"

namespace quorel::imgdecode {
namespace {

// libjpeg keeps whole-image buffers (progressive files) only up to this much.
constexpr long kMaxJpegWorkMemory = 256L * 1024 * 1024;

[[noreturn]] void JpegFail(j_common_ptr info) {
  auto* err = reinterpret_cast<JpegError*>(info->err);
  (*info->err->format_message)(info, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings (a file cut short, stray bytes) are not printed; the one that
// says the data ended is noted.
void JpegQuiet(j_common_ptr) {}
void JpegNote(j_common_ptr info, int level) {
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) {
    reinterpret_cast<JpegError*>(info->err)->data_ended = true;
  }
}

// libtiff reports through process-wide handlers; each thread keeps its own
// last message, and nothing is printed.
thread_local std::string tiff_message;
void TiffOnError(const char* module, const char* fmt, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, fmt, args);
  tiff_message = module != nullptr ? std::string(module) + ": " + text : text;
}
void TiffOnWarning(const char*, const char*, va_list) {}

tsize_t TiffWrite(thandle_t, tdata_t, tsize_t) { return 0; }
int TiffClose(thandle_t) { return 0; }
int TiffMap(thandle_t, tdata_t*, toff_t*) { return 0; }
void TiffUnmap(thandle_t, tdata_t, toff_t) {}

}  // namespace

bool JpegReadHeader(JpegDecoder& jpeg, std::string_view bytes) {
  jpeg.info.err = jpeg_std_error(&jpeg.err.mgr);
  jpeg.err.mgr.error_exit = JpegFail;
  jpeg.err.mgr.output_message = JpegQuiet;
  jpeg.err.mgr.emit_message = JpegNote;
  if (setjmp(jpeg.err.jump) != 0) return false;
  jpeg_create_decompress(&jpeg.info);
  jpeg.created = true;
  jpeg.info.mem->max_memory_to_use = kMaxJpegWorkMemory;
  jpeg_mem_src(&jpeg.info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&jpeg.info, TRUE);
  return true;
}

GifFile::GifFile(std::string_view bytes) : bytes_(bytes) {
  gif_ = DGifOpen(this, Read, &open_error_);
}

GifFile::~GifFile() {
  int err = 0;
  if (gif_ != nullptr) DGifCloseFile(gif_, &err);
}

int GifFile::Read(GifFileType* gif, GifByteType* into, int want) {
  auto* self = static_cast<GifFile*>(gif->UserData);
  const size_t n =
      std::min(static_cast<size_t>(std::max(want, 0)), self->bytes_.size() - self->at_);
  std::memcpy(into, self->bytes_.data() + self->at_, n);
  self->at_ += n;
  return static_cast<int>(n);
}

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
        if (code == GRAPHICS_EXT_FUNC_CODE && ext[0] >= 4 && (ext[1] & 1) != 0) {
          transparent = ext[4];
        }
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
  tiff_message.clear();
  tif_ = TIFFClientOpen("image", "rm", this, Read, TiffWrite, Seek, TiffClose, Size, TiffMap,
                        TiffUnmap);
}

TiffFile::~TiffFile() {
  if (tif_ != nullptr) TIFFClose(tif_);
}

tsize_t TiffFile::Read(thandle_t h, tdata_t into, tsize_t want) {
  auto* self = static_cast<TiffFile*>(h);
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

base::Error TiffFile::Fail(std::string_view what) const {
  return base::MakeError("tiff: {}", tiff_message.empty() ? what : tiff_message);
}

base::Result<ImageSize> WebpSize(std::string_view bytes) {
  int w = 0;
  int h = 0;
  if (WebPGetInfo(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &w, &h) == 0) {
    return base::Fail("webp: not a readable file");
  }
  return ImageSize{w, h};
}

// A file a few bytes long may announce a frame of 64 MP. Given one pixel of
// room, the decoder stops with VP8_STATUS_INVALID_PARAM just where it would
// need the whole canvas, and a broken or cut file fails before that (its
// chunks, the bitstream's header and, for a lossless frame, its transforms
// and codes are all read first), so it is refused without the memory its
// announced size would take.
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

}  // namespace quorel::imgdecode
