/*
 * Pins both digest helpers to fixed outputs, empty input included.
 */
#include "internal/base/digest.h"

#include <gtest/gtest.h>

namespace quorel::base {
namespace {

TEST(Sha256HexTest, KnownDigests) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(LowerHexTest, TwoCharactersAByte) {
  // The explicit length matters: measured as a C string, this literal would end at its leading
  // zero byte.
  EXPECT_EQ(LowerHex(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(LowerHex(""), "");
}

}  // namespace
}  // namespace quorel::base
