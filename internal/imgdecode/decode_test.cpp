/*
 * Checks that a decode's cost follows the data a file holds and not the canvas its header
 * announces. Small builder functions put together WebP, PNG, JPEG, GIF and TIFF files byte by
 * byte, and the tests pass them to Decode and DecodeToPngBase64 inside PeakMemoryGrowth, then
 * compare the growth with a limit. Callbacks report a wrong outcome with abort(), which the caller
 * sees as a missing measurement. Other tests guard the opposite mistake: tiny or large genuine
 * pictures must still decode whole. The last test needs ImageMagick's convert and cwebp, and fails
 * without them.
 */
#include "internal/imgdecode/decode.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <webp/encode.h>
#include <zlib.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/testing/peak_memory.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::imgdecode {
namespace {

// The braces build the string from a list of characters, so zero bytes are kept and the length is
// always 4. Le24 and Le16 rely on this when they take the low bytes.
std::string Le32(uint32_t v) {
  return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
          static_cast<char>(v >> 24)};
}
std::string Le24(uint32_t v) { return Le32(v).substr(0, 3); }

// The size field counts the payload alone. An odd payload gets a zero byte after it that the field
// leaves out: 5 bytes are announced as 5 but take up 6.
std::string Chunk(std::string_view tag, std::string payload) {
  std::string out = std::string(tag) + Le32(static_cast<uint32_t>(payload.size())) + payload;
  if (payload.size() % 2 != 0) out.push_back('\0');
  return out;
}

// RIFF's size counts what follows the field itself, so the 4 bytes of "WEBP" are in it and the
// first 8 bytes of the file are not.
std::string Riff(const std::string& chunks) {
  return "RIFF" + Le32(static_cast<uint32_t>(4 + chunks.size())) + "WEBP" + chunks;
}

// The extended header: the canvas size, no flags.
std::string Vp8x(uint32_t width, uint32_t height) {
  // The sides are stored less one in 24 bits, so 8000 is written as 7999. A side of 0 would wrap
  // round to the largest value.
  return Chunk("VP8X", std::string(4, '\0') + Le24(width - 1) + Le24(height - 1));
}

// A lossless bitstream's signature and size; `rest` is what follows.
std::string Vp8l(uint32_t width, uint32_t height, std::string rest = "") {
  // Both sides go less one into a single 32-bit word, the width in bits 0 to 13 and the height
  // from bit 14. A width above 16384 would spill into the height.
  return Chunk("VP8L", "\x2f" + Le32((width - 1) | (height - 1) << 14) + rest);
}

// A lossy key frame whose first partition is `first` and nothing after it.
std::string Vp8(uint16_t width, uint16_t height, std::string first) {
  // Bit 0 clear marks a key frame, bit 4 shows it, and the first partition's size starts at bit 5.
  // With 8 bytes the tag is 16 + 256 = 272.
  const uint32_t tag = 1u << 4 | static_cast<uint32_t>(first.size()) << 5;  // key frame, shown
  return Chunk("VP8 ", Le24(tag) + "\x9d\x01\x2a" + Le32(width).substr(0, 2) +
                           Le32(height).substr(0, 2) + first);
}

TEST(DecodeWebpTest, TinyFileAnnouncingAHugeFrameIsRefusedBeforeTheFrameIsAllocated) {
  // A lossless frame of 8000 x 8000 would be 256 MB of pixels inside libwebp.
  struct Case {
    std::string name;
    std::string file;
  };
  // The longest of these files is the one with both headers: 12 bytes of RIFF header, 18 of VP8X
  // and 14 of VP8L make 44.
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
    // The header has to be readable, so that the refusal below is about the frame and its data,
    // not about a size that could not be parsed.
    const base::Result<ImageSize> announced = ReadSize(c.file, kWebp);
    ASSERT_TRUE(announced.has_value()) << announced.error().What();
    EXPECT_EQ(announced->width, 8000);
    const base::Result<size_t> decoded = base::testing::PeakMemoryGrowth([&] {
      base::Result<RgbaImage> image = Decode(c.file, SniffFormat(c.file), kMaxReducedSide);
      if (image.has_value()) std::abort();
      // Either refusal will do: libwebp finding the data broken, or the size limit stopping it
      // first. An error of another kind means the file never got to the WebP decoder.
      if (!image.error().What().starts_with("webp: ") && !image.error().Is(kTooLarge)) {
        std::abort();
      }
    });
    ASSERT_TRUE(decoded.has_value()) << decoded.error().What();
    // This is an eighth of kDecodeWorkMemory, so a decoder that filled its whole allowance before
    // noticing the missing data would fail here.
    EXPECT_LT(*decoded, size_t{4} << 20);
    const base::Result<size_t> streamed = base::testing::PeakMemoryGrowth([&] {
      std::string url;
      if (DecodeToPngBase64(c.file, kWebp, kMaxReducedSide, url).has_value()) std::abort();
    });
    ASSERT_TRUE(streamed.has_value()) << streamed.error().What();
    EXPECT_LT(*streamed, size_t{4} << 20);
  }
}

