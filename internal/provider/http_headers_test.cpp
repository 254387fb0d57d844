/*
 * Checks the reserved-name lookup and the header validation with tables, then makes sure that a
 * refusal does not leak the value.
 */
#include "internal/provider/http_headers.h"

#include <string_view>

#include <gtest/gtest.h>

namespace quorel::provider {
namespace {

TEST(HttpHeadersTest, ReservedNamesIgnoreCaseAndSurroundingSpace) {
  struct Case {
    std::string_view name;
    bool reserved;
  };
  // "x-api-key2" shows that the whole name must match, not a prefix, and "authori zation" that
  // inner spaces are not removed.
  const Case kCases[] = {
      {"authorization", true},     {"Authorization", true},
      {"  X-API-Key\t", true},     {"content-type", true},
      {"Content-Length", true},    {"HOST", true},
      {"anthropic-version", true}, {"anthropic-beta", false},
      {"x-api-key2", false},       {"", false},
      {"x-session-id", false},     {"authori zation", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsReservedHeader(c.name), c.reserved);
  }
}

TEST(HttpHeadersTest, ValidateRefusesLineBreaksAndBadNames) {
  struct Case {
    std::string_view name;
    std::string_view value;
    bool ok;
  };
  // Empty values and tabs pass, while a line break is refused at the start, in the middle or at
  // the end. The NUL case gives its length of 3, since a view of the bare literal would be just
  // "a" and pass.
  const Case kCases[] = {
      {"X-Session", "abc", true},
      {"X-Session", "", true},
      {"X-Session", "a b\tc", true},
      {"X-Session", "abc\r\nX-Evil: 1", false},
      {"X-Session", "abc\n", false},
      {"X-Session", "\rabc", false},
      {"X-Session", std::string_view("a\0b", 3), false},
      {"", "abc", false},
      {"X Session", "abc", false},
      {"X-Session:", "abc", false},
      {"X-Evil\r\nX", "abc", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.name << " / " << c.value);
    auto valid = ValidateHeader(c.name, c.value);
    EXPECT_EQ(valid.has_value(), c.ok);
    if (!valid) {
      EXPECT_TRUE(valid.error().Is(base::kInvalidArgument));
    }
  }
}

TEST(HttpHeadersTest, RefusalNeverQuotesTheValue) {
  // The name is valid and the value ends in a line break, so the refusal comes from the value
  // check.
  auto valid = ValidateHeader("x-api-key", "sk-secret-value\r\n");
  ASSERT_FALSE(valid);
  EXPECT_EQ(valid.error().What().find("sk-secret"), std::string::npos) << valid.error().What();
  // The name still has to appear, so that the user can tell which header was refused.
  EXPECT_NE(valid.error().What().find("x-api-key"), std::string::npos);
}

}  // namespace
}  // namespace quorel::provider
