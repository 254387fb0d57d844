/*
 * Checks the two ways a question is recognised. Fingerprints must agree when two texts hold the
 * same words the same number of times, and word vectors must come out at unit length, so that the
 * products of shared words' weights add up to the cosine. The tests call pure functions and share
 * no state.
 */
#include "internal/cache/similarity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::cache {
namespace {

using ::testing::DoubleEq;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

TEST(FingerprintTest, SameWordsInAnyOrderCaseOrPunctuation) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  // Repeats count, so "a a b" differs from "a b"; the dot splits "v2.1" into "v2" and "1", which
  // sort like "1 v2".
  const Case cases[] = {
      {"Hello, World!", "world hello", true},
      {"Как настроить прокси?", "как настроить прокси", true},
      {"ПРОКСИ\tнастроить  как", "как настроить прокси", true},
      {"a a b", "a b", false},
      {"v2.1", "1 v2", true},
      {"hello", "hello world", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " | " + std::string(c.b));
    EXPECT_EQ(Fingerprint(c.a) == Fingerprint(c.b), c.same);
  }
}

TEST(FingerprintTest, IsTheSha256OfTheSortedWords) {
  // sha256("hello world")
  EXPECT_EQ(Fingerprint("World, hello"),
            "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  EXPECT_EQ(Fingerprint("").size(), 64u);
}

TEST(TextToVectorTest, StopWordsAndOneByteWordsDropOut) {
  EXPECT_THAT(TextToVector("Как настроить прокси?"),
              UnorderedElementsAre(Pair("настроить", DoubleEq(1 / std::sqrt(2.0))),
                                   Pair("прокси", DoubleEq(1 / std::sqrt(2.0)))));
  EXPECT_TRUE(TextToVector("how to do a 1 b").empty());
  // A single Cyrillic letter is two bytes long and stays.
  EXPECT_THAT(TextToVector("ж"), UnorderedElementsAre(Pair("ж", DoubleEq(1))));
  EXPECT_THAT(TextToVector("(\"Proxy!\") proxy"), UnorderedElementsAre(Pair("proxy", DoubleEq(1))));
}

TEST(SimilarityTest, CosineOfTheVectors) {
  EXPECT_DOUBLE_EQ(Similarity(TextToVector("alpha beta"), TextToVector("beta alpha")), 1);
  // Counts 3 and 4 give length sqrt(9 + 16) = 5, so alpha weighs 3/5; against the single weight 1
  // the cosine is 0.6.
  EXPECT_DOUBLE_EQ(
      Similarity(TextToVector("alpha alpha alpha beta beta beta beta"), TextToVector("alpha")),
      0.6);
  EXPECT_EQ(Similarity(TextToVector("the a"), TextToVector("alpha")), 0);
  EXPECT_EQ(Similarity(TextToVector("alpha"), TextToVector("gamma")), 0);
}

}  // namespace
}  // namespace quorel::cache
