/*
 * Checks that identity, text and payload stay reachable through wrapping, and that the result
 * macros hand on the first error. Parse, Twice and Check exist to feed those macros: Twice chains
 * two Parse calls, while Check drops the value and passes on only the failure.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

#include "internal/base/result.h"

namespace quorel::base {
namespace {

inline constexpr ErrorId kNoKey{"no API key configured"};

Result<int> Parse(int x) {
  if (x < 0) return Fail(kInvalidArgument, "negative value {}", x);
  return x * 2;
}

Result<int> Twice(int x) {
  QUOREL_ASSIGN_OR_RETURN(int once, Parse(x));
  QUOREL_ASSIGN_OR_RETURN(int again, Parse(once));
  return again;
}

Result<> Check(int x) {
  QUOREL_RETURN_IF_ERROR(Parse(x));
  return Ok();
}

TEST(ErrorTest, SentinelsCompareByIdentityThroughWrapping) {
  Error e = Error(kNoKey).Wrap("provider").Wrap("bootstrap");
  EXPECT_EQ(e.What(), "bootstrap: provider: no API key configured");
  EXPECT_TRUE(e.Is(kNoKey));
  EXPECT_FALSE(e.Is(kNotFound));
  // Wrapping gives the outer error no identity of its own; Is succeeds above because it searches
  // the causes.
  EXPECT_EQ(e.Id(), nullptr);
  EXPECT_EQ(Error(kNoKey).Id(), &kNoKey);
  // Same text, different identity.
  EXPECT_FALSE(Error("no API key configured").Is(kNoKey));
}

TEST(ErrorTest, WithCauseKeepsTextAndChain) {
  Error cause = Error(kNotFound, "session not found").SetPayload(404);
  Error e = Error::WithCause(fmt::format("load {}: {}", "abc", cause.What()), cause);
  EXPECT_EQ(e.What(), "load abc: session not found");
  EXPECT_TRUE(e.Is(kNotFound));
  ASSERT_NE(e.Payload<int>(), nullptr);
  EXPECT_EQ(*e.Payload<int>(), 404);
  // The payload was stored as an int, so asking for another type finds nothing along the whole
  // chain.
  EXPECT_EQ(e.Payload<std::string>(), nullptr);
  EXPECT_EQ(fmt::format("{}", e), "load abc: session not found");
}

TEST(ErrorTest, MacrosPropagateTheFirstError) {
  // 3 becomes 6 in the first Parse and 12 in the second.
  EXPECT_EQ(*Twice(3), 12);
  Result<int> bad = Twice(-1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().What(), "negative value -1");
  EXPECT_TRUE(bad.error().Is(kInvalidArgument));
  EXPECT_TRUE(Check(1).has_value());
  EXPECT_FALSE(Check(-5).has_value());
}

}  // namespace
}  // namespace quorel::base
