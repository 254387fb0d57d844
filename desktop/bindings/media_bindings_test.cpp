/*
 * Checks the viewer's image helpers: the content type picked from an extension, and what the image
 * read accepts and refuses. The read tests use real files in a temporary folder, so size and
 * missing-file errors come from the file system.
 */
#include "desktop/bindings/media_bindings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/base64.h"
#include "internal/base/testing/temp_dir.h"

namespace quorel::desktop {
namespace {

TEST(MediaBindingsTest, ImageTypeByExtension) {
  struct Case {
    std::string_view path;
    std::string_view want;
  };
  const Case kCases[] = {
      {"/a/b.JPG", "image/jpeg"},   {"x.jpeg", "image/jpeg"}, {"x.png", "image/png"},
      {"x.svg", "image/svg+xml"},   {"x.ico", "image/x-icon"}, {"x.avif", "image/avif"},
      {"x.tiff", "application/octet-stream"}, {"x.HEIC", "application/octet-stream"},
      {"noext", "application/octet-stream"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ImageMimeByExt(c.path), c.want);
  }
}

TEST(MediaBindingsTest, ReadImageFileReadsPicturesUpToTheLimit) {
  base::testing::TempDir tmp;
  // Exactly 50 << 20 = 52,428,800 bytes: the limit is inclusive, and the same content with one
  // byte more is refused below.
  const std::string exact(kMaxViewerImageBytes, 'x');
  tmp.Write("scan.tiff", exact);
  auto ok = ReadImageFile((tmp / "scan.tiff").string());
  ASSERT_TRUE(ok.has_value()) << ok.error().What();
  // A TIFF is readable because its extension names a picture, even though its content type is the
  // generic one.
  EXPECT_EQ((*ok)["mime"], "application/octet-stream");
  EXPECT_EQ((*ok)["base64"].get<std::string>().size(), base::EncodeBase64(exact).size());

  tmp.Write("big.png", exact + "y");
  auto big = ReadImageFile((tmp / "big.png").string());
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().What(), "файл больше лимита (50 МБ)");
}

TEST(MediaBindingsTest, ReadImageFileRefusesBlankPathsAndOtherFiles) {
  base::testing::TempDir tmp;
  tmp.Write("notes.txt", "secret");
  tmp.Write("run.sh", "#!/bin/sh\n");
  auto blank = ReadImageFile("  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().What(), "path обязателен");
  for (const char* name : {"notes.txt", "run.sh"}) {
    SCOPED_TRACE(name);
    // Both files exist and are small, so the refusal comes from the extension while `picked` keeps
    // its default of false.
    EXPECT_FALSE(ReadImageFile((tmp / name).string()).has_value());
  }
  // This name passes the extension check, so the failure is that of the read itself.
  EXPECT_FALSE(ReadImageFile((tmp / "missing.png").string()).has_value());
}

}  // namespace
}  // namespace quorel::desktop
