/*
 * Checks the reducer by feeding the same pixels through both of its orders, whole rows from the
 * top and the passes of an interlaced PNG, and comparing the pictures. TopDown and Interlaced each
 * build a reducer, feed it the full source and return what Finish gives. The last test drives a
 * reducer by hand, because it stops before the source is complete.
 */
#include "internal/imgdecode/reducer.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorel::imgdecode {
namespace {

std::string Px(unsigned char r, unsigned char g, unsigned char b, unsigned char a) {
  return {static_cast<char>(r), static_cast<char>(g), static_cast<char>(b), static_cast<char>(a)};
}

// A picture whose pixel (x, y) is `pixel(x, y)`.
template <class F>
std::string Picture(ImageSize size, F pixel) {
  std::string out;
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) out += pixel(x, y);
  }
  return out;
}

RgbaImage TopDown(ImageSize source, ImageSize target, const std::string& pixels) {
  Reducer reducer(source, target, Reducer::Order::kTopDown);
  for (int y = 0; y < source.height; ++y) {
    reducer.AddRow(reinterpret_cast<const unsigned char*>(pixels.data()) +
                   static_cast<size_t>(y) * source.width * 4);
  }
  return reducer.Finish();
}

// The same pixels given as the seven passes of an interlaced PNG.
RgbaImage Interlaced(ImageSize source, ImageSize target, const std::string& pixels) {
  Reducer reducer(source, target, Reducer::Order::kAnyOrder);
  // First column, column step, first row and row step of each pass. Together the passes visit each
  // source pixel exactly once, which AddPixels relies on, since a pixel given twice would be
  // summed twice.
  constexpr int kX0[] = {0, 4, 0, 2, 0, 1, 0};
  constexpr int kDx[] = {8, 8, 4, 4, 2, 2, 1};
  constexpr int kY0[] = {0, 0, 4, 0, 2, 0, 1};
  constexpr int kDy[] = {8, 8, 8, 4, 4, 2, 2};
  for (int pass = 0; pass < 7; ++pass) {
    for (int y = kY0[pass]; y < source.height; y += kDy[pass]) {
      std::string row;
      int count = 0;
      for (int x = kX0[pass]; x < source.width; x += kDx[pass], ++count) {
        row += pixels.substr((static_cast<size_t>(y) * source.width + x) * 4, 4);
      }
      // A narrow picture has passes without pixels: at width 1, those starting at column 4, 2 or 1
      // are empty.
      if (count > 0) {
        reducer.AddPixels(y, kX0[pass], kDx[pass], count,
                          reinterpret_cast<const unsigned char*>(row.data()));
      }
    }
  }
  return reducer.Finish();
}

TEST(ReducerTest, EachPixelIsTheAverageOfThoseItCovers) {
  // 4 x 2 of black and white columns, halved: mid grey.
  const ImageSize source{4, 2};
  const std::string pixels = Picture(
      source, [](int x, int) { return x % 2 == 0 ? Px(0, 0, 0, 255) : Px(255, 255, 255, 255); });
  for (const RgbaImage& out :
       {TopDown(source, {2, 1}, pixels), Interlaced(source, {2, 1}, pixels)}) {
    ASSERT_EQ(out.width, 2);
    ASSERT_EQ(out.height, 1);
    // Each output pixel covers two black and two white ones. Top-down the red sum is 2 * 255 * 255
    // = 130050 over an alpha sum of 1020, which is 127.5 and rounds up to 128.
    EXPECT_EQ(out.pixels, Px(128, 128, 128, 255) + Px(128, 128, 128, 255));
  }
}

TEST(ReducerTest, TransparentPixelsLendNoColour) {
  // A transparent red pixel beside an opaque blue one: half-transparent blue.
  const ImageSize source{2, 1};
  const std::string pixels = Px(255, 0, 0, 0) + Px(0, 0, 255, 255);
  for (const RgbaImage& out :
       {TopDown(source, {1, 1}, pixels), Interlaced(source, {1, 1}, pixels)}) {
    // The red sum is weighted by alpha 0 and vanishes; alpha itself is (255 + 1) / 2 = 128.
    EXPECT_EQ(out.pixels, Px(0, 0, 255, 128));
  }
}

TEST(ReducerTest, RowsInOrderAndInPassesGiveTheSamePicture) {
  struct Case {
    ImageSize source;
    ImageSize target;
  };
  // Uneven spans, the copy without reduction, a very flat picture, and 13 to 12, where only the
  // last row and column cover two source pixels.
  const Case kCases[] = {{{37, 23}, {5, 3}},
                         {{64, 64}, {64, 64}},
                         {{1000, 3}, {17, 1}},
                         {{9, 40}, {2, 13}},
                         {{13, 13}, {12, 12}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(fmt::format("{}x{} to {}x{}", c.source.width, c.source.height, c.target.width,
                             c.target.height));
    const std::string pixels = Picture(c.source, [](int x, int y) {
      return Px(static_cast<unsigned char>(x * 37 + y), static_cast<unsigned char>(y * 11),
                static_cast<unsigned char>(x ^ y), 255);
    });
    const RgbaImage a = TopDown(c.source, c.target, pixels);
    const RgbaImage b = Interlaced(c.source, c.target, pixels);
    ASSERT_EQ(a.width, c.target.width);
    ASSERT_EQ(a.height, c.target.height);
    ASSERT_EQ(a.pixels.size(), b.pixels.size());
    // One level of difference is allowed because AddPixels rounds each weighted colour before
    // summing. At alpha 255, as here, that rounding is exact.
    for (size_t i = 0; i < a.pixels.size(); ++i) {
      ASSERT_LE(std::abs(static_cast<unsigned char>(a.pixels[i]) -
                         static_cast<unsigned char>(b.pixels[i])),
                1)
          << i;
    }
  }
}

TEST(ReducerTest, APictureCutShortKeepsTheRowsItsDataCovers) {
  const ImageSize source{8, 8};
  const std::string pixels = Picture(source, [](int, int) { return Px(9, 9, 9, 255); });
  Reducer reducer(source, {4, 4}, Reducer::Order::kTopDown);
  // Each output row covers two source rows, so five rows complete two output rows and the fifth is
  // dropped.
  for (int y = 0; y < 5; ++y) {
    reducer.AddRow(reinterpret_cast<const unsigned char*>(pixels.data()) + y * 32);
  }
  const RgbaImage out = reducer.FinishPartial();
  EXPECT_EQ(out.width, 4);
  EXPECT_EQ(out.height, 2);
  EXPECT_EQ(out.pixels.size(), 4u * 2 * 4);
}

}  // namespace
}  // namespace quorel::imgdecode
