/*
 * Runs ResizeImageForVLM, DecodeImage and ResizeRgba on images made in memory with stb and
 * libwebp, on files whose headers or data were altered by hand, and on the hostile samples of
 * imgdecode. Results are read back in two ways: Inspect asks stb for the header, independently of
 * the code under test, while Look decodes with DecodeImage. Where memory matters, the call runs
 * inside PeakMemoryGrowth and its growth is held against a bound; the same call is then usually
 * repeated outside to examine the result.
 */
#include "internal/app/image_resize.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <webp/encode.h>
#include <webp/types.h>

#include "internal/base/base64.h"
#include "internal/base/testing/peak_memory.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/imgdecode/testing/hostile_images.h"

namespace quorel::app {
namespace {

// Collects stb's output in the std::string behind `context`, piece by piece.
void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

// A real image file of the given size with a diagonal gradient.
std::string MakeImage(int w, int h, bool jpeg) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
      // Red follows the column and green the row, both starting over every 256 pixels, so the
      // picture is not a flat colour.
      p[0] = static_cast<unsigned char>(x % 256);
      p[1] = static_cast<unsigned char>(y % 256);
      p[2] = 128;
    }
  }
  std::string out;
  if (jpeg) {
    stbi_write_jpg_to_func(Append, &out, w, h, 3, rgb.data(), 90);
  } else {
    stbi_write_png_to_func(Append, &out, w, h, 3, rgb.data(), w * 3);
  }
  return out;
}

struct Decoded {
  int w = 0;
  int h = 0;
  bool jpeg = false;
};

// Reads only the header through stb_image, so the reported size does not rest on the decoders
// being tested.
Decoded Inspect(const std::string& b64) {
  base::Result<std::string> bytes = base::DecodeBase64(b64);
  EXPECT_TRUE(bytes.has_value());
  Decoded d;
  int comp = 0;
  EXPECT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()),
                                  static_cast<int>(bytes->size()), &d.w, &d.h, &comp),
            1);
  // A JPEG file starts with the bytes FF D8; the length is checked first so that the second byte
  // exists.
  d.jpeg = bytes->size() > 2 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
           static_cast<unsigned char>((*bytes)[1]) == 0xD8;
  return d;
}

// 1000x800 is within 1100, so the very same base64 text must come back, not merely an equal
// picture.
TEST(ResizeImageForVLMTest, ImagesWithinTheLimitAreSentByteForByte) {
  base::testing::TempDir dir;
  const auto path = dir.Write("small.png", MakeImage(1000, 800, false));
  const std::string b64 = base::EncodeBase64(dir.Read("small.png"));
  base::Result<std::string> got = ResizeImageForVLM(b64, kVLMMaxSide);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, b64);
}

// 2200x1000 is exactly twice the limit, so both sides halve to 1100x500, and a JPEG must remain a
// JPEG and a PNG a PNG.
TEST(ResizeImageForVLMTest, LargeImagesShrinkAndKeepTheirKind) {
  struct Case {
    bool jpeg;
  };
  for (bool jpeg : {true, false}) {
    SCOPED_TRACE(jpeg ? "jpeg" : "png");
    base::testing::TempDir dir;
    dir.Write(jpeg ? "big.jpg" : "big.png", MakeImage(2200, 1000, jpeg));
    const std::string b64 = base::EncodeBase64(dir.Read(jpeg ? "big.jpg" : "big.png"));
    base::Result<std::string> got = ResizeImageForVLM(b64, kVLMMaxSide);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    const Decoded d = Inspect(*got);
    EXPECT_EQ(d.w, 1100);
    EXPECT_EQ(d.h, 500);
    EXPECT_EQ(d.jpeg, jpeg);
  }
}

// Scaled exactly, the height would be 1 * 1100 / 3000, about 0.37, which truncates to 0; it has to
// be held at 1.
TEST(ResizeImageForVLMTest, TinySideStaysAtLeastOnePixel) {
  const std::string b64 = base::EncodeBase64(MakeImage(3000, 1, false));
  base::Result<std::string> got = ResizeImageForVLM(b64, kVLMMaxSide);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  const Decoded d = Inspect(*got);
  EXPECT_EQ(d.w, 1100);
  EXPECT_EQ(d.h, 1);
}

