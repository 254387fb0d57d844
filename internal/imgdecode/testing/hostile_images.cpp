/*
 * Builds image files of one flat colour in WebP, JPEG, TIFF, PNG and GIF, each with a damaged copy
 * and the outcome expected of the decoder. Makers pairs a name with a function that encodes the
 * case; HostileImage runs that function on the first request and keeps the result for the life of
 * the process. The encoders write to memory, except for TIFF, which goes through a temporary file.
 * A failure in them stops the process instead of yielding a half-made case. LargePhoto stands
 * apart: it runs an external program and gives an empty string when that fails.
 */
#include "internal/imgdecode/testing/hostile_images.h"

// libjpeg's header needs FILE and size_t declared first.
#include <cstddef>
#include <cstdio>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::imgdecode::testing {
namespace {

// The side of most pictures here: 8000 x 8000 is 64 million pixels, or 256,000,000 bytes as RGBA.
constexpr int kSide = 8000;

std::string Rgba(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  return {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
}

// Lowest byte first, the order in which RIFF stores its sizes.
std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}

// `length` bytes at `at` set to `value`.
std::string Overwrite(std::string file, size_t at, size_t length, char value) {
  for (size_t i = at; i < at + length && i < file.size(); ++i) file[i] = value;
  return file;
}

// For use where a case cannot be built: going on would test the decoder against a file other than
// the one named.
[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "hostile_images: %s\n", what);
  std::abort();
}

// ---- WebP: a lossless frame of one colour whose five prefix codes have one
// symbol each, so every pixel costs no bit at all ----

class BitWriter {
 public:
  // Packs the lowest bit first, as lossless WebP reads it. Fewer than 8 bits are held between
  // calls, so 32 more fit in the accumulator. `value` must have no bits set above `bits`, or they
  // would run into the next field. Writing 1, 0 and 1 as single bits and then 0x60 in eight makes
  // 0x305: byte 0x05 goes out and three bits stay held.
  void Put(uint32_t value, int bits) {
    acc_ |= uint64_t{value} << held_;
    held_ += bits;
    while (held_ >= 8) {
      bytes_.push_back(static_cast<char>(acc_ & 0xff));
      acc_ >>= 8;
      held_ -= 8;
    }
  }
  // Pads the last byte with zero bits. The held bits are not cleared, so it is called once, after
  // the last Put.
  std::string Finish() {
    if (held_ > 0) bytes_.push_back(static_cast<char>(acc_ & 0xff));
    return bytes_;
  }

 private:
  std::string bytes_;
  uint64_t acc_ = 0;
  int held_ = 0;
};

// A one-symbol prefix code (the "simple" kind).
void OneSymbolCode(BitWriter& bits, unsigned symbol) {
  bits.Put(1, 1);  // simple code
  bits.Put(0, 1);  // one symbol
  // The first bit written here gives the width of the symbol: 0 for one bit, 1 for eight. A code
  // for 0xff thus takes 11 bits in all, and one for 0 takes 4.
  if (symbol < 2) {
    bits.Put(0, 1);
    bits.Put(symbol, 1);
  } else {
    bits.Put(1, 1);
    bits.Put(symbol, 8);
  }
}

std::string OneColourLosslessWebp(int side, const std::string& rgba) {
  BitWriter bits;
  bits.Put(0x2f, 8);  // the signature
  // Stored less one in 14 bits, so a side may be from 1 to 16384.
  bits.Put(static_cast<uint32_t>(side - 1), 14);
  bits.Put(static_cast<uint32_t>(side - 1), 14);
  bits.Put(0, 1);  // alpha not used
  bits.Put(0, 3);  // version
  bits.Put(0, 1);  // no transform
  bits.Put(0, 1);  // no colour cache
  bits.Put(0, 1);  // no meta prefix codes
  const auto channel = [&](int i) {
    return static_cast<unsigned char>(rgba[static_cast<size_t>(i)]);
  };
  // The codes stand in the order green, red, blue, alpha, distance, hence the channel indexes 1,
  // 0, 2, 3. No pixel data follows them, since a code with a single symbol needs no bits to read,
  // and the file is equally long for any side.
  OneSymbolCode(bits, channel(1));  // green (and lengths)
  OneSymbolCode(bits, channel(0));  // red
  OneSymbolCode(bits, channel(2));  // blue
  OneSymbolCode(bits, channel(3));  // alpha
  OneSymbolCode(bits, 0);           // distance
  std::string payload = bits.Finish() + std::string(2, '\0');
  // RIFF chunks take up an even number of bytes. For the colour used below, 91 bits make 12 bytes,
  // and the two zero bytes bring that to 14, which needs no padding.
  if (payload.size() % 2 != 0) payload.push_back('\0');
  const std::string chunk = "VP8L" + Le32(static_cast<uint32_t>(payload.size())) + payload;
  // The RIFF size counts what follows it: 4 for "WEBP" and 22 for the chunk make 26, in a file of
  // 34 bytes.
  return "RIFF" + Le32(static_cast<uint32_t>(4 + chunk.size())) + "WEBP" + chunk;
}

