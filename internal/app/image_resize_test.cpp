#include "internal/app/image_resize.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include "internal/base/base64.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::app {
namespace {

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

Decoded Inspect(const std::string& b64) {
  base::Result<std::string> bytes = base::DecodeBase64(b64);
  EXPECT_TRUE(bytes.has_value());
  Decoded d;
  int comp = 0;
  EXPECT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()),
                                  static_cast<int>(bytes->size()), &d.w, &d.h, &comp),
            1);
  d.jpeg = bytes->size() > 2 && static_cast<unsigned char>((*bytes)[0]) == 0xFF &&
           static_cast<unsigned char>((*bytes)[1]) == 0xD8;
  return d;
}

TEST(ResizeImageForVLMTest, ImagesWithinTheLimitAreSentByteForByte) {
  base::testing::TempDir dir;
  const auto path = dir.Write("small.png", MakeImage(1000, 800, false));
  const std::string b64 = base::EncodeBase64(dir.Read("small.png"));
  base::Result<std::string> got = ResizeImageForVLM(b64, kVLMMaxSide);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  EXPECT_EQ(*got, b64);
}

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

TEST(ResizeImageForVLMTest, TinySideStaysAtLeastOnePixel) {
  const std::string b64 = base::EncodeBase64(MakeImage(3000, 1, false));
  base::Result<std::string> got = ResizeImageForVLM(b64, kVLMMaxSide);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  const Decoded d = Inspect(*got);
  EXPECT_EQ(d.w, 1100);
  EXPECT_EQ(d.h, 1);
}

TEST(ResizeImageForVLMTest, DecompressionBombIsRefusedFromItsHeader) {
  // A real 1x1 PNG whose header then claims 10000 x 10000 pixels.
  std::string png = MakeImage(1, 1, false);
  const unsigned char size[8] = {0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10};
  png.replace(16, 8, reinterpret_cast<const char*>(size), 8);
  base::Result<std::string> got = ResizeImageForVLM(base::EncodeBase64(png), kVLMMaxSide);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "image too large to decode: 10000x10000");
}

TEST(ResizeImageForVLMTest, BadInputIsAnError) {
  EXPECT_FALSE(ResizeImageForVLM("not base64!!", kVLMMaxSide).has_value());
  base::Result<std::string> got =
      ResizeImageForVLM(base::EncodeBase64("plain text, no image"), kVLMMaxSide);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().What().starts_with("decode image: ")) << got.error().What();
  // A truncated PNG: the header reads, the pixels do not.
  const std::string png = MakeImage(50, 50, false);
  EXPECT_FALSE(ResizeImageForVLM(base::EncodeBase64(png.substr(0, 60)), kVLMMaxSide).has_value());
}

}  // namespace
}  // namespace quorel::app
