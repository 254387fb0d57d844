#pragma once
// A picture reduced while its decoder hands over its rows: each pixel of the
// smaller picture is the alpha-weighted average of the source pixels it
// covers. Only the sums of one output row are held while rows come in
// order; a file that sends its rows in passes (interlaced PNG and GIF) keeps
// the sums of the whole output instead, so its output is held smaller. Not
// thread-safe; internal to this module.

#include <cstdint>
#include <vector>

#include "internal/imgdecode/decode.h"

namespace quorel::imgdecode {

class Reducer {
 public:
  enum class Order { kTopDown, kAnyOrder };

  // The most output pixels when rows come in any order (16 bytes of sums each).
  static constexpr int64_t kMaxAnyOrderPixels = 1 << 20;

  // The output size for `source` made to fit `target` (see ReducedSize); in
  // any order, further reduced to kMaxAnyOrderPixels.
  static ImageSize OutputSize(ImageSize source, ImageSize target, Order order);

  // `target` is at most `source` on each side (made so by OutputSize).
  Reducer(ImageSize source, ImageSize target, Order order);
  Reducer(const Reducer&) = delete;
  Reducer& operator=(const Reducer&) = delete;

  ImageSize output() const { return {out_.width, out_.height}; }

  // The next source row (kTopDown), `source.width` RGBA pixels.
  void AddRow(const unsigned char* rgba);
  // `count` RGBA pixels of source row `y` at x = first, first + step, ...
  // (kAnyOrder); every source pixel is given once.
  void AddPixels(int y, int first, int step, int count, const unsigned char* rgba);

  // Source rows given so far (kTopDown).
  int rows_received() const { return next_row_; }
  // The reduced picture once every source row has come (kTopDown), or every
  // pixel (kAnyOrder).
  RgbaImage Finish();
  // The output rows that the rows received so far cover whole (a file whose
  // data ends early); the picture is empty when none is.
  RgbaImage FinishPartial();

 private:
  void EmitRow(int out_y, int64_t rows);

  ImageSize source_;
  Order order_;
  bool identity_;
  RgbaImage out_;
  // Where each output column starts in the source, and one past the last.
  std::vector<int> column_start_;
  // kTopDown: the sums of the output row being gathered (premultiplied red,
  // green, blue, then alpha), and the source row it started at.
  std::vector<uint64_t> row_sums_;
  int next_row_ = 0;
  int out_row_ = 0;
  int out_row_start_ = 0;
  // kAnyOrder: the sums of every output pixel (colour premultiplied and
  // scaled to 0-255, then alpha), and each source column's output column.
  std::vector<uint32_t> all_sums_;
  std::vector<int> column_of_;
};

}  // namespace quorel::imgdecode
