#pragma once
// The image libraries' readers over a file held in memory, shared by the
// decoders and the canvas check of this module (not used outside it). Each
// object reads one file on one thread.

// libjpeg's header needs FILE and size_t declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <memory>
#include <string>
#include <string_view>

#include <gif_lib.h>
#include <jpeglib.h>
#include <tiffio.h>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/imgdecode/decode.h"

namespace quorel::imgdecode {

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  // libjpeg warned that the data ended before the picture did (it then goes
  // on with grey, as image viewers do).
  bool data_ended = false;
};

struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegError err{};
  bool created = false;
  JpegDecoder() = default;
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;
  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// The header of `bytes` read into `jpeg`, up to the first scan; false (the
// message in jpeg.err) when libjpeg refused it. Callers own the JpegDecoder
// and set their own jump point before decoding on.
bool JpegReadHeader(JpegDecoder& jpeg, std::string_view bytes);

// ---- GIF ----

// A GIF file opened with giflib; gif() is null when giflib refused it
// (error() then says why).
class GifFile {
 public:
  explicit GifFile(std::string_view bytes);
  GifFile(const GifFile&) = delete;
  GifFile& operator=(const GifFile&) = delete;
  ~GifFile();

  GifFileType* gif() const { return gif_; }
  // giflib's message for the last failure, as "gif: ...".
  base::Error error() const;
  // Reads the records up to the first frame and its descriptor (then in
  // gif()->Image, its size checked by CheckSize); gives the frame's
  // transparent colour index, -1 for none. Errors: giflib's, "gif: no image
  // in the file", CheckSize's. Only for an opened file.
  base::Result<int> FirstFrame();

 private:
  std::string_view bytes_;
  size_t at_ = 0;
  int open_error_ = 0;
  GifFileType* gif_ = nullptr;

  static int Read(GifFileType* gif, GifByteType* into, int want);
};

// ---- TIFF ----

// A TIFF file opened with libtiff; tif() is null when libtiff refused it.
class TiffFile {
 public:
  explicit TiffFile(std::string_view bytes);
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
  ~TiffFile();

  TIFF* tif() const { return tif_; }
  uint64_t size() const { return bytes_.size(); }
  // The picture's size as the directory gives it, checked by CheckSize.
  // Errors: Fail's for a file that did not open or has no size; CheckSize's.
  base::Result<ImageSize> Dimensions() const;
  // libtiff's last message on this thread, or `what`, as "tiff: ...".
  base::Error Fail(std::string_view what) const;

 private:
  std::string_view bytes_;
  toff_t at_ = 0;
  TIFF* tif_ = nullptr;

  static tsize_t Read(thandle_t h, tdata_t into, tsize_t want);
  static toff_t Seek(thandle_t h, toff_t off, int whence);
  static toff_t Size(thandle_t h);
};

// ---- WebP ----

// The canvas size of a WebP file.
base::Result<ImageSize> WebpSize(std::string_view bytes);

// Whether libwebp reads every header of the file's frame, no pixel decoded.
base::Result<> WebpHeadersRead(std::string_view bytes);

}  // namespace quorel::imgdecode