TEST(DecodeWebpTest, TinyLosslessFileOfOneColourStillDecodesWhole) {
  // A plain picture compresses to almost nothing: a small file is no sign of
  // a broken one.
  constexpr int kSide = 2000;
  std::string pixels;
  // The literal is appended up to its first zero byte, so a colour with a zero component would add
  // fewer than four bytes per pixel.
  for (int i = 0; i < kSide * kSide; ++i) pixels += "\x10\x80\xf0\xff";
  uint8_t* encoded = nullptr;
  // The encoder returns 0 on failure and otherwise allocates the output, which is copied into
  // `file` and then released with WebPFree. The pixels are opaque, so lossless coding leaves their
  // colours exactly as they were.
  const size_t size = WebPEncodeLosslessRGBA(reinterpret_cast<const uint8_t*>(pixels.data()), kSide,
                                             kSide, kSide * 4, &encoded);
  ASSERT_GT(size, 0u);
  const std::string file(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  ASSERT_LT(file.size(), 1024u);
  // A side of 2000 is below kMaxReducedSide, so nothing is averaged and the pixels can be compared
  // byte for byte.
  base::Result<RgbaImage> image = Decode(file, kWebp, kSide);
  ASSERT_TRUE(image.has_value()) << image.error().What();
  EXPECT_EQ(image->width, kSide);
  EXPECT_EQ(image->height, kSide);
  EXPECT_TRUE(image->pixels == pixels);
}

// ---- Files whose data ends before the picture they announce ----

std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string Le16(uint32_t v) { return Le32(v).substr(0, 2); }

// The checksum covers the type and the data but not the length, and the length counts the data
// alone.
std::string PngChunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return Be32(static_cast<uint32_t>(data.size())) + body + Be32(static_cast<uint32_t>(crc));
}

// 8000 x 8000 RGBA, and an IDAT chunk that announces a kilobyte and holds
// the first few bytes of its zlib stream: 69 bytes in all.
std::string CutPng() {
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // The explicit length keeps the zero bytes. They follow a depth of 8 bits and colour type 6,
  // RGBA. Signature and header chunk come to 33 bytes, the least DecodePng accepts, so the failure
  // comes later, in the image data.
  out += PngChunk("IHDR", Be32(8000) + Be32(8000) + std::string("\x08\x06\0\0\0", 5));
  return out + Be32(1000) + "IDAT" + std::string("\x78\x9c\xed\xc1\x01\x0d\x00\x00\x00\xc2", 10);
}

// A one-pixel baseline JPEG (2x2 sampled luma) whose frame header is made
// to announce 8000 x 8000, without its end marker.
std::string CutJpeg() {
  std::string jpeg = base::DecodeBase64(
                         "/9j/4AAQSkZJRgABAQAAAQABAAD/"
                         "2wBDABALDA4MChAODQ4SERATGCgaGBYWGDEjJR0oOjM9PDkzODdASFxOQERXRT"
                         "c4UG1RV19iZ2hnPk1xeXBkeFxlZ2P/"
                         "2wBDARESEhgVGC8aGi9jQjhCY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2NjY2Nj"
                         "Y2NjY2NjY2NjY2NjY2NjY2NjY2NjY2P/wAARCAABAAEDASIAAhEBAxEB/"
                         "8QAFQABAQAAAAAAAAAAAAAAAAAAAAX/xA"
                         "AUEAEAAAAAAAAAAAAAAAAAAAAA/8QAFQEBAQAAAAAAAAAAAAAAAAAABQb/"
                         "xAAUEQEAAAAAAAAAAAAAAAAAAAAA/9oA"
                         "DAMBAAIRAxEAPwCKALXj/9k=")
                         .value_or("");
  // If the base64 text did not decode, the marker is not found and the empty result fails the
  // format check in the test.
  const size_t sof = jpeg.find("\xff\xc0");
  if (sof == std::string::npos) return "";
  // After the marker come two bytes of length and one of precision, so the height and width start
  // 5 bytes in. Each is big-endian 0x1f40, which is 8000.
  jpeg.replace(sof + 5, 4, std::string("\x1f\x40\x1f\x40", 4));
  return jpeg.substr(0, jpeg.size() - 2);
}

