/*
 * Checks how an integer argument is read from parsed JSON text, so that each number reaches the
 * reader in the form the parser picks: signed, unsigned or floating.
 */
#include "desktop/bindings/bindings.h"

#include <gtest/gtest.h>

#include <string>

namespace quorel::desktop {
namespace {

using nlohmann::json;

TEST(CallArgsTest, WholeNumbersOutsideTheRangeAreRefused) {
  struct Case {
    const char* text;  // the call's arguments as the page sends them
    bool ok;
    int64_t want;
  };
  // Both ends of the 64-bit range are accepted, and one past the top is refused instead of
  // wrapping.
  const Case cases[] = {
      {"[42]", true, 42},
      {"[-7]", true, -7},
      {"[2.0]", true, 2},
      {"[null]", true, 0},
      {"[-9223372036854775808]", true, INT64_MIN},
      {"[9223372036854775807]", true, INT64_MAX},
      {"[1.5]", false, 0},
      {"[1e300]", false, 0},
      {"[-1e300]", false, 0},
      {"[9.3e18]", false, 0},
      {"[9223372036854775808]", false, 0},
      {"[18446744073709551615]", false, 0},
      {"[\"3\"]", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Kept in a named variable because CallArgs holds only a reference to the array.
    const json args = json::parse(c.text);
    base::Result<int64_t> got = CallArgs("Op", args).Int(0);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? std::to_string(*got) : got.error().What());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_TRUE(got.error().What().starts_with("Op: argument 1 must be a whole number"))
          << got.error().What();
    }
  }
}

}  // namespace
}  // namespace quorel::desktop
