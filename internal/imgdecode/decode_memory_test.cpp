// Files of a few bytes to a few kilobytes whose data covers a canvas of
// 8000 x 8000 pixels, and a 64-megapixel photo, through every way the
// program decodes a picture: the memory each decode adds stays under a
// fixed budget (measured by the kernel in a forked child), the picture comes
// back reduced and whole, and a damaged copy of each file is an error.

#include <functional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <png.h>

#include "internal/base/base64.h"
#include "internal/base/testing/peak_memory.h"
#include "internal/imgdecode/data_url.h"
#include "internal/imgdecode/decode.h"
#include "internal/imgdecode/testing/hostile_images.h"

// AddressSanitizer keeps freed memory resident for a while (256 MB by
// default) to catch late uses of it; the peaks measured here would count it
// as if it were still in use. A small quarantine keeps the measure close to
// what the program itself holds.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "quarantine_size_mb=4:thread_local_quarantine_size_kb=256";
}

namespace quorel::imgdecode {
namespace {

using testing::HostileImage;
using testing::HostileImageNames;
using testing::ImageCase;
using testing::kPeakBudget;

constexpr int kShownSide = kShownMaxSide;
// The side a local vision model is sent.
constexpr int kModelSide = 1100;

// What an entry point gave: a PNG file of the picture, or an error.
struct Outcome {
  bool ok = false;
  std::string error;
  std::string png;
};

Outcome Failed(std::string error) {
  return Outcome{.ok = false, .error = std::move(error), .png = {}};
}
Outcome Made(std::string png) { return Outcome{.ok = true, .error = {}, .png = std::move(png)}; }

struct Entry {
  std::string_view name;
  // The longest side of the picture it gives.
  int side;
  std::function<Outcome(const ImageCase& c, std::string_view file)> run;
};

Outcome FromJson(const nlohmann::json& r) {
  if (!r.value("ok", false)) return Failed(r.value("error", ""));
  return Made(base::DecodeBase64(StripDataURLPrefix(r["dataUrl"].get<std::string>())).value_or(""));
}

const std::vector<Entry>& Entries() {
  static const auto* entries = new std::vector<Entry>{
      {"DecodeBytesToDataURL (the viewer, attachment chips, paste)", kShownSide,
       [](const ImageCase& c, std::string_view file) {
         return FromJson(DecodeBytesToDataURL(c.filename, file));
       }},
      {"DecodeToDataURL (base64)", kShownSide,
       [](const ImageCase& c, std::string_view file) {
         return FromJson(DecodeToDataURL(c.filename, base::EncodeBase64(file)));
       }},
      {"Decode at the model's size", kModelSide,
       [](const ImageCase&, std::string_view file) {
         base::Result<RgbaImage> r = Decode(file, SniffFormat(file), kModelSide);
         if (!r) return Failed(r.error().What());
         return Made(EncodePng(*r).value_or(""));
       }},
      {"DecodeToPngBase64", kShownSide,
       [](const ImageCase&, std::string_view file) {
         std::string text;
         base::Result<ImageSize> r = DecodeToPngBase64(file, SniffFormat(file), kShownSide, text);
         if (!r) return Failed(r.error().What());
         return Made(base::DecodeBase64(text).value_or(""));
       }},
      {"DecodePNG", kShownSide,
       [](const ImageCase& c, std::string_view file) {
         base::Result<DecodedPng> r = DecodePNG(file, c.filename);
         if (!r) return Failed(r.error().What());
         return Made(std::move(r->png));
       }},
  };
  return *entries;
}

// The pixels of a PNG file, read by libpng itself.
struct Pixels {
  int width = 0;
  int height = 0;
  std::string rgba;
};
Pixels ReadPng(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Pixels out;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) return out;
  image.format = PNG_FORMAT_RGBA;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    png_image_free(&image);
    return {};
  }
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

// The picture is the case's plain colour everywhere: nothing of it was
// left blank or made up.
void ExpectColour(const Pixels& p, const ImageCase& c) {
  if (c.colour.empty()) return;
  size_t wrong = 0;
  for (size_t i = 0; i + 4 <= p.rgba.size(); i += 4) {
    for (size_t k = 0; k < 4; ++k) {
      const int got = static_cast<unsigned char>(p.rgba[i + k]);
      const int want = static_cast<unsigned char>(c.colour[k]);
      if (std::abs(got - want) > c.tolerance) {
        ++wrong;
        break;
      }
    }
  }
  EXPECT_EQ(wrong, 0u) << "pixels of another colour, of " << p.rgba.size() / 4;
}

class HostileImageTest : public ::testing::TestWithParam<std::string> {};

TEST_P(HostileImageTest, EveryDecodePathStaysWithinTheBudgetAndRefusesTheDamagedCopy) {
  const ImageCase& c = HostileImage(GetParam());
  ASSERT_FALSE(c.file.empty());
  RecordProperty("file_bytes", static_cast<int>(c.file.size()));
  for (const Entry& entry : Entries()) {
    SCOPED_TRACE(entry.name);
    base::Result<size_t> peak = base::testing::PeakMemoryGrowth([&] {
      if (entry.run(c, c.file).ok != c.decodes) std::abort();
    });
    ASSERT_TRUE(peak.has_value()) << peak.error().What();
    EXPECT_LT(*peak, kPeakBudget);
    RecordProperty(std::string(entry.name), static_cast<int>(*peak >> 20));

    const Outcome got = entry.run(c, c.file);
    if (c.decodes) {
      ASSERT_TRUE(got.ok) << got.error;
      const Pixels pixels = ReadPng(got.png);
      ASSERT_GT(pixels.width, 0);
      EXPECT_LE(std::max(pixels.width, pixels.height), entry.side);
      ExpectColour(pixels, c);
    } else {
      ASSERT_FALSE(got.ok);
      EXPECT_NE(got.error.find("image too large to decode"), std::string::npos) << got.error;
    }

    base::Result<size_t> damaged_peak = base::testing::PeakMemoryGrowth([&] {
      if (entry.run(c, c.damaged).ok) std::abort();
    });
    ASSERT_TRUE(damaged_peak.has_value()) << damaged_peak.error().What();
    EXPECT_LT(*damaged_peak, kPeakBudget);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HostileImageTest, ::testing::ValuesIn(HostileImageNames()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (ch == '-') ch = '_';
                           }
                           return name;
                         });

TEST(LargePhotoTest, A64MegapixelPhotoIsShownReducedWithinTheBudget) {
  const std::string& photo = testing::LargePhoto();
  ASSERT_FALSE(photo.empty()) << "ImageMagick's convert did not make the photo";
  ImageCase c;
  c.name = "photo";
  c.filename = "photo.jpg";
  c.file = photo;
  for (const Entry& entry : Entries()) {
    SCOPED_TRACE(entry.name);
    base::Result<size_t> peak = base::testing::PeakMemoryGrowth([&] {
      if (!entry.run(c, photo).ok) std::abort();
    });
    ASSERT_TRUE(peak.has_value()) << peak.error().What();
    EXPECT_LT(*peak, kPeakBudget);
    RecordProperty(std::string(entry.name), static_cast<int>(*peak >> 20));
    const Outcome got = entry.run(c, photo);
    ASSERT_TRUE(got.ok) << got.error;
    const Pixels pixels = ReadPng(got.png);
    EXPECT_EQ(pixels.width, entry.side);
    EXPECT_EQ(pixels.height, testing::kLargePhotoHeight * entry.side / testing::kLargePhotoWidth);
  }
}

}  // namespace
}  // namespace quorel::imgdecode