TEST(ResizeImageForVLMTest, AHeaderPromisingMorePixelsThanItsDataHoldsIsAnError) {
  // A real 1x1 PNG whose header then claims 10000 x 10000 pixels: its rows
  // stop at the first, and nothing of the claimed size is ever held.
  std::string png = MakeImage(1, 1, false);
  // Big-endian width and height, 0x2710 = 10000 each. They sit at offset 16 of a PNG, after the
  // 8-byte signature and the length and type of the first chunk, 4 bytes each.
  const unsigned char size[8] = {0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10};
  png.replace(16, 8, reinterpret_cast<const char*>(size), 8);
  base::Result<size_t> peak = base::testing::PeakMemoryGrowth([&] {
    // Success would be the wrong outcome here, and std::abort makes it impossible to miss inside
    // the measured call.
    if (ResizeImageForVLM(base::EncodeBase64(png), kVLMMaxSide).has_value()) std::abort();
  });
  ASSERT_TRUE(peak.has_value()) << peak.error().What();
  // 10000 x 10000 RGBA pixels would take 400 MB, so a bound of 16 MiB proves that no buffer of the
  // claimed size was filled.
  EXPECT_LT(*peak, size_t{16} << 20);
  base::Result<std::string> got = ResizeImageForVLM(base::EncodeBase64(png), kVLMMaxSide);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().What().starts_with("decode image: png: ")) << got.error().What();
}

TEST(ResizeImageForVLMTest, HeaderSidesWhoseProductOverflowsAreRefused) {
  // A PNG header may announce up to 2^32 - 1 pixels on each side; the check
  // of their product must not overflow.
  std::string png = MakeImage(1, 1, false);
  // The sides are 4294967295 and 2634088447. Their product, about 1.13e19, is beyond a signed
  // 64-bit integer and would wrap to a negative number, which is below any limit. The message must
  // show both sides unwrapped.
  const unsigned char size[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0x9D, 0x00, 0xFF, 0xFF};
  png.replace(16, 8, reinterpret_cast<const char*>(size), 8);
  base::Result<RgbaImage> got = DecodeImage(png);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "image too large to decode: 4294967295x2634088447");
}

// Three stages fail in turn: the base64, the recognition of the format, and the decoding of the
// pixels.
TEST(ResizeImageForVLMTest, BadInputIsAnError) {
  EXPECT_FALSE(ResizeImageForVLM("not base64!!", kVLMMaxSide).has_value());
  base::Result<std::string> got =
      ResizeImageForVLM(base::EncodeBase64("plain text, no image"), kVLMMaxSide);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().What().starts_with("decode image: ")) << got.error().What();
  // A truncated PNG: the header reads, the pixels do not.
  const std::string png = MakeImage(50, 50, false);
  // The first 60 bytes hold the whole header and the start of the compressed data. At 50x50 the
  // image would fit, so this also shows that a fitting image is decoded before it is passed on.
  EXPECT_FALSE(ResizeImageForVLM(base::EncodeBase64(png.substr(0, 60)), kVLMMaxSide).has_value());
}

// The image's size and kind as our own decoder reads them.
struct Seen {
  int w = 0;
  int h = 0;
  bool jpeg = false;
};

// DecodeImage is called with its default limit of 1100, so anything larger would be reported
// reduced. The tests use this on results that should not exceed that limit.
Seen Look(const std::string& b64) {
  base::Result<std::string> bytes = base::DecodeBase64(b64);
  EXPECT_TRUE(bytes.has_value());
  Seen seen;
  base::Result<RgbaImage> image = DecodeImage(*bytes);
  EXPECT_TRUE(image.has_value()) << image.error().What();
  // After a failed expectation the test goes on, and reading the missing image would be undefined;
  // a zero size is returned instead.
  if (!image) return seen;
  seen.w = image->width;
  seen.h = image->height;
  seen.jpeg = bytes->size() > 2 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
              static_cast<unsigned char>((*bytes)[1]) == 0xD8;
  return seen;
}

