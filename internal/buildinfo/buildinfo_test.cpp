/*
 * Checks the numeric ordering of versions and the texts shown for development and release builds,
 * passing explicit values so that the results do not depend on how the test was built.
 */
#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace quorel::buildinfo {
namespace {

TEST(BuildInfoTest, CompareOrdersReleasesByNumber) {
  struct Case {
    std::string_view a, b;
    int want;
  };
  // Four parts, a suffix, an empty part or a negative number make a text no release, so it loses
  // even to 0.0.1.
  const Case cases[] = {
      {"v1.10.0", "1.9.9", 1},  {"1.2", "1.2.0", 0},        {" 0.3.24 ", "0.3.24", 0},
      {"1.2.3.4", "0.0.1", -1}, {"1.2.3-rc1", "0.0.1", -1}, {"1..2", "0.0.1", -1},
      {"dev", "0.0.1", -1},     {"", "0.0.1", -1},          {"dev", "", 0},
      {"0.0.1", "1.2.3.4", 1},  {"-1.0", "0.0.1", -1},      {"01.002", "1.2", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(Compare(c.a, c.b), c.want);
  }
}

TEST(BuildInfoTest, DevelopmentBuildShowsTheRevision) {
  const std::string rev = "0123456789abcdef0123456789abcdef01234567";
  EXPECT_EQ(StringOf("dev", rev), "dev-0123456");
  EXPECT_EQ(ReleaseOf("dev"), "");
  EXPECT_EQ(StringOf("", ""), "dev");
  EXPECT_EQ(StringOf("dev", "abc"), "dev");
  EXPECT_EQ(StringOf("0.3.24", rev), "0.3.24");
  EXPECT_EQ(ReleaseOf("0.3.24"), "0.3.24");
  // The real value depends on the build settings, so only its presence can be checked.
  EXPECT_FALSE(String().empty());
}

}  // namespace
}  // namespace quorel::buildinfo
