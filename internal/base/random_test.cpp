/*
 * Checks the shape of the generated strings exactly and their randomness only by its effects:
 * repeated draws must differ and bytes must spread over their range. The comparisons rest on
 * probability, but with draws of 64 bits or more a chance collision is too rare to matter.
 */
#include "internal/base/random.h"

#include <array>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quorel::base {
namespace {

// xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx with lowercase hex and y one of 8, 9, a, b.
bool LooksLikeUuidV4(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash != (id[i] == '-')) return false;
    if (!dash && std::string_view("0123456789abcdef").find(id[i]) == std::string_view::npos) {
      return false;
    }
  }
  // Offsets count the dashes: 14 is the first digit of the third group, 19 that of the fourth.
  return id[14] == '4' && std::string_view("89ab").find(id[19]) != std::string_view::npos;
}

TEST(RandomTest, UuidsAreVersion4LowercaseAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewUuid();
    ASSERT_TRUE(LooksLikeUuidV4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(RandomTest, HexHasTwoLowercaseDigitsPerByte) {
  // 63, 64 and 65 straddle the 64-byte buffer in RandomHex, 1000 takes sixteen rounds, and 0 must
  // give an empty string.
  for (size_t bytes : {0, 1, 16, 63, 64, 65, 1000}) {
    SCOPED_TRACE(bytes);
    std::string hex = RandomHex(bytes);
    EXPECT_EQ(hex.size(), bytes * 2);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos) << hex;
  }
  EXPECT_NE(RandomHex(16), RandomHex(16));
}

TEST(RandomTest, BytesAndIntegersVary) {
  std::array<uint8_t, 4096> a{};
  std::array<uint8_t, 4096> b{};
  RandomBytes(a);
  RandomBytes(b);
  EXPECT_NE(a, b);
  // Every byte value is about equally likely: 4096 bytes leave none of 16 nibble values out.
  std::set<int> nibbles;
  for (uint8_t byte : a) nibbles.insert(byte >> 4);
  EXPECT_EQ(nibbles.size(), 16u);

  std::set<uint64_t> values;
  for (int i = 0; i < 100; ++i) values.insert(RandomUint64());
  EXPECT_EQ(values.size(), 100u);
}

}  // namespace
}  // namespace quorel::base