// Every byte is 200, alpha included, so the file is one flat colour. The encoder allocates the
// output, which is copied before WebPFree releases it.
std::string MakeWebp(int w, int h) {
  std::vector<uint8_t> rgba(static_cast<size_t>(w) * h * 4, 200);
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(rgba.data(), w, h, w * 4, &out);
  std::string webp(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return webp;
}

TEST(ResizeImageForVLMTest, OrdinaryAndOddSizesResizeWithoutAborting) {
  // 1366x768 once aborted the program inside the resampler.
  struct Case {
    int w, h;
    bool jpeg;
    int want_w, want_h;
  };
  // The shorter side is truncated, not rounded: 1080 * 1100 / 1920 = 618.75 gives 618. Where that
  // would give 0 it stays 1, as for 4001x3 (0.82) and 1101x1. 2201x2199 comes to just over 1099,
  // and 1x1101 checks an upright image.
  const Case cases[] = {
      {1366, 768, false, 1100, 618}, {1366, 768, true, 1100, 618},   {1920, 1080, true, 1100, 618},
      {1101, 1, false, 1100, 1},     {1, 1101, false, 1, 1100},      {1103, 997, true, 1100, 994},
      {4001, 3, false, 1100, 1},     {2201, 2199, true, 1100, 1099},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} {}", c.w, c.h, c.jpeg ? "jpeg" : "png"));
    base::Result<std::string> got =
        ResizeImageForVLM(base::EncodeBase64(MakeImage(c.w, c.h, c.jpeg)), kVLMMaxSide);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    const Seen seen = Look(*got);
    EXPECT_EQ(seen.w, c.want_w);
    EXPECT_EQ(seen.h, c.want_h);
    EXPECT_EQ(seen.jpeg, c.jpeg);
  }
}

// Blending equal values must give back exactly the same value at every size, both smaller and
// larger than the source. The pair {0, -4} must be raised to 1x1.
TEST(ResizeImageForVLMTest, ResamplingKeepsAPlainColourAndAnyTargetSize) {
  RgbaImage red{.width = 7, .height = 5};
  // One pixel per pass, 7 * 5 = 35. The explicit length of 4 is needed because the pixel contains
  // zero bytes, at which a plain C string would end.
  for (int i = 0; i < 35; ++i) red.pixels += std::string("\xff\x00\x00\xff", 4);
  const std::pair<int, int> kSizes[] = {{1, 1}, {3, 2}, {7, 5}, {20, 13}, {0, -4}};
  for (auto [w, h] : kSizes) {
    SCOPED_TRACE(fmt::format("{}x{}", w, h));
    const RgbaImage out = ResizeRgba(red, w, h);
    ASSERT_EQ(out.pixels.size(), static_cast<size_t>(out.width) * out.height * 4);
    EXPECT_EQ(out.width, std::max(1, w));
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels.substr(i, 4), std::string("\xff\x00\x00\xff", 4)) << i;
    }
  }
}

// 2200x100 halves to 1100x50. There is no WebP encoder on the way out, so the result must carry
// the PNG signature.
TEST(ResizeImageForVLMTest, WebpIsReadAndSentOnAsPng) {
  base::Result<std::string> got =
      ResizeImageForVLM(base::EncodeBase64(MakeWebp(2200, 100)), kVLMMaxSide);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  const std::string png = *base::DecodeBase64(*got);
  EXPECT_TRUE(png.starts_with("\x89PNG"));
  const Seen seen = Look(*got);
  EXPECT_EQ(seen.w, 1100);
  EXPECT_EQ(seen.h, 50);
}

// A small real JPEG whose frame header then announces `side` x `side`.
std::string JpegAnnouncing(int side) {
  std::string jpeg = MakeImage(16, 16, true);
  // FF C0 marks the frame header of a baseline JPEG. After the marker come a 2-byte length and a
  // 1-byte precision, so the height starts at offset 5 and the width at 7, high byte first: 7999
  // is written as 1F 3F.
  const size_t sof = jpeg.find("\xff\xc0");
  EXPECT_NE(sof, std::string::npos);
  jpeg[sof + 5] = static_cast<char>(side >> 8);
  jpeg[sof + 6] = static_cast<char>(side & 0xff);
  jpeg[sof + 7] = static_cast<char>(side >> 8);
  jpeg[sof + 8] = static_cast<char>(side & 0xff);
  return jpeg;
}

