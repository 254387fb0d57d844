#include "internal/imgdecode/decode.h"

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <webp/encode.h>

// The largest single allocation through operator new on the thread that
// counts (see LargestAllocation below); every other thread is left alone.
namespace {
thread_local bool counting = false;
thread_local size_t largest = 0;

void* Allocate(std::size_t n) {
  if (counting && n > largest) largest = n;
  return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorel::imgdecode {
namespace {

// The largest block `call` asked for through operator new.
template <class F>
size_t LargestAllocation(F&& call) {
  largest = 0;
  counting = true;
  call();
  counting = false;
  return largest;
}

std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string Le24(uint32_t v) { return Le32(v).substr(0, 3); }

std::string Chunk(std::string_view tag, std::string payload) {
  std::string out = std::string(tag) + Le32(static_cast<uint32_t>(payload.size())) + payload;
  if (payload.size() % 2 != 0) out.push_back('\0');
  return out;
}

std::string Riff(const std::string& chunks) {
  return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}

// The extended header: the canvas size, no flags.
std::string Vp8x(uint32_t width, uint32_t height) {
  return Chunk("VP8X", std::string(4, '\0') + Le24(width - 1) + Le24(height - 1));
}

// A lossless bitstream's signature and size; `rest` is what follows.
std::string Vp8l(uint32_t width, uint32_t height, std::string rest = "") {
  return Chunk("VP8L", "\x2f" + Le32((width - 1) | (height - 1) << 14) + rest);
}

// A lossy key frame whose first partition is `first` and nothing after it.
std::string Vp8(uint16_t width, uint16_t height, std::string first) {
  const uint32_t tag = 1u << 4 | static_cast<uint32_t>(first.size()) << 5;  // key frame, shown
  return Chunk("VP8 ", Le24(tag) + "\x9d\x01\x2a" + Le32(width).substr(0, 2) +
                           Le32(height).substr(0, 2) + first);
}

TEST(DecodeWebpTest, TinyFileAnnouncingAHugeFrameIsRefusedBeforeTheFrameIsAllocated) {
  // 8000 x 8000 is the largest frame decoded: 256 MB of pixels.
  struct Case {
    std::string name;
    std::string file;
  };
  const std::vector<Case> cases = {
      {"the extended header alone", Riff(Vp8x(8000, 8000))},
      {"a lossless header alone", Riff(Vp8l(8000, 8000))},
      {"a lossless header after the extended one", Riff(Vp8x(8000, 8000) + Vp8l(8000, 8000))},
      {"a lossless header and zero bits", Riff(Vp8l(8000, 8000, std::string(16, '\0')))},
      {"a lossy frame without its data", Riff(Vp8(8000, 8000, std::string(8, '\0')))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.file.size(), 64u);
    const base::Result<ImageSize> announced = ReadSize(c.file, kWebp);
    ASSERT_TRUE(announced.has_value()) << announced.error().What();
    EXPECT_EQ(announced->width, 8000);
    const size_t decoded = LargestAllocation([&] {
      base::Result<RgbaImage> image = Decode(c.file, SniffFormat(c.file));
      ASSERT_FALSE(image.has_value());
      EXPECT_TRUE(image.error().What().starts_with("webp: ")) << image.error().What();
    });
    EXPECT_LT(decoded, 1u << 20);
    const size_t streamed = LargestAllocation([&] {
      std::string url;
      EXPECT_FALSE(DecodeToPngBase64(c.file, kWebp, url).has_value());
    });
    EXPECT_LT(streamed, 1u << 20);
  }
}

TEST(DecodeWebpTest, TinyLosslessFileOfOneColourStillDecodesWhole) {
  // A plain picture compresses to almost nothing: a small file is no sign of
  // a broken one.
  constexpr int kSide = 2000;
  std::string pixels;
  for (int i = 0; i < kSide * kSide; ++i) pixels += "\x10\x80\xf0\xff";
  uint8_t* encoded = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(reinterpret_cast<const uint8_t*>(pixels.data()),
                                             kSide, kSide, kSide * 4, &encoded);
  ASSERT_GT(size, 0u);
  const std::string file(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  ASSERT_LT(file.size(), 1024u);
  base::Result<RgbaImage> image = Decode(file, kWebp);
  ASSERT_TRUE(image.has_value()) << image.error().What();
  EXPECT_EQ(image->width, kSide);
  EXPECT_EQ(image->height, kSide);
  EXPECT_TRUE(image->pixels == pixels);
}

}  // namespace
}  // namespace quorel::imgdecode
