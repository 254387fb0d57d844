#include "internal/base/base64.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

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

TEST(Base64Test, AppendsAfterTheTextAlreadyThere) {
  for (std::string_view s : {"", "f", "fo", "foo", "foob"}) {
    std::string out = "src=\"";
    AppendBase64(out, s);
    EXPECT_EQ(out, "src=\"" + EncodeBase64(s));
  }
}

TEST(Base64Test, RoundTripsEveryByteValue) {
  std::string bytes;
  for (int i = 0; i < 3 * 256 + 2; ++i) bytes.push_back(static_cast<char>((i * 7) & 0xff));
  // Every short length (strings that outgrow their inline buffer on the way)
  // and a few long ones.
  std::vector<size_t> lengths = {bytes.size() - 2, bytes.size() - 1, bytes.size()};
  for (size_t len = 0; len <= 48; ++len) lengths.push_back(len);
  for (size_t len : lengths) {
    SCOPED_TRACE(len);
    const std::string_view in(bytes.data(), len);
    const std::string text = EncodeBase64(in);
    EXPECT_EQ(text.size(), (len + 2) / 3 * 4);
    std::string want(text.size() + 1, '\0');  // OpenSSL's, with its NUL
    want.resize(static_cast<size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(want.data()),
        reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(len))));
    EXPECT_EQ(text, want);
    EXPECT_EQ(DecodeBase64(text).value(), in);
  }
}

TEST(Base64Test, RefusesWhatIsNotStandardBase64) {
  for (std::string_view s : {"Zm9", "Zm9v\n", "Zm9v YmFy", "Zm-v", "Z===", "Zm9v_mFy", "====",
                             "Zm=v", "Zm9vY=Fy", "Zm9v\xffmFy"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(DecodeBase64(s).has_value());
  }
  EXPECT_EQ(DecodeBase64("Zm9vYmF!").error().What(), "base64: illegal byte at offset 7");
  EXPECT_EQ(DecodeBase64("Zm9vY*==").error().What(), "base64: illegal byte at offset 5");
}

// Every byte outside the alphabet, in every position of a group, in the
// first, a middle and the last whole group of a long text: the first one is
// named.
TEST(Base64Test, NamesTheFirstIllegalByteAnywhere) {
  const std::string good = EncodeBase64(std::string(300, 'q'));  // 400 characters
  for (int c = 0; c < 256; ++c) {
    const bool in_alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                             (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (in_alphabet) continue;
    for (size_t at : {size_t{0}, size_t{3}, size_t{201}, size_t{202}, size_t{396}, size_t{399}}) {
      if (c == '=' && at + 1 == good.size()) continue;  // that is padding
      std::string text = good;
      text[at] = static_cast<char>(c);
      if (at + 1 < text.size()) text[at + 1] = '!';  // a later one is not named
      auto r = DecodeBase64(text);
      ASSERT_FALSE(r.has_value()) << c << " at " << at;
      EXPECT_EQ(r.error().What(), "base64: illegal byte at offset " + std::to_string(at))
          << c << " at " << at;
    }
  }
}

}  // namespace
}  // namespace quorel::base