TEST(ResizeImageForVLMTest, AHugeJpegIsDecodedAtAReducedScale) {
  // 4400 is four times 1100, so a quarter of each side meets the target exactly and no resampling
  // is left to do.
  const std::string jpeg = MakeImage(4400, 4400, true);
  // Only as many pixels as the target needs are ever held: 1/4 of each side
  // still covers 1100.
  base::Result<RgbaImage> image = DecodeImage(jpeg, kVLMMaxSide);
  ASSERT_TRUE(image.has_value()) << image.error().What();
  EXPECT_EQ(image->width, 1100);
  EXPECT_EQ(image->height, 1100);

  base::Result<std::string> got = ResizeImageForVLM(base::EncodeBase64(jpeg), kVLMMaxSide);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  const Seen seen = Look(*got);
  EXPECT_EQ(seen.w, 1100);
  EXPECT_EQ(seen.h, 1100);
  EXPECT_TRUE(seen.jpeg);
  // A few hundred bytes that announce 7999 x 7999 hold no such picture.
  EXPECT_FALSE(DecodeImage(JpegAnnouncing(7999), kVLMMaxSide).has_value());
}

TEST(ResizeImageForVLMTest, HostileFilesGiveAnErrorNeverACrash) {
  const std::string png = MakeImage(40, 30, false);
  const std::string jpeg = MakeImage(40, 30, true);
  const std::string webp = MakeWebp(40, 30);
  std::vector<std::string> files;
  // Every cut of each file, and each with bytes flipped along the way.
  for (const std::string* f : {&png, &jpeg, &webp}) {
    // Starts with a cut of length 0, so the empty file is among the cases.
    for (size_t n = 0; n < f->size(); n += 13) files.push_back(f->substr(0, n));
    // Starting at byte 8 leaves the PNG signature whole, so the damage reaches the decoder instead
    // of stopping at the recognition of the format. XOR with a non-zero value changes the byte in
    // every case.
    for (size_t at = 8; at < f->size(); at += 29) {
      std::string bent = *f;
      bent[at] = static_cast<char>(bent[at] ^ 0x5a);
      files.push_back(std::move(bent));
    }
  }
  // The next three have a believable beginning for PNG, JPEG and WebP followed by filler, and the
  // two after them announce a side of 0 and the largest side a JPEG header can hold.
  files.push_back(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\xff'));
  files.push_back(std::string("\xff\xd8\xff", 3) + std::string(100, '\x00'));
  files.push_back(std::string("RIFF\x70\x00\x00\x00WEBPVP8 ", 16) + std::string(100, 'x'));
  files.push_back(JpegAnnouncing(0));
  files.push_back(JpegAnnouncing(65535));
  for (const std::string& f : files) {
    base::Result<std::string> got = ResizeImageForVLM(base::EncodeBase64(f), 64);
    // Either outcome is accepted, since some damage may leave a readable image. An error must
    // carry a message, and a success must be valid base64.
    if (!got) {
      EXPECT_FALSE(got.error().What().empty());
      continue;
    }
    EXPECT_TRUE(base::DecodeBase64(*got).has_value());
  }
  // A side of 20000 means 400 million pixels, refused from the header alone, so the message has no
  // "decode image: " prefix.
  base::Result<std::string> wide = ResizeImageForVLM(base::EncodeBase64(JpegAnnouncing(20000)), 64);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().What(), "image too large to decode: 20000x20000");
}

// A real image format outside the accepted three is turned away by its signature, and the message
// names what is read.
TEST(ResizeImageForVLMTest, OtherFormatsAreNamedInTheError) {
  const std::string gif = "GIF89a\x01\x00\x01\x00\x00\x00\x00;";
  base::Result<std::string> got = ResizeImageForVLM(base::EncodeBase64(gif), kVLMMaxSide);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "decode image: unknown format (PNG, JPEG and WebP are read)");
}

