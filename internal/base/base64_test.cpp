#include "internal/base/base64.h"

#include <gtest/gtest.h>

namespace quorel::base {
namespace {

TEST(Base64Test, RoundTripsEveryPaddingLength) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    SCOPED_TRACE(s);
    auto decoded = DecodeBase64(EncodeBase64(s));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, s);
  }
  EXPECT_EQ(EncodeBase64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(EncodeBase64(std::string("\0\xff", 2)), "AP8=");
}

TEST(Base64Test, RefusesWhatIsNotStandardBase64) {
  for (std::string_view s : {"Zm9", "Zm9v\n", "Zm9v YmFy", "Zm-v", "Z===", "Zm9v_mFy"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(DecodeBase64(s).has_value());
  }
}

}  // namespace
}  // namespace quorel::base
