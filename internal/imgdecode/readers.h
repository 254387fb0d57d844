#pragma once
// The image libraries' readers over a file held in memory, shared by the
// decoders of this module (not used outside it). Each object reads one file
// on one thread.

// libjpeg's header needs FILE and size_t declared first.
#include <csetjmp>
#include <cstddef>
#include <cstdio>

#include <cstdint>
#include <string>
#include <string_view>

#include <gif_lib.h>
#include <jpeglib.h>
#include <tiffio.h>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/imgdecode/decode.h"

namespace quorel::imgdecode {

// Refusals by size: "image too large to decode: WxH" (kTooLarge), with the
// reason after it when there is one.
base::Result<> CheckSize(int64_t width, int64_t height);
base::Error TooLarge(int64_t width, int64_t height, std::string_view why = {});

// ---- JPEG ----

struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  // libjpeg warned that the data ended, or that a marker cut the data of a
  // scan short, before the picture did (it then goes on with grey, as image
  // viewers do).
  bool data_ended = false;
  // libjpeg warned of data that does not decode (a bad Huffman or
  // arithmetic code, a restart marker out of its place): what it draws from
  // there on is not the picture.
  bool damaged = false;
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
// message in jpeg.err) when libjpeg refused it.
bool JpegReadHeader(JpegDecoder& jpeg, std::string_view bytes);
// jpeg_start_decompress; false (the message in jpeg.err) when libjpeg failed.
bool JpegStart(JpegDecoder& jpeg);
// One row into `row`: 1, 0 when none came, -1 when libjpeg failed.
int JpegReadRow(JpegDecoder& jpeg, unsigned char* row);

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
// Every error libtiff reports while reading it is noted, whether or not
// the call that met it says so, and no single allocation of libtiff's may
// pass kDecodeWorkMemory.
class TiffFile {
 public:
  explicit TiffFile(std::string_view bytes);
  TiffFile(const TiffFile&) = delete;
  TiffFile& operator=(const TiffFile&) = delete;
  ~TiffFile();

  TIFF* tif() const { return tif_; }
  // The picture's size as the directory gives it, checked by CheckSize.
  // Errors: Fail's for a file that did not open or has no size; CheckSize's.
  base::Result<ImageSize> Dimensions() const;
  // Whether libtiff has reported an error since the file was opened.
  bool failed() const;
  // libtiff's first error message, or `what`, as "tiff: ...".
  base::Error Fail(std::string_view what) const;

 private:
  std::string_view bytes_;
  toff_t at_ = 0;
  TIFF* tif_ = nullptr;
  uint64_t errors_at_open_ = 0;
  bool failed_ = false;
  std::string message_;

  static tsize_t Read(thandle_t h, tdata_t into, tsize_t want);
  static toff_t Seek(thandle_t h, toff_t off, int whence);
  static toff_t Size(thandle_t h);
  static int OnError(TIFF*, void* self, const char* module, const char* fmt, va_list args);
  static int OnWarning(TIFF*, void*, const char*, const char*, va_list);
};

// ---- WebP ----

// The canvas size of a WebP file.
base::Result<ImageSize> WebpSize(std::string_view bytes);

}  // namespace quorel::imgdecode