// An 8000 x 8000 frame of two colours and ten bytes of its LZW data.
std::string CutGif() {
  // The frame covers the whole screen, so DecodeGif cannot cut the canvas down. The last header
  // bytes announce one block of ten data bytes, and no terminator follows it.
  return std::string("GIF89a", 6) + Le16(8000) + Le16(8000) + std::string("\x80\0\0", 3) +
         std::string("\0\0\0\xff\xff\xff", 6) + "," + Le16(0) + Le16(0) + Le16(8000) + Le16(8000) +
         std::string("\0\x02\x0a", 3) + std::string(10, '\x55');
}

// A little-endian TIFF of 8000 x 8000 grey pixels in one uncompressed strip
// that would start right after the header and run 64 MB past the file's end.
std::string CutTiff() {
  struct Entry {
    uint16_t tag;
    uint16_t type;
    uint32_t value;
  };
  // The tags stand in ascending order, as TIFF requires. Type 3 is a 16-bit value and type 4 a
  // 32-bit one. The 0 of tag 273, the strip's offset, is filled in by the loop below.
  const Entry entries[] = {{256, 4, 8000}, {257, 4, 8000}, {258, 3, 8},
                           {259, 3, 1},    {262, 3, 1},    {273, 4, 0},
                           {277, 3, 1},    {278, 4, 8000}, {279, 4, 64'000'000}};
  // An entry takes 12 bytes in the file, whatever sizeof(Entry) is in memory. Nine entries give 2
  // + 108 + 4 = 114, so the strip starts at 8 + 114 = 122.
  const uint32_t ifd_size = 2 + sizeof(entries) / sizeof(Entry) * 12 + 4;
  std::string out = std::string("II*\0", 4) + Le32(8);
  out += Le16(sizeof(entries) / sizeof(Entry));
  for (const Entry& e : entries) {
    const uint32_t value = e.tag == 273 ? 8 + ifd_size : e.value;
    // A 16-bit value sits in the first two bytes of the four-byte field and is padded with two
    // more, which keeps each entry at 12 bytes.
    out +=
        Le16(e.tag) + Le16(e.type) + Le32(1) + (e.type == 3 ? Le16(value) + Le16(0) : Le32(value));
  }
  out += Le32(0);
  return out + std::string(64, '\x7f');
}

TEST(CutFileTest, AFileUnderAKilobyteCostsUnderSixteenMegabytesInEveryDecoder) {
  // This equals the RGBA size of a full 2048 x 2048 output, so a decoder that filled the whole
  // reduced picture before giving up would already miss the limit.
  constexpr size_t kLimit = 16 << 20;
  struct Case {
    std::string_view name;
    std::string file;
  };
  const Case kCases[] = {
      {"png", CutPng()},
      {"jpeg", CutJpeg()},
      {"gif", CutGif()},
      {"tiff", CutTiff()},
      {"webp", Riff(Vp8x(8000, 8000) + Vp8l(8000, 8000))},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.file.size(), 1024u);
    // The name also serves as the format passed to the decoders, so it has to match what sniffing
    // returns.
    ASSERT_EQ(SniffFormat(c.file), c.name);
    base::Result<size_t> decoded = base::testing::PeakMemoryGrowth([&] {
      base::Result<RgbaImage> image = Decode(c.file, c.name, kMaxReducedSide);
      if (image.has_value()) std::abort();  // nothing to draw: it must be refused
    });
    // EXPECT rather than ASSERT lets the streaming path and the remaining formats still be
    // measured. The check below keeps a failed result from being dereferenced.
    EXPECT_TRUE(decoded.has_value()) << decoded.error().What();
    if (decoded) {
      EXPECT_LT(*decoded, kLimit);
    }
    base::Result<size_t> streamed = base::testing::PeakMemoryGrowth([&] {
      std::string url;
      if (DecodeToPngBase64(c.file, c.name, kMaxReducedSide, url).has_value()) std::abort();
    });
    EXPECT_TRUE(streamed.has_value()) << streamed.error().What();
    if (streamed) {
      EXPECT_LT(*streamed, kLimit);
    }
  }
}

