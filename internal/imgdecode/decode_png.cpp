// PNG: libpng reads one row at a time, turned into 8-bit RGBA by its own
// transformations, and the rows are reduced as they come. An interlaced file
// gives its seven passes one after the other, each a smaller picture of
// every so many pixels, which go straight to their places in the output.

// libpng's setjmp needs <csetjmp> first.
#include <csetjmp>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <png.h>

#include "internal/imgdecode/decoders.h"
#include "internal/imgdecode/readers.h"
#include "internal/imgdecode/reducer.h"

namespace quorel::imgdecode {
namespace {

uint32_t Be32(std::string_view b, size_t at) {
  return uint32_t{static_cast<unsigned char>(b[at])} << 24 |
         uint32_t{static_cast<unsigned char>(b[at + 1])} << 16 |
         uint32_t{static_cast<unsigned char>(b[at + 2])} << 8 |
         uint32_t{static_cast<unsigned char>(b[at + 3])};
}

// A libpng reader over a file in memory. The calls below each set their own
// jump point, so no object with a destructor is ever jumped over.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view bytes;
  size_t at = 0;
  std::string message;

  explicit PngReader(std::string_view b) : bytes(b) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, OnError, OnWarning);
    if (png != nullptr) info = png_create_info_struct(png);
  }
  ~PngReader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
  PngReader(const PngReader&) = delete;
  PngReader& operator=(const PngReader&) = delete;

  [[noreturn]] static void OnError(png_structp png, png_const_charp text) {
    static_cast<PngReader*>(png_get_error_ptr(png))->message = text;
    png_longjmp(png, 1);
  }
  static void OnWarning(png_structp, png_const_charp) {}
  static void OnRead(png_structp png, png_bytep into, size_t want) {
    auto* self = static_cast<PngReader*>(png_get_io_ptr(png));
    if (want > self->bytes.size() - self->at) png_error(png, "the file ends early");
    std::memcpy(into, self->bytes.data() + self->at, want);
    self->at += want;
  }
};

// Reads the header and sets the transformations to 8-bit RGBA; false (the
// message in `r`) when libpng failed.
bool PngStart(PngReader& r) {
  if (setjmp(png_jmpbuf(r.png)) != 0) return false;
  png_set_read_fn(r.png, &r, PngReader::OnRead);
  png_set_user_limits(r.png, static_cast<png_uint_32>(kMaxDecodeSide),
                      static_cast<png_uint_32>(kMaxDecodeSide));
  png_read_info(r.png, r.info);
  const int color = png_get_color_type(r.png, r.info);
  png_set_expand(r.png);  // palette and grey below 8 bits to 8 bits, tRNS to alpha
  png_set_scale_16(r.png);
  png_set_gray_to_rgb(r.png);
  if ((color & PNG_COLOR_MASK_ALPHA) == 0 && png_get_valid(r.png, r.info, PNG_INFO_tRNS) == 0) {
    png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
  }
  png_read_update_info(r.png, r.info);
  if (png_get_channels(r.png, r.info) != 4 || png_get_bit_depth(r.png, r.info) != 8) {
    png_error(r.png, "unsupported pixel layout");
  }
  return true;
}

bool PngReadRow(PngReader& r, unsigned char* row) {
  if (setjmp(png_jmpbuf(r.png)) != 0) return false;
  png_read_row(r.png, row, nullptr);
  return true;
}

base::Error PngFailure(const PngReader& r) {
  return base::MakeError("png: {}", r.message.empty() ? "broken file" : r.message);
}

}  // namespace

base::Result<RgbaImage> DecodePng(std::string_view bytes, int max_side) {
  // The size the header announces, refused before libpng reads a chunk.
  if (bytes.size() < 33 || bytes.substr(12, 4) != "IHDR") {
    return base::Fail("png: the header chunk is missing");
  }
  const ImageSize size{static_cast<int>(std::min<uint32_t>(Be32(bytes, 16), INT32_MAX)),
                       static_cast<int>(std::min<uint32_t>(Be32(bytes, 20), INT32_MAX))};
  QUOREL_RETURN_IF_ERROR(CheckSize(Be32(bytes, 16), Be32(bytes, 20)));

  PngReader r(bytes);
  if (r.png == nullptr || r.info == nullptr) return base::Fail("png: out of memory");
  if (!PngStart(r)) return std::unexpected(PngFailure(r));
  const bool interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
  const Reducer::Order order = interlaced ? Reducer::Order::kAnyOrder : Reducer::Order::kTopDown;
  Reducer reducer(size, Reducer::OutputSize(size, ReducedSize(size, max_side), order), order);
  std::vector<unsigned char> row(png_get_rowbytes(r.png, r.info));
  if (!interlaced) {
    for (int y = 0; y < size.height; ++y) {
      if (!PngReadRow(r, row.data())) return std::unexpected(PngFailure(r));
      reducer.AddRow(row.data());
    }
    return reducer.Finish();
  }
  for (int pass = 0; pass < 7; ++pass) {
    const auto columns = static_cast<int>(PNG_PASS_COLS(size.width, pass));
    const auto rows = static_cast<int>(PNG_PASS_ROWS(size.height, pass));
    if (columns == 0 || rows == 0) continue;  // libpng skips empty passes
    for (int i = 0; i < rows; ++i) {
      if (!PngReadRow(r, row.data())) return std::unexpected(PngFailure(r));
      reducer.AddPixels(static_cast<int>(PNG_ROW_FROM_PASS_ROW(i, pass)),
                        static_cast<int>(PNG_PASS_START_COL(pass)), 1 << PNG_PASS_COL_SHIFT(pass),
                        columns, row.data());
    }
  }
  return reducer.Finish();
}

}  // namespace quorel::imgdecode
