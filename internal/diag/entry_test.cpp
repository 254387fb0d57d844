#include "internal/diag/entry.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/text.h"
#include "internal/diag/ring.h"

namespace quorel::diag {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(DiagEntryTest, CodesAreMadeSafe) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"tool.error-1_x", "tool.error-1_x"},
      {"Ошибка сети/timeout", std::string(12, '_') + "timeout"},
      {"", "unknown"},
      {std::string(80, 'a'), std::string(64, 'a')},
      {"a\xff" "b", "a_b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeCode(c.in), c.want);
  }
}

TEST(DiagEntryTest, FallbackCodesHashTheTrimmedMessage) {
  EXPECT_EQ(ShortHash("abc"), "1a47e90b");
  EXPECT_EQ(FallbackCode({.type = "tool error", .message = " timeout "}), "tool_error_97f68388");
  EXPECT_EQ(FallbackCode({.type = "", .message = "  "}), "error");
  EXPECT_EQ(FallbackCode({.type = std::string(60, 't')}), std::string(48, 't'));
}

TEST(DiagEntryTest, SanitiseMasksSecretsInCodeMessageAndNestedMeta) {
  const std::string secret = "sk-ant-api03-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef0123456789";
  Entry e{.type = "x",
          .code = "code " + secret,
          .message = "failed with Authorization: Bearer " + secret,
          .meta = {{"nested", {{"deep", {"token=" + secret}}}}, {"api_key", "plain"}}};
  Entry s = SanitizeEntry(e);
  const std::string all = s.code + s.message + s.meta.dump();
  EXPECT_THAT(all, Not(HasSubstr("ABCDEFGHIJKLMNOP")));
  EXPECT_THAT(all, Not(HasSubstr("plain")));
}

TEST(DiagEntryTest, HugeMessageIsCutAndNonObjectMetaDropped) {
  Entry e{.type = "x", .message = std::string(kMaxTextLen + 100, 'm'), .meta = "text"};
  Entry s = SanitizeEntry(e);
  EXPECT_EQ(s.message.size(), static_cast<size_t>(kMaxTextLen) + 14);
  EXPECT_TRUE(s.message.ends_with("...[truncated]"));
  EXPECT_TRUE(s.meta.is_null());
}

TEST(DiagEntryTest, BoundMetaKeepsWhatFitsInKeyOrder) {
  nlohmann::json meta = {{"a", std::string(60, 'a')}, {"b", std::string(200, 'b')}, {"c", 7}};
  nlohmann::json out = BoundMeta(meta, 70);
  EXPECT_TRUE(out.contains("a"));
  EXPECT_FALSE(out.contains("b"));  // too large for what is left
  EXPECT_EQ(out["c"], 7);           // smaller values after it are still taken
  EXPECT_EQ(out["_truncated"], true);
  EXPECT_EQ(out["_originalBytes"], meta.dump().size());
  EXPECT_EQ(BoundMeta(meta, 10000), meta);
}

TEST(DiagEntryTest, MetaFloatReadsNumbersAndNumericTexts) {
  nlohmann::json m = {{"f", 1.5}, {"i", 3}, {"s", "2.25"}, {"bad", "x"}, {"b", true}};
  EXPECT_EQ(MetaFloat(m, "f"), 1.5);
  EXPECT_EQ(MetaFloat(m, "i"), 3.0);
  EXPECT_EQ(MetaFloat(m, "s"), 2.25);
  EXPECT_FALSE(MetaFloat(m, "bad"));
  EXPECT_FALSE(MetaFloat(m, "b"));
  EXPECT_FALSE(MetaFloat(m, "none"));
}

TEST(DiagEntryTest, ArtifactNameCarriesTimeAndCode) {
  base::Result<base::WallTime> t = base::ParseRfc3339("2026-10-24T14:05:09.123+03:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(ArtifactFileName({.code = "go_panic", .timestamp = *t}),
            "2026-10-24T11-05-09.123Z-go_panic.json");
}

TEST(DiagRingTest, KeepsTheLatest200) {
  Ring ring;
  for (int i = 0; i < 201; ++i) ring.Push({.type = "t", .code = std::to_string(i)});
  std::vector<Entry> got = ring.Snapshot();
  ASSERT_EQ(got.size(), 200u);
  EXPECT_EQ(got.front().code, "1");
  EXPECT_EQ(got.back().code, "200");
  ring.Clear();
  EXPECT_TRUE(ring.Snapshot().empty());
}

TEST(DiagRingTest, KeepsAByteBudget) {
  Ring ring(200, 3000);
  for (int i = 0; i < 5; ++i) ring.Push({.type = "t", .message = std::string(1000, 'x')});
  EXPECT_LE(ring.Snapshot().size(), 2u);
  ring.Push({.type = "t", .message = std::string(10000, 'y')});
  ASSERT_EQ(ring.Snapshot().size(), 1u);  // the newest always stays
}

}  // namespace
}  // namespace quorel::diag
