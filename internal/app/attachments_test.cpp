/*
 * Checks how attached files are split between images for the model and text added to the message.
 * Most tests build a FileInfo with DataUrl, run it through PlanAttachments or InjectFiles and
 * compare the resulting text with a literal, so a change in wording or spacing shows up here. The
 * byte-input test instead compares two plans with each other, and the last test covers the share
 * of readable characters IsPrintable asks for.
 */
#include "internal/app/attachments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/testing/log_capture.h"

namespace quorel::app {
namespace {

using ::testing::HasSubstr;

// The declared type and the URL's own type are separate arguments, so a test can leave one empty
// and see which of them is used.
FileInfo DataUrl(std::string name, std::string type, std::string_view url_type,
                 std::string_view bytes) {
  return {std::move(name), std::move(type),
          fmt::format("data:{};base64,{}", url_type, base::EncodeBase64(bytes))};
}

// 8 signature bytes and 32 zero bytes make 40, the size the binary note reports.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(32, '\0');

TEST(AttachmentsTest, PngDataUrlBecomesAnImageWithItsLabel) {
  auto plan = PlanAttachments("look", {DataUrl("a.png", "", "image/png", kPng)}, true);
  ASSERT_EQ(plan.images.size(), 1u);
  EXPECT_EQ(plan.images[0].mime, "image/png");
  EXPECT_EQ(*base::DecodeBase64(plan.images[0].data), kPng);
  EXPECT_EQ(plan.text,
            "look\n\n--- Attached images ---\na.png (image/png)\n--- End attached images ---");
}

TEST(AttachmentsTest, ImagesOffSendsTheImageAsABinaryNote) {
  auto plan = PlanAttachments("look", {DataUrl("a.png", "", "image/png", kPng)}, false);
  EXPECT_TRUE(plan.images.empty());
  // The parentheses stay empty because the note prints the declared type, not the image/png of the
  // URL.
  EXPECT_EQ(plan.text,
            "look\n\n--- Attached files ---\n\n### a.png ()\n[Binary file: 40 bytes]\n--- End "
            "attached files ---");
}

TEST(AttachmentsTest, DeclaredTypeDecidesWhenTheUrlNamesNone) {
  // The header names no type, so the declared one is used: its case and trailing space are ignored
  // and jpg becomes jpeg. The bytes carry a PNG signature, so the content does not decide.
  FileInfo f{"p.jpg", "IMAGE/JPG ", "base64," + base::EncodeBase64(kPng)};
  auto image = DecodeImageAttachment(f);
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(image->mime, "image/jpeg");
  // SVG is no image: its text is inlined.
  auto plan =
      PlanAttachments("", {DataUrl("s.svg", "image/svg+xml", "image/svg+xml", "<svg/>")}, true);
  EXPECT_TRUE(plan.images.empty());
  EXPECT_THAT(plan.text, HasSubstr("### s.svg (image/svg+xml)\n```\n<svg/>\n```\n"));
}

TEST(AttachmentsTest, ImageSizeLimitIsInclusive) {
  const std::string exact(kMaxImageBytes, 'x');
  auto plan = PlanAttachments("", {DataUrl("big.png", "", "image/png", exact)}, true);
  EXPECT_EQ(plan.images.size(), 1u);
  base::testing::LogCapture logs;
  plan = PlanAttachments("", {DataUrl("big.png", "", "image/png", exact + "x")}, true);
  EXPECT_TRUE(plan.images.empty());
  // One byte over 5120 KB still shows as 5120, and for the same reason the log line below has 5 MB
  // on both sides.
  EXPECT_THAT(plan.text, HasSubstr("[File too large: ~5120 KB — skipped inline]\n"));
  EXPECT_TRUE(logs.Contains("\"big.png\": 5 МБ больше потолка 5 МБ"));
}

TEST(AttachmentsTest, TextIsInlinedUpToItsLimit) {
  const std::string long_text(20001, 'a');
  std::string text = InjectFiles("", {DataUrl("t.txt", "text/plain", "text/plain", long_text)});
  EXPECT_THAT(
      text, HasSubstr("```\n" + std::string(20000, 'a') + "\n[... 1 chars truncated ...]\n```\n"));
  // A text that ends in a newline gets no second one before the closing fence.
  text = InjectFiles("q", {DataUrl("n.txt", "text/plain", "text/plain", "line\n")});
  EXPECT_EQ(text,
            "q\n\n--- Attached files ---\n\n### n.txt (text/plain)\n```\nline\n```\n--- End "
            "attached files ---");
  // No marker: the header line alone.
  text = InjectFiles("", {FileInfo{"x.bin", "", "AAAA"}});
  EXPECT_EQ(text, "\n\n--- Attached files ---\n\n### x.bin ()\n--- End attached files ---");
}

// A file that came as bytes is planned as its data URL (typed by its
// declared type) is.
TEST(AttachmentsTest, FilesAsBytesPlanAsTheirDataUrls) {
  struct Case {
    std::string name;
    std::string type;
    std::string bytes;
    bool images = true;
  };
  const Case cases[] = {
      {"a.png", "image/png", kPng},
      {"a.png", "image/png", kPng, false},
      {"p.jpg", "IMAGE/JPG ", kPng},
      {"big.png", "image/png", std::string(kMaxImageBytes + 1, 'x')},
      {"t.txt", "text/plain", "Привет\n" + std::string(20001, 'a')},
      {"huge.txt", "text/plain", std::string(kMaxFileInjectSize + 1, 'a')},
      {"x.bin", "", std::string("\0\xff\x01", 3)},
      {"empty.png", "image/png", ""},
      {"s.svg", "image/svg+xml", "<svg/>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file goes in twice, so the joining of entries is compared as well.
    const FileInfo as_bytes{.name = c.name, .type = c.type, .bytes = c.bytes};
    const AttachmentPlan got = PlanAttachments("q", {as_bytes, as_bytes}, c.images);
    const AttachmentPlan want = PlanAttachments(
        "q", {DataUrl(c.name, c.type, c.type, c.bytes), DataUrl(c.name, c.type, c.type, c.bytes)},
        c.images);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.images, want.images);
  }
}

TEST(AttachmentsTest, PrintableNeedsMoreThanEightyPercent) {
  // 8 readable of 10 is exactly 80 percent and fails; 9 of 10 below passes, and newline and tab
  // count as readable.
  EXPECT_FALSE(IsPrintable("abcdefgh\x01\x02"));
  EXPECT_TRUE(IsPrintable("abcdefgh\n\t"));
  EXPECT_TRUE(IsPrintable("abcdefghi\x01"));
  EXPECT_FALSE(IsPrintable(""));
  EXPECT_FALSE(IsPrintable("\xff\xfe"));
}

}  // namespace
}  // namespace quorel::app