// ---- JPEG ----

struct JpegSpec {
  int width = kSide;
  int height = kSide;
  bool arithmetic = false;
  bool progressive = false;
  // Rows of coded blocks between restart markers; 0 writes none, and RenumberRestart then has
  // nothing to work on.
  int restart_rows = 0;
  unsigned char rgb[3] = {0, 0, 0};
};

std::string EncodeJpeg(const JpegSpec& spec) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // libjpeg's standard error handler ends the process on a fatal error, so no jump has to be set
  // up here.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  // libjpeg allocates the buffer and replaces it as it grows; `mem` and `size` describe the whole
  // file only after jpeg_finish_compress.
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = static_cast<JDIMENSION>(spec.width);
  c.image_height = static_cast<JDIMENSION>(spec.height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // Resets the coding parameters from the input colour space, so it follows in_color_space and
  // precedes the quality, arithmetic, progressive and restart settings, which it would otherwise
  // overwrite.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 90, TRUE);
  c.arith_code = spec.arithmetic ? TRUE : FALSE;
  if (spec.progressive) jpeg_simple_progression(&c);
  c.restart_in_rows = spec.restart_rows;
  jpeg_start_compress(&c, TRUE);
  std::string row;
  for (int x = 0; x < spec.width; ++x) row.append(reinterpret_cast<const char*>(spec.rgb), 3);
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[1] = {reinterpret_cast<JSAMPLE*>(row.data())};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(mem), size);
  jpeg_destroy_compress(&c);
  // jpeg_destroy_compress does not release the output buffer, which belongs to the caller.
  std::free(mem);
  return out;
}

// The first restart marker from the middle of the file on (or the last one
// before it) renumbered, so that it stands out of its place.
std::string RenumberRestart(std::string jpeg) {
  const size_t scan = jpeg.find("\xff\xda");
  if (scan == std::string::npos) Abort("no scan");
  size_t chosen = std::string::npos;
  // The search begins past the start-of-scan marker. In coded data a plain 0xff byte is followed
  // by a zero byte, so 0xff with 0xd0 to 0xd7 after it is a restart marker. The latest one found
  // is remembered, which leaves a choice when none lies in the second half.
  for (size_t at = jpeg.find('\xff', scan + 2); at != std::string::npos && at + 1 < jpeg.size();
       at = jpeg.find('\xff', at + 1)) {
    const auto m = static_cast<unsigned char>(jpeg[at + 1]);
    if (m < 0xd0 || m > 0xd7) continue;
    chosen = at;
    if (at >= jpeg.size() / 2) break;
  }
  if (chosen == std::string::npos) Abort("no restart marker to renumber");
  const auto m = static_cast<unsigned char>(jpeg[chosen + 1]);
  // Restart markers count from 0 to 7 and begin again. Moving on by 3 gives a different number in
  // each case: 0xd6 becomes 0xd0 + 9 % 8 = 0xd1.
  jpeg[chosen + 1] = static_cast<char>(0xd0 + (m - 0xd0 + 3) % 8);
  return jpeg;
}

// ---- TIFF ----

struct TiffSpec {
  int width = kSide;
  int height = kSide;
  uint16_t bits = 8;
  uint16_t samples = 1;
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
  uint16_t compression = COMPRESSION_NONE;
  // The default puts the whole picture in one strip, which the codec has to treat as a single
  // piece.
  uint32_t rows_per_strip = kSide;
  uint32_t tile = 0;        // the side of square tiles; 0 for strips
  unsigned char value = 0;  // every byte of the samples
};

