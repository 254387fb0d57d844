/*
 * Pictures made on the spot by ImageMagick and cwebp, together with hand-built headers, go through
 * the data URL functions as base64 or bytes, and the resulting JSON is checked. To look at pixels,
 * the tests strip the data URL back to a PNG and decode it again, or hand it to ImageMagick. Each
 * fixture test writes its files into its own temporary directory. Both tools must be installed, or
 * the tests that use them fail. The last two tests need neither: they cover the size limit and the
 * format sniffing.
 */
#include "internal/imgdecode/data_url.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/file.h"
#include "internal/base/process.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/imgdecode/decode.h"

namespace quorel::imgdecode {
namespace {

using base::testing::TempDir;

// Runs an image tool and gives the file it wrote.
std::string Make(const TempDir& dir, std::vector<std::string> argv, const std::string& out) {
  // The output path goes last, so an argument list must end where its tool expects that path; this
  // is why cwebp's list ends with "-o".
  argv.push_back((dir / out).string());
  base::Result<base::ProcessResult> r =
      base::RunProcess(base::Context::Background(), {.argv = std::move(argv)});
  // Failures here are non-fatal, since a gtest ASSERT cannot be used in a function returning a
  // value. The caller goes on with an empty string when no file can be read.
  EXPECT_TRUE(r.has_value() && r->exit_code == 0) << (r ? r->err : r.error().What());
  base::Result<std::string> bytes = base::ReadFile(dir / out, 64 << 20);
  EXPECT_TRUE(bytes.has_value());
  return bytes ? *bytes : "";
}

std::string ImageMagick() {
  return std::filesystem::exists("/usr/bin/convert") ? "/usr/bin/convert" : "convert";
}

// The pixel at (x, y) of a PNG data URL from DecodeToDataURL.
std::string PixelOf(const nlohmann::json& result, int x, int y) {
  const std::string url = result["dataUrl"];
  base::Result<std::string> png = base::DecodeBase64(StripDataURLPrefix(url));
  EXPECT_TRUE(png.has_value());
  base::Result<RgbaImage> img = Decode(*png, kPng, kShownMaxSide);
  EXPECT_TRUE(img.has_value());
  if (!img) return "";
  // Pixels are four bytes each in rows without padding: (5, 15) in a picture 40 wide starts at
  // byte (15 * 40 + 5) * 4 = 2420.
  return img->pixels.substr((static_cast<size_t>(y) * img->width + x) * 4, 4);
}

// Leaves room for lossy formats: a wanted 255 accepts 216 to 255, a wanted 0 accepts 0 to 39.
// Taking the byte as unsigned char keeps 0xFF at 255 where char is signed. Alpha is not compared,
// and the empty string of a failed PixelOf never matches.
bool Near(std::string_view px, int r, int g, int b) {
  auto close = [](unsigned char v, int want) { return std::abs(static_cast<int>(v) - want) < 40; };
  return px.size() == 4 && close(px[0], r) && close(px[1], g) && close(px[2], b);
}

// A PNG header (signature, IHDR length, type, size) with nothing after it.
std::string PngHeader(uint32_t w, uint32_t h) {
  // The explicit length keeps the zero bytes, at which a plain literal would end: 8 of signature,
  // 4 of length, 4 of type.
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (uint32_t v : {w, h}) {
    // Most significant byte first, as PNG stores integers: 100000 becomes 00 01 86 A0.
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
  }
  // The five remaining IHDR bytes (depth 8, colour type 6 for RGBA, three zero methods), then four
  // zero bytes in the checksum's place.
  s += std::string("\x08\x06\0\0\0\0\0\0\0", 9);
  return s;
}

class DecodeToDataURLTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(DecodeToDataURLTest, FiveFormatsBecomePngOfTheirSize) {
  // Left half red, right half blue, 40x30.
  const std::vector<std::string> picture = {ImageMagick(), "-size", "20x30",      "xc:#ff0000",
                                            "-size",       "20x30", "xc:#0000ff", "+append"};
  // Must be written before the cases run, because cwebp takes this file as its input.
  const std::string png_src = Make(dir_, picture, "src.png");
  struct Case {
    std::string file;
    std::vector<std::string> argv;
    std::string format;
  };
  const std::vector<Case> cases = {
      {"a.png", picture, "png"},
      {"a.jpg", picture, "jpeg"},
      {"cmyk.jpg", picture, "jpeg"},
      {"a.gif", picture, "gif"},
      {"a.tif", picture, "tiff"},
      {"a.webp", {"cwebp", "-quiet", "-q", "90", (dir_ / "src.png").string(), "-o"}, "webp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::vector<std::string> argv = c.argv;
    if (c.file == "a.jpg") argv.insert(argv.end(), {"-interlace", "Plane"});     // progressive
    if (c.file == "cmyk.jpg") argv.insert(argv.end(), {"-colorspace", "CMYK"});  // four inks
    const std::string bytes = Make(dir_, argv, c.file);
    // Confirms that the tool wrote the intended format, so that a later failure points at the
    // decoding.
    ASSERT_EQ(SniffFormat(bytes), c.format);
    const nlohmann::json r = DecodeToDataURL(c.file, base::EncodeBase64(bytes));
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["format"], c.format);
    EXPECT_EQ(r["width"], 40);
    EXPECT_EQ(r["height"], 30);
    EXPECT_TRUE(r["dataUrl"].get<std::string>().starts_with("data:image/png;base64,"));
    // Both samples lie about 15 pixels from the seam at x = 20, out of reach of the colour
    // bleeding of lossy compression.
    EXPECT_TRUE(Near(PixelOf(r, 5, 15), 255, 0, 0));
    EXPECT_TRUE(Near(PixelOf(r, 35, 15), 0, 0, 255));
  }
}

TEST_F(DecodeToDataURLTest, WholeDataURLAndBytesDecodeLikeBareBase64) {
  const std::string jpeg = Make(dir_, {ImageMagick(), "-size", "16x8", "xc:green"}, "g.jpg");
  const std::string bare = base::EncodeBase64(jpeg);
  const nlohmann::json a = DecodeToDataURL("g.jpg", bare);
  // Line breaks inside the text are skipped.
  const nlohmann::json b = DecodeToDataURL(
      "g.jpg", "data:image/jpeg;base64," + bare.substr(0, 8) + "\r\n" + bare.substr(8));
  ASSERT_EQ(a["ok"], true) << a.dump();
  // Compares whole records, so the data URL text must match too, not just the size and format.
  EXPECT_EQ(a, b);
  EXPECT_EQ(a["format"], "jpeg");
  // The file's bytes as they are decode the same.
  EXPECT_EQ(DecodeBytesToDataURL("g.jpg", jpeg), a);
}

// A picture of many bands (it is deflated in pieces on several threads):
// ImageMagick, an independent reader, gets back exactly the pixels of the
// source, for the four-channel path and the JPEG row path alike.
TEST_F(DecodeToDataURLTest, LargePicturesKeepEveryPixel) {
  // At 1501 pixels wide nothing is reduced. Written as RGB, a row takes 1 + 4503 bytes, so a 512
  // KiB band holds 116 rows and the 900 rows make eight bands, the last of 88 rows.
  for (const std::string file : {"noise.png", "noise.jpg"}) {
    SCOPED_TRACE(file);
    const std::string src = Make(
        dir_, {ImageMagick(), "-seed", "5", "-size", "1501x900", "plasma:", "+noise", "Random"},
        file);
    const nlohmann::json r = DecodeToDataURL(file, base::EncodeBase64(src));
    ASSERT_EQ(r["ok"], true) << r.dump();
    base::Result<std::string> png =
        base::DecodeBase64(StripDataURLPrefix(r["dataUrl"].get<std::string>()));
    ASSERT_TRUE(png.has_value());
    // The expected pixels come from the same decoder, so this tests the PNG writing and not how
    // exactly a JPEG is decoded.
    base::Result<RgbaImage> want = Decode(src, SniffFormat(src), kShownMaxSide);
    ASSERT_TRUE(want.has_value()) << want.error().What();
    ASSERT_TRUE(base::WriteFileAtomic(dir_ / "out.png", *png).has_value());
    // Raw RGBA on standard output, one byte a sample: 1501 * 900 * 4 = 5,403,600 bytes, well
    // within the 16 MiB cap.
    base::Result<base::ProcessResult> got = base::RunProcess(
        base::Context::Background(),
        {.argv = {ImageMagick(), (dir_ / "out.png").string(), "-depth", "8", "rgba:-"},
         .stdout_cap = 16 << 20});
    ASSERT_TRUE(got.has_value() && got->exit_code == 0) << (got ? got->err : got.error().What());
    EXPECT_EQ(got->out.size(), want->pixels.size());
    // A plain boolean, so that a mismatch does not print megabytes of pixels.
    EXPECT_TRUE(got->out == want->pixels);
  }
}

TEST_F(DecodeToDataURLTest, AnimatedGifGivesItsFirstFrame) {
  const std::string gif =
      Make(dir_, {ImageMagick(), "-delay", "10", "-size", "12x9", "xc:red", "xc:blue"}, "a.gif");
  const nlohmann::json r = DecodeToDataURL("a.gif", base::EncodeBase64(gif));
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["width"], 12);
  EXPECT_EQ(r["height"], 9);
  // The second frame is blue, so red shows that the first one was taken.
  EXPECT_TRUE(Near(PixelOf(r, 6, 4), 255, 0, 0));
}

TEST_F(DecodeToDataURLTest, RefusalsAndBrokenInput) {
  const std::string jpeg = Make(dir_, {ImageMagick(), "-size", "8x8", "xc:white"}, "w.jpg");
  const std::string png = Make(dir_, {ImageMagick(), "-size", "64x64", "xc:white"}, "w.png");
  const std::string bmp = Make(dir_, {ImageMagick(), "-size", "8x8", "xc:white"}, "w.bmp");
  // The literal is split because the "f" of "ftyp" is a hex digit and would be read as part of the
  // \x18 escape. 0x18 is the box's size, the same 24 bytes passed as the length.
  const std::string heic = std::string(
      "\0\0\0\x18"
      "ftypheic\0\0\0\0mif1heic",
      24);
  // Only a signature and a screen of 65535x65535, with no frame after it: the size has to be
  // refused from these 13 bytes.
  std::string gif_huge("GIF89a\xff\xff\xff\xff\x00\x00\x00", 13);
  struct Case {
    std::string name;
    std::string data;  // base64
    std::string want;  // the error, or its start when it ends with "*"
  };
  // Several rows pin the order of the checks. A blank name is refused before the data is looked
  // at; broken base64 is reported even for a CR2 name; a raw extension wins over valid JPEG or PNG
  // content. In "dir.nef/photo.jpg" the directory's extension does not count.
  const std::vector<Case> cases = {
      {"  ", base::EncodeBase64(jpeg), "filename обязателен"},
      {"IMG_0001.CR2", base::EncodeBase64(jpeg), "raw: cr2"},
      {"photo.dng", base::EncodeBase64(png), "raw: dng"},
      {"IMG_0001.CR2", "not*base64", "decode: некорректный base64: *"},
      {"dir.nef/photo.jpg", base::EncodeBase64(jpeg), "ok"},
      {"a.heic", base::EncodeBase64(heic), "unsupported: heic"},
      {"a.bmp", base::EncodeBase64(bmp), "unsupported: unknown"},
      {"a.png", base::EncodeBase64(png.substr(0, png.size() / 2)), "decode: png: *"},
      {"a.png", base::EncodeBase64(PngHeader(100000, 100000)),
       "decode: image too large to decode: 100000x100000"},
      {"a.gif", base::EncodeBase64(gif_huge), "decode: image too large to decode: 65535x65535"},
      {"a.jpg", base::EncodeBase64(jpeg.substr(0, 20)), "decode: jpeg: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.want);
    const nlohmann::json r = DecodeToDataURL(c.name, c.data);
    if (c.want == "ok") {
      EXPECT_EQ(r["ok"], true) << r.dump();
      continue;
    }
    ASSERT_EQ(r["ok"], false);
    // Exactly "ok" and "error": a refusal carries no picture fields.
    ASSERT_EQ(r.size(), 2u);
    const std::string got = r["error"];
    // Base64 and decoder messages are compared by their start only, leaving the detailed wording
    // free.
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(got.starts_with(c.want.substr(0, c.want.size() - 1))) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

// The limit is inclusive. Both inputs encode to 69,905,068 characters, as 52,428,800 bytes need
// one padding character and 52,428,801 divide evenly by three. The early test on text length
// therefore lets both through, and the check of the decoded size is what refuses the larger.
TEST(DecodeBase64LimitedTest, FiftyMebibytesExactlyPass) {
  const std::string exact(kMaxDecodedBytes, 'x');
  base::Result<std::string> ok = DecodeBase64Limited(base::EncodeBase64(exact), kMaxDecodedBytes);
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  EXPECT_EQ(ok->size(), kMaxDecodedBytes);
  const std::string over = base::EncodeBase64(exact + "y");
  base::Result<std::string> big = DecodeBase64Limited(over, kMaxDecodedBytes);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().What(), "файл больше лимита (50 МБ)");
  // The same refusal through the page's entry point gains the "decode: " prefix.
  EXPECT_EQ(DecodeToDataURL("a.png", over)["error"], "decode: файл больше лимита (50 МБ)");
}

TEST(SniffFormatTest, SignaturesNeedTheirWholeLength) {
  EXPECT_EQ(SniffFormat(std::string("II*\0", 4)), kTiff);
  EXPECT_EQ(SniffFormat(std::string("MM\0*", 4)), kTiff);
  EXPECT_EQ(SniffFormat("RIFF\0\0\0\0WEB"), "");
  // The brand after "ftyp" decides: avif is not recognised, while mif1 below counts as HEIC.
  EXPECT_EQ(SniffFormat(std::string("\0\0\0\x18"
                                    "ftypavif",
                                    12)),
            "");
  EXPECT_EQ(SniffFormat(std::string("\0\0\0\x18"
                                    "ftypmif1",
                                    12)),
            kHeic);
  EXPECT_EQ(SniffFormat("GIF87a"), kGif);
  EXPECT_EQ(SniffFormat("\xFF\xD8"), "");
  // A dot in a directory name gives no extension; the next case shows that an extension comes back
  // in lower case.
  EXPECT_EQ(FileExtension("a.b/c"), "");
  EXPECT_EQ(FileExtension("x\\y.ARW"), "arw");
}

}  // namespace
}  // namespace quorel::imgdecode
