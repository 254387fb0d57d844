/*
 * Exercises the token-count record from both sides: JSON text is decoded and the style and totals
 * checked, and records built in code are written out or asked for their totals directly. The style
 * noted at decoding decides whether hits are added to input_tokens or already lie inside it, so
 * similar counts under different keys give different totals. Bad input splits in two: wrong types
 * and numbers beyond 64 bits fail with an exact message, while negative counts decode as 0.
 */
#include "internal/provider/usage.h"

#include <gtest/gtest.h>

namespace quorel::provider {
namespace {

// nlohmann's parse throws on malformed text, so a typo in a test row surfaces as an exception and
// not as a failed Result.
base::Result<Usage> Decode(std::string_view json) {
  return UsageFromJson(nlohmann::json::parse(json));
}

TEST(UsageTest, DecodingRecordsTheCacheStyleAndArithmeticFollowsIt) {
  struct Case {
    std::string_view json;
    CacheWire wire;
    // In every row miss is total - hit, floored at 0: input 100 with 40 Anthropic hits gives 140
    // in total and 140 - 40 = 100 missed.
    int64_t hit, total, miss;
  };
  // Two rows are easy to misread. Tokens written to the cache neither enter the total nor set a
  // style, so 10 input and 5 created expect 10, not 15. With misses named as 0, 5 input and 40
  // hits expect a total of 40, so that the hits never exceed it.
  const Case cases[] = {
      // Anthropic style: input_tokens holds only the misses.
      {R"({"input_tokens":100,"output_tokens":5,"cache_read_input_tokens":40})",
       CacheWire::kInputMiss, 40, 140, 100},
      // Hit/miss style with the misses named.
      {R"({"input_tokens":140,"output_tokens":5,"prompt_cache_hit_tokens":40,)"
       R"("prompt_cache_miss_tokens":100})",
       CacheWire::kMissNamed, 40, 140, 100},
      // The key counts, not its value.
      {R"({"input_tokens":10,"output_tokens":1,"prompt_cache_miss_tokens":0})",
       CacheWire::kMissNamed, 0, 10, 10},
      // Hits without misses in hit/miss keys: input holds the misses.
      {R"({"input_tokens":60,"prompt_cache_hit_tokens":40})", CacheWire::kInputMiss, 40, 100, 60},
      // A hit count of zero falls back to the Anthropic counter.
      {R"({"input_tokens":7,"prompt_cache_hit_tokens":0,"cache_read_input_tokens":3})",
       CacheWire::kInputMiss, 3, 10, 7},
      {R"({"input_tokens":10,"output_tokens":2})", CacheWire::kNoCache, 0, 10, 10},
      {R"({"input_tokens":10,"cache_creation_input_tokens":5})", CacheWire::kNoCache, 0, 10, 10},
      {R"({})", CacheWire::kNoCache, 0, 0, 0},
      {R"(null)", CacheWire::kNoCache, 0, 0, 0},
      // Misses named but fewer than reported hits would suggest: never below 0.
      {R"({"input_tokens":5,"prompt_cache_hit_tokens":40,"prompt_cache_miss_tokens":0,)"
       R"("cache_read_input_tokens":1})",
       CacheWire::kMissNamed, 40, 40, 0},
      // A null value still names the key.
      {R"({"input_tokens":3,"prompt_cache_miss_tokens":null})", CacheWire::kMissNamed, 0, 3, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<Usage> u = Decode(c.json);
    // Must come before the dereferences below. It also leaves the whole test, so rows after a
    // failed decode are not run.
    ASSERT_TRUE(u.has_value()) << u.error().What();
    EXPECT_EQ(u->wire, c.wire);
    EXPECT_EQ(u->CacheHitTokens(), c.hit);
    EXPECT_EQ(u->TotalInput(), c.total);
    EXPECT_EQ(u->MissTokens(), c.miss);
  }
}

TEST(UsageTest, DecodesAllSixCounts) {
  // The values 1 to 6 are all different, so two swapped fields would show. The extra service_tier
  // key checks that unknown keys are ignored.
  base::Result<Usage> u =
      Decode(R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,)"
             R"("cache_creation_input_tokens":4,"prompt_cache_hit_tokens":5,)"
             R"("prompt_cache_miss_tokens":6,"service_tier":"standard"})");
  ASSERT_TRUE(u.has_value());
  // Equality covers wire too, so the expected record has to name the style as well as the counts.
  EXPECT_EQ(*u, (Usage{1, 2, 3, 4, 5, 6, CacheWire::kMissNamed}));
}

TEST(UsageTest, BadCountsFailTheDecoding) {
  struct Case {
    std::string_view json;
    std::string_view want;
  };
  // 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but not int64_t, and a
  // plain cast would turn it into -1. The last two rows fail on the outer value, so their messages
  // name no field.
  const Case cases[] = {
      {R"({"input_tokens":1.5})",
       R"(usage: field "input_tokens": cannot use a fraction as an integer)"},
      {R"({"output_tokens":"7"})",
       R"(usage: field "output_tokens": cannot use a string as an integer)"},
      {R"({"input_tokens":18446744073709551615})",
       R"(usage: field "input_tokens": cannot use a number out of range as a 64-bit integer)"},
      {R"([1,2])", "usage: cannot use an array as an object"},
      {R"(12)", "usage: cannot use a number as an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    base::Result<Usage> u = Decode(c.json);
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().What(), c.want);
  }
}

TEST(UsageTest, HostileCountsNeverGoNegativeOrWrap) {
  base::Result<Usage> negative =
      Decode(R"({"input_tokens":-100,"output_tokens":-1,"cache_read_input_tokens":-5})");
  ASSERT_TRUE(negative.has_value());
  EXPECT_EQ(negative->input_tokens, 0);
  EXPECT_EQ(negative->output_tokens, 0);
  EXPECT_EQ(negative->TotalInput(), 0);
  EXPECT_EQ(negative->MissTokens(), 0);

  base::Result<Usage> huge = Decode(
      R"({"input_tokens":9223372036854775807,"cache_read_input_tokens":9223372036854775807})");
  ASSERT_TRUE(huge.has_value());
  // INT64_MAX + INT64_MAX would overflow, so the sum is expected to stop at INT64_MAX.
  EXPECT_EQ(huge->TotalInput(), INT64_MAX);
  EXPECT_GE(huge->MissTokens(), 0);
}

TEST(UsageTest, WritesCacheCountsOnlyWhenSet) {
  // Whole strings are compared, so the order of the keys is fixed here along with the omission of
  // zero counts.
  EXPECT_EQ(ToJson(Usage{}), R"({"input_tokens":0,"output_tokens":0})");
  EXPECT_EQ(ToJson(Usage{.input_tokens = 10, .output_tokens = 2, .cache_read_input_tokens = 4}),
            R"({"input_tokens":10,"output_tokens":2,"cache_read_input_tokens":4})");
  EXPECT_EQ(ToJson(Usage{1, 2, 3, 4, 5, 6, CacheWire::kMissNamed}),
            R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,)"
            R"("cache_creation_input_tokens":4,"prompt_cache_hit_tokens":5,)"
            R"("prompt_cache_miss_tokens":6})");
}

TEST(UsageTest, RoundTripKeepsStyleWhenTheKeysSurvive) {
  // Built in code, so wire is kNoCache here. The miss count of 100 is not 0, so its key is written
  // and decoding finds kMissNamed, which makes the total 140 and not 140 + 40 = 180. A miss count
  // of 0 would lose the key and with it the style.
  Usage u{.input_tokens = 140, .prompt_cache_hit_tokens = 40, .prompt_cache_miss_tokens = 100};
  base::Result<Usage> back = Decode(ToJson(u));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->wire, CacheWire::kMissNamed);
  EXPECT_EQ(back->TotalInput(), 140);
}

TEST(UsageTest, InCodeRecordsUseTheInputMissRuleUnlessTold) {
  Usage u{.input_tokens = 100, .prompt_cache_hit_tokens = 40, .prompt_cache_miss_tokens = 60};
  // kNoCache adds the hits to the input, 100 + 40. With kMissNamed the same input already contains
  // them, leaving 100 - 40 = 60 misses.
  EXPECT_EQ(u.TotalInput(), 140);
  u.wire = CacheWire::kMissNamed;
  EXPECT_EQ(u.TotalInput(), 100);
  EXPECT_EQ(u.MissTokens(), 60);
}

}  // namespace
}  // namespace quorel::provider