// The file, and where the data of its middle strip or tile lies.
struct TiffFile {
  std::string bytes;
  uint64_t middle_offset = 0;
  uint64_t middle_length = 0;
};

TiffFile EncodeTiff(const TiffSpec& spec) {
  // Support for a compression scheme is chosen when libtiff is built, so a missing codec is named
  // here before any file is written.
  if (TIFFIsCODECConfigured(spec.compression) != 1) Abort("the TIFF codec is not built in");
  base::testing::TempDir dir;
  const std::string path = (dir / "a.tif").string();
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) Abort("TIFFOpen");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(spec.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(spec.height));
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, spec.bits);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spec.samples);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spec.photometric);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, spec.compression);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  if (spec.tile > 0) {
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, spec.tile);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, spec.tile);
    // TIFFTileSize, like TIFFScanlineSize below, computes from the tags, so the tags must be set
    // before it is called.
    std::string tile(static_cast<size_t>(TIFFTileSize(tif)), static_cast<char>(spec.value));
    // Tiles at the right and bottom edges are written full size and reach past the picture: 8000
    // pixels need 32 tiles of 256 a side, 1024 in all.
    for (uint32_t y = 0; y < static_cast<uint32_t>(spec.height); y += spec.tile) {
      for (uint32_t x = 0; x < static_cast<uint32_t>(spec.width); x += spec.tile) {
        if (TIFFWriteTile(tif, tile.data(), x, y, 0, 0) < 0) Abort("TIFFWriteTile");
      }
    }
  } else {
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, spec.rows_per_strip);
    std::string line(static_cast<size_t>(TIFFScanlineSize(tif)), static_cast<char>(spec.value));
    for (uint32_t y = 0; y < static_cast<uint32_t>(spec.height); ++y) {
      if (TIFFWriteScanline(tif, line.data(), y, 0) < 0) Abort("TIFFWriteScanline");
    }
  }
  TIFFClose(tif);
  TiffFile out;
  // Opened again because the position and length of the compressed data are taken from the
  // finished directory, which TIFFClose writes.
  tif = TIFFOpen(path.c_str(), "r");
  if (tif == nullptr) Abort("TIFFOpen to read back");
  const uint32_t pieces = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  // "Strile" is libtiff's word for a strip or a tile. With 125 strips this picks number 62; with a
  // single strip, number 0, which is the whole picture.
  out.middle_offset = TIFFGetStrileOffset(tif, pieces / 2);
  out.middle_length = TIFFGetStrileByteCount(tif, pieces / 2);
  TIFFClose(tif);
  // An unreadable file and an empty one both end as an empty string, so one test covers them. The
  // second argument is 64 MiB.
  out.bytes = base::ReadFile(path, 64 << 20).value_or("");
  if (out.bytes.empty()) Abort("reading the TIFF back");
  return out;
}

// The middle strip's data overwritten with `value` from its middle on.
std::string DamagedTiff(const TiffFile& tiff, char value) {
  // The first half of the data keeps its bytes, so decoding can begin before it meets the damage.
  // Of 1000 bytes, 16 are overwritten from byte 500 on; the + 1 leaves at least one byte to
  // overwrite when the data is a single byte long.
  const size_t at = tiff.middle_offset + tiff.middle_length / 2;
  return Overwrite(tiff.bytes, at, std::min<uint64_t>(16, tiff.middle_length / 2 + 1), value);
}

// ---- PNG ----

void PngAppend(png_structp png, png_bytep data, size_t size) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}
// A string has nothing to flush, but the function must exist: given a null one, libpng falls back
// on its own, which takes the I/O pointer for a FILE.
void PngFlush(png_structp) {}

