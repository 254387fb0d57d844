/*
 * Shrinks a picture by summing source pixels into boxes, colour weighted by alpha, and dividing
 * once a box is full. OutputSize settles the size and the constructor lays out the box edges from
 * it. From there the two orders part: AddRow gathers one output row at a time and has EmitRow
 * write it, while AddPixels adds into sums for the whole output, which Finish divides at the end.
 * When source and target sizes match, both copy pixels straight to the output and no sums are
 * held. Finish and FinishPartial move the picture out, so one of them comes last, once.
 */
#include "internal/imgdecode/reducer.h"

#include <algorithm>
#include <cstring>

namespace quorel::imgdecode {
namespace {

// The widest span of source pixels one output pixel of the any-order sums
// may cover on each side: 4096 x 4096 pixels of at most 255 stay within
// 32 bits.
constexpr int kMaxAnyOrderSpan = 4096;

// Where output row (or column) `i` of `out` starts among `in`.
int Start(int64_t i, int64_t in, int64_t out) { return static_cast<int>(i * in / out); }

// Allocated, not cleared: every byte is written before it is read, and a
// picture dropped half-way never touches the rest.
std::string Unfilled(size_t n) {
  std::string s;
  s.resize_and_overwrite(n, [](char*, size_t size) { return size; });
  return s;
}

// Rounds to nearest, a half going up: 510 over 4 gives (510 + 2) / 4 = 128. A zero count is the
// alpha sum of a fully transparent box, whose colour becomes 0 instead of a division by zero.
unsigned char Average(uint64_t sum, uint64_t count) {
  return static_cast<unsigned char>(count == 0 ? 0 : (sum + count / 2) / count);
}

}  // namespace

ImageSize Reducer::OutputSize(ImageSize source, ImageSize target, Order order) {
  ImageSize out{std::clamp(target.width, 1, source.width),
                std::clamp(target.height, 1, source.height)};
  if (order == Order::kAnyOrder) {
    int side = std::max(out.width, out.height);
    // Integer division makes the side strictly smaller at each step, so the loop ends at 1 at the
    // latest.
    while (side > 1 && int64_t{out.width} * out.height > kMaxAnyOrderPixels) {
      side = side * 15 / 16;
      out = ReducedSize(source, side);
    }
    // Rounded up, so that no box spans more than kMaxAnyOrderSpan: a source 10000 wide gets at
    // least 3 columns.
    out.width = std::max(out.width, (source.width + kMaxAnyOrderSpan - 1) / kMaxAnyOrderSpan);
    out.height = std::max(out.height, (source.height + kMaxAnyOrderSpan - 1) / kMaxAnyOrderSpan);
  }
  return out;
}

Reducer::Reducer(ImageSize source, ImageSize target, Order order)
    : source_(source),
      order_(order),
      identity_(source.width == target.width && source.height == target.height) {
  out_.width = target.width;
  out_.height = target.height;
  const size_t out_pixels = static_cast<size_t>(target.width) * target.height;
  if (order_ == Order::kAnyOrder && identity_) {
    // Cleared because Finish hands these bytes over as they are: a pixel that no pass delivered
    // reads as transparent black.
    out_.pixels.assign(out_pixels * 4, '\0');
  } else {
    out_.pixels = Unfilled(out_pixels * 4);
  }
  if (identity_) return;
  column_start_.resize(static_cast<size_t>(target.width) + 1);
  // One entry more than there are columns, so that a column's end is the next one's start: 37 to 5
  // gives 0, 7, 14, 22, 29, 37.
  for (int i = 0; i <= target.width; ++i) {
    column_start_[static_cast<size_t>(i)] = Start(i, source.width, target.width);
  }
  if (order_ == Order::kTopDown) {
    row_sums_.assign(static_cast<size_t>(target.width) * 4, 0);
    return;
  }
  all_sums_.assign(out_pixels * 4, 0);
  column_of_.resize(static_cast<size_t>(source.width));
  for (int ox = 0; ox < target.width; ++ox) {
    for (int x = column_start_[static_cast<size_t>(ox)];
         x < column_start_[static_cast<size_t>(ox) + 1]; ++x) {
      column_of_[static_cast<size_t>(x)] = ox;
    }
  }
}

void Reducer::AddRow(const unsigned char* rgba) {
  if (order_ != Order::kTopDown || next_row_ >= source_.height) return;
  if (identity_) {
    std::memcpy(out_.pixels.data() + static_cast<size_t>(next_row_) * out_.width * 4, rgba,
                static_cast<size_t>(out_.width) * 4);
    ++next_row_;
    return;
  }
  uint64_t* sums = row_sums_.data();
  for (int ox = 0; ox < out_.width; ++ox, sums += 4) {
    const unsigned char* p = rgba + static_cast<size_t>(column_start_[static_cast<size_t>(ox)]) * 4;
    const unsigned char* end =
        rgba + static_cast<size_t>(column_start_[static_cast<size_t>(ox) + 1]) * 4;
    uint64_t r = 0, g = 0, b = 0, a = 0;
    for (; p < end; p += 4) {
      const unsigned alpha = p[3];
      r += unsigned{p[0]} * alpha;
      g += unsigned{p[1]} * alpha;
      b += unsigned{p[2]} * alpha;
      a += alpha;
    }
    sums[0] += r;
    sums[1] += g;
    sums[2] += b;
    sums[3] += a;
  }
  ++next_row_;
  // The target is no taller than the source, so each output row covers at least one source row and
  // a call completes one at most. With 23 rows to 3, rows are emitted after 7, 15 and 23.
  if (next_row_ == Start(out_row_ + 1, source_.height, out_.height)) {
    EmitRow(out_row_, next_row_ - out_row_start_);
    ++out_row_;
    out_row_start_ = next_row_;
  }
}

void Reducer::EmitRow(int out_y, int64_t rows) {
  auto* dst = reinterpret_cast<unsigned char*>(out_.pixels.data()) +
              static_cast<size_t>(out_y) * out_.width * 4;
  uint64_t* sums = row_sums_.data();
  for (int ox = 0; ox < out_.width; ++ox, sums += 4, dst += 4) {
    const uint64_t count = static_cast<uint64_t>(column_start_[static_cast<size_t>(ox) + 1] -
                                                 column_start_[static_cast<size_t>(ox)]) *
                           static_cast<uint64_t>(rows);
    const uint64_t alpha = sums[3];
    for (int c = 0; c < 3; ++c) dst[c] = Average(sums[c], alpha);
    dst[3] = Average(alpha, count);
    sums[0] = sums[1] = sums[2] = sums[3] = 0;
  }
}

void Reducer::AddPixels(int y, int first, int step, int count, const unsigned char* rgba) {
  if (order_ != Order::kAnyOrder || y < 0 || y >= source_.height || first < 0 || step <= 0 ||
      count <= 0 || first + int64_t{step} * (count - 1) >= source_.width) {
    return;
  }
  if (identity_) {
    for (int i = 0; i < count; ++i) {
      const size_t x = static_cast<size_t>(first) + static_cast<size_t>(i) * step;
      std::memcpy(out_.pixels.data() + (static_cast<size_t>(y) * out_.width + x) * 4, rgba + i * 4,
                  4);
    }
    return;
  }
  // The output row whose span of source rows holds `y`.
  const int64_t oy = ((int64_t{y} + 1) * out_.height + source_.height - 1) / source_.height - 1;
  uint32_t* row = all_sums_.data() + static_cast<size_t>(oy) * out_.width * 4;
  for (int i = 0; i < count; ++i, rgba += 4) {
    const size_t x = static_cast<size_t>(first) + static_cast<size_t>(i) * step;
    uint32_t* s = row + static_cast<size_t>(column_of_[x]) * 4;
    const unsigned alpha = rgba[3];
    // Scaled back to 0-255 before it is added, so that the 32-bit sums hold; Finish multiplies by
    // 255 again. A value of 200 at alpha 128 adds (25600 + 127) / 255 = 100.
    s[0] += (unsigned{rgba[0]} * alpha + 127) / 255;
    s[1] += (unsigned{rgba[1]} * alpha + 127) / 255;
    s[2] += (unsigned{rgba[2]} * alpha + 127) / 255;
    s[3] += alpha;
  }
}

RgbaImage Reducer::Finish() {
  if (order_ == Order::kTopDown || identity_) return std::move(out_);
  auto* dst = reinterpret_cast<unsigned char*>(out_.pixels.data());
  const uint32_t* s = all_sums_.data();
  for (int oy = 0; oy < out_.height; ++oy) {
    const int64_t rows =
        Start(oy + 1, source_.height, out_.height) - Start(oy, source_.height, out_.height);
    for (int ox = 0; ox < out_.width; ++ox, s += 4, dst += 4) {
      const uint64_t count = static_cast<uint64_t>(column_start_[static_cast<size_t>(ox) + 1] -
                                                   column_start_[static_cast<size_t>(ox)]) *
                             static_cast<uint64_t>(rows);
      const uint64_t alpha = s[3];
      for (int c = 0; c < 3; ++c) dst[c] = Average(uint64_t{s[c]} * 255, alpha);
      dst[3] = Average(alpha, count);
    }
  }
  std::vector<uint32_t>().swap(all_sums_);
  return std::move(out_);
}

RgbaImage Reducer::FinishPartial() {
  if (order_ != Order::kTopDown) return RgbaImage{};
  // Without identity only emitted rows count, and the row still being gathered is dropped.
  const int rows = identity_ ? next_row_ : out_row_;
  out_.height = rows;
  out_.pixels.resize(static_cast<size_t>(rows) * out_.width * 4);
  if (rows == 0) out_.width = 0;
  return std::move(out_);
}

}  // namespace quorel::imgdecode