// Real pictures of 2000 x 2000 in every format still decode whole; cut
// short, the same files are refused, or (a JPEG) give the rows their data
// reached.
TEST(CutFileTest, RealPicturesDecodeAndCutOnesStop) {
  constexpr int kSide = 2000;
  RgbaImage source{.width = kSide, .height = kSide};
  source.pixels.resize(static_cast<size_t>(kSide) * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      char* p = source.pixels.data() + (static_cast<size_t>(y) * kSide + x) * 4;
      // The product is taken before the XOR and the cast keeps the low 8 bits: x = 100, y = 3
      // gives 700 ^ 3 = 703, stored as 191. Such a varied pattern keeps the files from shrinking
      // so far that a third of one could hold the whole picture.
      p[0] = static_cast<char>(x * 7 ^ y);
      p[1] = static_cast<char>(y * 3);
      p[2] = static_cast<char>((x + y) / 16);
      p[3] = '\xff';
    }
  }
  base::Result<std::string> png = EncodePng(source);
  ASSERT_TRUE(png.has_value());
  base::testing::TempDir dir;
  ASSERT_TRUE(base::WriteFileAtomic(dir / "src.png", *png).has_value());
  // The last argument must be the output path, since that is the file read back. A failed run
  // yields an empty string, which the format check in the loop below catches.
  auto make = [&](std::vector<std::string> argv) -> std::string {
    base::ProcessOptions options;
    options.argv = argv;
    base::Result<base::ProcessResult> r = base::RunProcess(base::Context::Background(), options);
    EXPECT_TRUE(r.has_value() && r->exit_code == 0) << (r ? r->err : r.error().What());
    return base::ReadFile(argv.back(), 64 << 20).value_or("");
  };
  const std::string src = (dir / "src.png").string();
  const std::string files[] = {
      *png,
      make({"/usr/bin/convert", src, (dir / "a.jpg").string()}),
      make({"/usr/bin/convert", src, "-colors", "200", (dir / "a.gif").string()}),
      make({"/usr/bin/convert", src, "-compress", "zip", (dir / "a.tif").string()}),
      make({"cwebp", "-quiet", src, "-o", (dir / "a.webp").string()}),
  };
  for (const std::string& file : files) {
    const Format format = SniffFormat(file);
    SCOPED_TRACE(format);
    ASSERT_FALSE(format.empty());
    base::Result<RgbaImage> image = Decode(file, format, kSide);
    ASSERT_TRUE(image.has_value()) << image.error().What();
    EXPECT_EQ(image->width, kSide);
    EXPECT_EQ(image->height, kSide);
    // Only the PNG is compared exactly, because the JPEG, GIF and WebP conversions change colours.
    if (format == kPng) {
      EXPECT_TRUE(image->pixels == source.pixels);
    }

    // Cut at a third: what is left cannot cover the picture.
    const std::string cut = file.substr(0, file.size() / 3);
    base::Result<RgbaImage> partial = Decode(cut, format, kSide);
    if (format == kJpeg) {
      ASSERT_TRUE(partial.has_value()) << partial.error().What();
      EXPECT_EQ(partial->width, kSide);
      EXPECT_GT(partial->height, 0);
      // This holds for a JPEG of a single scan. DecodeJpeg gives a progressive one its full
      // height, only coarser, so convert must not be asked for progressive output here.
      EXPECT_LT(partial->height, kSide);
      EXPECT_EQ(partial->pixels.size(), static_cast<size_t>(partial->height) * kSide * 4);
      std::string url;
      base::Result<ImageSize> streamed = DecodeToPngBase64(cut, format, kSide, url);
      ASSERT_TRUE(streamed.has_value()) << streamed.error().What();
      // Both entry points must stop at the same row, and the streamed one must report the height
      // reached, not the one announced.
      EXPECT_EQ(streamed->height, partial->height);
    } else {
      EXPECT_FALSE(partial.has_value());
    }
  }
}

}  // namespace
}  // namespace quorel::imgdecode