// A PNG of one byte value throughout.
std::string EncodePng(int bit_depth, int color_type, bool interlaced, unsigned char value) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // The null tests come first because png_jmpbuf needs a valid object. An error libpng meets later
  // in this function jumps back here with a non-zero value and so ends in Abort.
  if (png == nullptr || info == nullptr || setjmp(png_jmpbuf(png)) != 0) Abort("libpng");
  png_set_write_fn(png, &out, PngAppend, PngFlush);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, kSide, kSide, bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // Adam7 makes this 7. The caller hands over the full rows in every pass and libpng picks the
  // pixels that belong to it, which is why the loop below does not depend on the pass.
  const int passes = interlaced ? png_set_interlace_handling(png) : 1;
  // Sized by libpng from the header: 1000 bytes for one-bit grey, 24000 for 8-bit RGB, 32000 for
  // RGBA.
  std::string row(png_get_rowbytes(png, info), static_cast<char>(value));
  for (int pass = 0; pass < passes; ++pass) {
    for (int y = 0; y < kSide; ++y) png_write_row(png, reinterpret_cast<png_bytep>(row.data()));
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

// A byte in the middle of the first IDAT chunk's data flipped.
std::string DamagedPng(std::string png) {
  const size_t idat = png.find("IDAT");
  if (idat == std::string::npos || idat < 4) Abort("no IDAT");
  // A PNG chunk is a four-byte length, highest byte first, then the name, the data and a checksum.
  // The length therefore lies just before "IDAT" and the data begins four bytes after the name's
  // start.
  const uint32_t length = uint32_t{static_cast<unsigned char>(png[idat - 4])} << 24 |
                          uint32_t{static_cast<unsigned char>(png[idat - 3])} << 16 |
                          uint32_t{static_cast<unsigned char>(png[idat - 2])} << 8 |
                          uint32_t{static_cast<unsigned char>(png[idat - 1])};
  // XOR with a non-zero value always changes the byte, and the checksum is left as it was, so the
  // two no longer agree.
  png[idat + 4 + length / 2] = static_cast<char>(png[idat + 4 + length / 2] ^ 0x55);
  return png;
}

// ---- GIF ----

int GifAppend(GifFileType* gif, const GifByteType* data, int size) {
  static_cast<std::string*>(gif->UserData)
      ->append(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
  // giflib takes a count other than `size` for a failed write.
  return size;
}

// Every pixel of colour 1 of a two-colour table.
std::string EncodeGif(bool interlaced, const std::string& rgba) {
  std::string out;
  int err = 0;
  GifFileType* gif = EGifOpen(&out, GifAppend, &err);
  if (gif == nullptr) Abort("EGifOpen");
  // Index 0 is black and not used by the pixels. The alpha in `rgba` is ignored, as a GIF colour
  // table has none.
  const GifColorType colours[2] = {
      {0, 0, 0},
      {static_cast<GifByteType>(rgba[0]), static_cast<GifByteType>(rgba[1]),
       static_cast<GifByteType>(rgba[2])}};
  ColorMapObject* map = GifMakeMapObject(2, colours);
  if (EGifPutScreenDesc(gif, kSide, kSide, 1, 0, map) == GIF_ERROR ||
      EGifPutImageDesc(gif, 0, 0, kSide, kSide, interlaced, nullptr) == GIF_ERROR) {
    Abort("EGifPut*Desc");
  }
  std::string row(kSide, '\x01');
  // The interlace flag only changes which picture row a line stands for. The lines are identical,
  // so they can be written in the same way for both kinds.
  for (int y = 0; y < kSide; ++y) {
    if (EGifPutLine(gif, reinterpret_cast<GifPixelType*>(row.data()), kSide) == GIF_ERROR) {
      Abort("EGifPutLine");
    }
  }
  EGifCloseFile(gif, &err);
  GifFreeMapObject(map);
  return out;
}

// ---- The cases ----

// A file whose picture decodes, all of `colour`.
ImageCase Decodes(std::string filename, std::string file, std::string damaged, std::string colour,
                  int tolerance = 0) {
  ImageCase c;
  c.filename = std::move(filename);
  c.file = std::move(file);
  c.damaged = std::move(damaged);
  c.colour = std::move(colour);
  // Zero asks for the exact colour. The JPEG cases pass 8, since lossy coding need not give back
  // the colour that went in.
  c.tolerance = tolerance;
  return c;
}

// A file refused as too large for its library's working memory.
ImageCase Refused(std::string filename, std::string file, std::string damaged) {
  ImageCase c;
  c.filename = std::move(filename);
  c.file = std::move(file);
  c.damaged = std::move(damaged);
  // The colour stays unset, as there is no picture to compare it with.
  c.decodes = false;
  return c;
}

using Maker = std::function<ImageCase()>;

const std::vector<std::pair<std::string, Maker>>& Makers() {
  // Built on first use and never freed, so it outlasts other static objects at exit. The functions
  // run only when a case is asked for, so listing the names encodes nothing.
  static const auto* makers = new std::vector<std::pair<std::string, Maker>>{
      {"lossless-webp-one-symbol-codes-8000",
       [] {
         const std::string colour = Rgba(0x20, 0x60, 0xa0, 0xff);
         const std::string file = OneColourLosslessWebp(kSide, colour);
         // 24 bytes hold the 20 bytes of RIFF and chunk headers and 4 of payload, so the file ends
         // inside the height field.
         return Refused("a.webp", file, file.substr(0, 24));
       }},
      {"lossless-webp-one-symbol-codes-2800",
       [] {
         const std::string colour = Rgba(0x20, 0x60, 0xa0, 0xff);
         // The same 34-byte layout as the case above; only the picture is smaller, 7,840,000
         // pixels instead of 64,000,000.
         const std::string file = OneColourLosslessWebp(2800, colour);
         return Decodes("a.webp", file, file.substr(0, 24), colour);
       }},
      {"arithmetic-progressive-jpeg-8000",
       [] {
         // A progressive file refines the coefficients scan by scan, so libjpeg holds them for the
         // whole picture. With colour halved both ways, libjpeg's default, that is 8000 x 8000 x
         // 1.5 coefficients of two bytes, or 192,000,000 bytes.
         const std::string file =
             EncodeJpeg({.arithmetic = true, .progressive = true, .rgb = {200, 100, 50}});
         return Refused("a.jpg", file, file.substr(0, file.size() / 2));
       }},
      {"arithmetic-progressive-jpeg-1600x1200",
       [] {
         // By the same sum as above this one needs 1600 x 1200 x 1.5 x 2 = 5,760,000 bytes. The
         // restart markers are there for RenumberRestart, which aborts without one.
         const std::string file = EncodeJpeg({.width = 1600,
                                              .height = 1200,
                                              .arithmetic = true,
                                              .progressive = true,
                                              .restart_rows = 1,
                                              .rgb = {200, 100, 50}});
         return Decodes("a.jpg", file, RenumberRestart(file), Rgba(200, 100, 50, 255), 8);
       }},
      {"baseline-jpeg-8000",
       [] {
         const std::string file = EncodeJpeg({.restart_rows = 4, .rgb = {40, 160, 90}});
         return Decodes("a.jpg", file, RenumberRestart(file), Rgba(40, 160, 90, 255), 8);
       }},
      {"zstd-tiff-grey-strips-8000",
       [] {
         // Strips of 64 rows hold 512,000 bytes each once unpacked, so the picture can be decoded
         // piece by piece.
         const TiffFile tiff =
             EncodeTiff({.compression = COMPRESSION_ZSTD, .rows_per_strip = 64, .value = 0x90});
         return Decodes("a.tif", tiff.bytes, DamagedTiff(tiff, '\xff'),
                        Rgba(0x90, 0x90, 0x90, 0xff));
       }},
      {"zstd-tiff-bilevel-one-strip-8000",
       [] {
         // At one bit per pixel the single strip unpacks to 8,000,000 bytes. With zero meaning
         // black, bytes of 0xff are white.
         const TiffFile tiff =
             EncodeTiff({.bits = 1, .compression = COMPRESSION_ZSTD, .value = 0xff});
         return Decodes("a.tif", tiff.bytes, DamagedTiff(tiff, '\xff'),
                        Rgba(0xff, 0xff, 0xff, 0xff));
       }},
      {"lzma-tiff-bilevel-one-strip-8000",
       [] {
         const TiffFile tiff = EncodeTiff({.bits = 1, .compression = COMPRESSION_LZMA});
         return Decodes("a.tif", tiff.bytes, DamagedTiff(tiff, '\xff'), Rgba(0, 0, 0, 0xff));
       }},
      {"zstd-tiff-grey-one-strip-8000",
       [] {
         // The same grey picture as in the case with 64-row strips, but its one strip unpacks to
         // 64,000,000 bytes, and it is expected to be refused.
         const TiffFile tiff = EncodeTiff({.compression = COMPRESSION_ZSTD, .value = 0x90});
         return Refused("a.tif", tiff.bytes, tiff.bytes.substr(0, tiff.bytes.size() / 2));
       }},
      {"ccitt-g4-tiff-8000",
       [] {
         // Here zero means white, so the default sample value of 0 is expected to come out as
         // 0xff.
         const TiffFile tiff = EncodeTiff({.bits = 1,
                                           .photometric = PHOTOMETRIC_MINISWHITE,
                                           .compression = COMPRESSION_CCITTFAX4});
         return Decodes("a.tif", tiff.bytes, DamagedTiff(tiff, '\0'), Rgba(0xff, 0xff, 0xff, 0xff));
       }},
      {"deflate-tiff-tiles-8000",
       [] {
         // Each tile unpacks to 256 x 256 x 3 = 196,608 bytes.
         const TiffFile tiff = EncodeTiff({.bits = 8,
                                           .samples = 3,
                                           .photometric = PHOTOMETRIC_RGB,
                                           .compression = COMPRESSION_ADOBE_DEFLATE,
                                           .tile = 256,
                                           .value = 0x50});
         return Decodes("a.tif", tiff.bytes, DamagedTiff(tiff, '\xff'),
                        Rgba(0x50, 0x50, 0x50, 0xff));
       }},
      {"one-bit-png-8000",
       [] {
         const std::string file = EncodePng(1, PNG_COLOR_TYPE_GRAY, false, 0);
         return Decodes("a.png", file, DamagedPng(file), Rgba(0, 0, 0, 0xff));
       }},
      {"all-zero-png-8000",
       [] {
         // The zero bytes cover alpha too, so the expected picture is fully transparent.
         const std::string file = EncodePng(8, PNG_COLOR_TYPE_RGBA, false, 0);
         return Decodes("a.png", file, DamagedPng(file), Rgba(0, 0, 0, 0));
       }},
      {"interlaced-png-8000",
       [] {
         const std::string file = EncodePng(8, PNG_COLOR_TYPE_RGB, true, 0x66);
         return Decodes("a.png", file, DamagedPng(file), Rgba(0x66, 0x66, 0x66, 0xff));
       }},
      {"gif-8000",
       [] {
         const std::string colour = Rgba(10, 200, 30, 0xff);
         const std::string file = EncodeGif(false, colour);
         // Cut short, not altered: the first three fifths are intact and the data simply ends.
         return Decodes("a.gif", file, file.substr(0, file.size() * 3 / 5), colour);
       }},
      {"interlaced-gif-8000",
       [] {
         const std::string colour = Rgba(10, 200, 30, 0xff);
         const std::string file = EncodeGif(true, colour);
         return Decodes("a.gif", file, file.substr(0, file.size() * 3 / 5), colour);
       }},
  };
  return *makers;
}

}  // namespace

std::vector<std::string> HostileImageNames() {
  std::vector<std::string> names;
  for (const auto& [name, maker] : Makers()) names.push_back(name);
  return names;
}

const ImageCase& HostileImage(std::string_view name) {
  // Entries in a std::map stay where they are as others are added, so the references returned
  // remain valid. std::less<> lets a string_view be looked up without making a string. The map has
  // no lock, so calls must not overlap.
  static auto* made = new std::map<std::string, ImageCase, std::less<>>();
  if (auto it = made->find(name); it != made->end()) return it->second;
  for (const auto& [n, maker] : Makers()) {
    if (n != name) continue;
    ImageCase c = maker();
    c.name = n;
    return made->emplace(n, std::move(c)).first->second;
  }
  Abort("no such image case");
}

const std::string& LargePhoto() {
  // Runs once per process, and a failure is kept as well: callers get the same empty string each
  // time and should test for it.
  static const std::string* photo = [] {
    base::testing::TempDir dir;
    const std::string path = (dir / "photo.jpg").string();
    // The fixed seed is meant to make the noise repeatable. The noise adds fine detail to the
    // gradient, which otherwise would compress to very little.
    base::ProcessOptions options;
    options.argv = {"convert",
                    "-size",
                    std::to_string(kLargePhotoWidth) + "x" + std::to_string(kLargePhotoHeight),
                    "-seed",
                    "7",
                    "gradient:#305080-#e0c090",
                    "-attenuate",
                    "0.3",
                    "+noise",
                    "Gaussian",
                    "-quality",
                    "80",
                    path};
    auto run = base::RunProcess(base::Context::Background(), options);
    if (!run || run->exit_code != 0) return new std::string();
    return new std::string(base::ReadFile(path, 64 << 20).value_or(""));
  }();
  return *photo;
}

}  // namespace quorel::imgdecode::testing