// Files of a few kilobytes whose data covers 8000 x 8000 pixels, and a
// 64-megapixel photo: what a vision model is sent is decoded at its size
// within a fixed memory budget, and a damaged copy is an error.
class ResizeHostileImageTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ResizeHostileImageTest, StaysWithinTheBudgetAndRefusesTheDamagedCopy) {
  const imgdecode::testing::ImageCase& c = imgdecode::testing::HostileImage(GetParam());
  const std::string b64 = base::EncodeBase64(c.file);
  base::Result<size_t> peak = base::testing::PeakMemoryGrowth([&] {
    // `decodes` tells for each sample whether it should succeed; the measured call aborts if the
    // outcome differs.
    if (ResizeImageForVLM(b64, kVLMMaxSide).has_value() != c.decodes) std::abort();
  });
  ASSERT_TRUE(peak.has_value()) << peak.error().What();
  EXPECT_LT(*peak, imgdecode::testing::kPeakBudget);
  base::Result<std::string> got = ResizeImageForVLM(b64, kVLMMaxSide);
  if (c.decodes) {
    ASSERT_TRUE(got.has_value()) << got.error().What();
    const Seen seen = Look(*got);
    // Each sample that decodes is larger than the limit, so its longer side must come out at
    // exactly 1100.
    EXPECT_EQ(std::max(seen.w, seen.h), kVLMMaxSide);
  } else {
    ASSERT_FALSE(got.has_value());
    // A sample that is intact but not decodable must be refused for its size, not reported as
    // broken.
    EXPECT_TRUE(got.error().What().starts_with("image too large to decode")) << got.error().What();
  }
  const std::string damaged = base::EncodeBase64(c.damaged);
  base::Result<size_t> damaged_peak = base::testing::PeakMemoryGrowth([&] {
    if (ResizeImageForVLM(damaged, kVLMMaxSide).has_value()) std::abort();
  });
  ASSERT_TRUE(damaged_peak.has_value()) << damaged_peak.error().What();
  EXPECT_LT(*damaged_peak, imgdecode::testing::kPeakBudget);
}

// The formats a vision model is sent.
std::vector<std::string> SentFormats() {
  std::vector<std::string> names;
  for (const std::string& name : imgdecode::testing::HostileImageNames()) {
    // Selects by a part of the sample's name, so a new sample joins the suite only if its name
    // contains one of these formats.
    if (name.find("png") != std::string::npos || name.find("jpeg") != std::string::npos ||
        name.find("webp") != std::string::npos) {
      names.push_back(name);
    }
  }
  return names;
}

INSTANTIATE_TEST_SUITE_P(Cases, ResizeHostileImageTest, ::testing::ValuesIn(SentFormats()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             // GoogleTest allows only letters, digits and underscores in the names
                             // of parameterised tests, so hyphens are replaced.
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST(ResizeImageForVLMTest, A64MegapixelPhotoIsSentReducedWithinTheBudget) {
  const std::string& photo = imgdecode::testing::LargePhoto();
  // Without the photo the test fails here with the cause, rather than later with a puzzling
  // decoding error.
  ASSERT_FALSE(photo.empty()) << "ImageMagick's convert did not make the photo";
  const std::string b64 = base::EncodeBase64(photo);
  base::Result<size_t> peak = base::testing::PeakMemoryGrowth([&] {
    if (!ResizeImageForVLM(b64, kVLMMaxSide).has_value()) std::abort();
  });
  ASSERT_TRUE(peak.has_value()) << peak.error().What();
  EXPECT_LT(*peak, imgdecode::testing::kPeakBudget);
  base::Result<std::string> got = ResizeImageForVLM(b64, kVLMMaxSide);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  const Seen seen = Look(*got);
  EXPECT_EQ(seen.w, kVLMMaxSide);
  // Multiplied before dividing, so integer division truncates once, as in the expected sizes
  // above.
  EXPECT_EQ(seen.h, imgdecode::testing::kLargePhotoHeight * kVLMMaxSide /
                        imgdecode::testing::kLargePhotoWidth);
  EXPECT_TRUE(seen.jpeg);
}

}  // namespace
}  // namespace quorel::app
