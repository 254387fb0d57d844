/*
 * Runs the cache against a real database file in a temporary directory, with a fake clock so that
 * the stamps can be compared as exact strings. The fixture opens a fresh cache for each test;
 * tests then store questions, look them up by fingerprint or similarity, and read the counts back.
 * The tests outside the fixture cover the JSON form, the errors of opening, and reopening a file,
 * for which they make their own directory and use the default clock.
 */
#include "internal/cache/ssm_cache.h"

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/cache/similarity.h"
#include "internal/persist/queue.h"

namespace quorel::cache {
namespace {

using base::testing::FakeClock;
using base::testing::TempDir;
using namespace std::chrono_literals;

// The order of the members matters: the cache keeps a reference to clock_ and its file lies in
// tmp_, so cache_ is declared last and destroyed first.
class SSMCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cache = SSMCache::New(ctx_, tmp_ / "cache.db", clock_);
    ASSERT_TRUE(cache.has_value()) << cache.error().What();
    cache_ = std::move(cache).value();
  }

  // A failed store is recorded as a test failure and yields an empty entry, so the calling test
  // goes on instead of reading a missing value.
  Entry MustStore(std::string_view q, std::string_view a, int64_t in = 10, int64_t out = 20) {
    auto e = cache_->Store(ctx_, q, a, "deepseek-v4-flash", in, out);
    EXPECT_TRUE(e.has_value()) << e.error().What();
    return e.value_or(Entry{});
  }

  const base::Context ctx_ = base::Context::Background();
  TempDir tmp_;
  FakeClock clock_;  // 2026-01-02T03:04:05Z
  std::unique_ptr<SSMCache> cache_;
};

TEST_F(SSMCacheTest, StoreThenExactLookupWhateverTheWordOrder) {
  Entry stored = MustStore("Hello, World!", "hi there", 100, 50);
  EXPECT_EQ(stored.query, "Hello, World!");
  // Storing counts as the first use, so a new entry starts at 1, not 0.
  EXPECT_EQ(stored.hit_count, 1);
  EXPECT_EQ(stored.created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(stored.last_hit_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(stored.fingerprint, Fingerprint("world hello"));

  auto found = cache_->Lookup(ctx_, "world hello");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, stored);
  EXPECT_EQ(cache_->LookupExact(ctx_, Fingerprint("hello world")), stored);
  EXPECT_FALSE(cache_->LookupExact(ctx_, Fingerprint("goodbye")).has_value());
}

TEST_F(SSMCacheTest, StoringTheSameQuestionAgainKeepsTheFirstAnswer) {
  MustStore("how to set a proxy", "first answer", 1, 2);
  clock_.Advance(90s);
  // Case and the question mark do not change the fingerprint, so this reaches the same row: the
  // count goes to 2 and only last_hit_at moves, by 90 seconds from 03:04:05 to 03:05:35.
  Entry again = MustStore("How to set a PROXY?", "second answer", 7, 8);
  EXPECT_EQ(again.response, "first answer");
  EXPECT_EQ(again.query, "how to set a proxy");
  EXPECT_EQ(again.tokens_in, 1);
  EXPECT_EQ(again.hit_count, 2);
  EXPECT_EQ(again.created_at, "2026-01-02T03:04:05Z");
  EXPECT_EQ(again.last_hit_at, "2026-01-02T03:05:35Z");
}

TEST_F(SSMCacheTest, SimilarLookupNeedsAScoreStrictlyAboveTheThreshold) {
  MustStore("alpha", "one");
  // Similarity of the question to "alpha" is exactly 0.6.
  const std::string_view question = "alpha alpha alpha beta beta beta beta";
  EXPECT_FALSE(cache_->Lookup(ctx_, question).has_value());
  EXPECT_FALSE(cache_->LookupSimilar(ctx_, question, 0.6).has_value());
  EXPECT_TRUE(cache_->LookupSimilar(ctx_, question, 0.59).has_value());
}

TEST_F(SSMCacheTest, SimilarLookupPrefersTheBestScoreOverHits) {
  Entry weaker = MustStore("alpha beta delta epsilon", "weaker");  // 0.58 to the question
  // The hits put the weaker entry first in the scan, so taking the first score above 0.4 would
  // return it. The question's three words weigh 1/sqrt(3) each and a stored question's four weigh
  // 1/2: two shared words give 2/(2 sqrt(3)) = 0.58, three give 0.87.
  for (int i = 0; i < 3; ++i) cache_->Hit(weaker.id);
  MustStore("alpha beta gamma delta", "stronger");  // 0.87 to the question
  auto found = cache_->LookupSimilar(ctx_, "alpha beta gamma", 0.4);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->response, "stronger");
}

TEST_F(SSMCacheTest, QuestionsOfOnlyStopWordsNeverMatchBySimilarity) {
  MustStore("what is the a", "x");
  // Both questions reduce to empty vectors, which score 0, and 0 is not strictly above a threshold
  // of 0.
  EXPECT_FALSE(cache_->LookupSimilar(ctx_, "how is the b", 0).has_value());
}

TEST_F(SSMCacheTest, StatsCountReuses) {
  auto empty = cache_->Stats(ctx_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total_entries, 0);
  EXPECT_EQ(empty->hit_rate, 0);
  EXPECT_EQ(cache_->EconomyRate(ctx_), 0);

  MustStore("first question", "a", 10, 1);
  MustStore("second question", "b", 20, 2);
  Entry third = MustStore("third question", "c", 30, 3);
  // The counts become 1, 1 and 1 + 3 = 4, six in total, of which three are reuses: a rate of 0.5.
  for (int i = 0; i < 3; ++i) cache_->Hit(third.id);
  auto stats = cache_->Stats(ctx_);
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(stats->total_entries, 3);
  EXPECT_EQ(stats->total_hits, 6);
  EXPECT_DOUBLE_EQ(stats->hit_rate, 0.5);
  EXPECT_EQ(stats->tokens_saved, 66);
  EXPECT_DOUBLE_EQ(cache_->EconomyRate(ctx_), 0.5);
  auto all = cache_->GetAll(ctx_);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all.front().response, "c") << "most hits first";
}

TEST_F(SSMCacheTest, HitsGoThroughTheQueueWhenOneIsSet) {
  auto queue = persist::Queue::New(clock_);
  ASSERT_TRUE(queue.has_value());
  cache_->SetPersist(queue->get());
  // Store bypasses the queue even when one is set, so the entry and its id are available at once.
  Entry e = MustStore("queued question", "a");
  clock_.Advance(5s);
  cache_->Hit(e.id);
  cache_->Hit(e.id);
  // The hits are applied by queue jobs; without waiting for them here the read below could still
  // see the old count.
  ASSERT_TRUE((*queue)->Barrier(ctx_).has_value());
  auto after = cache_->LookupExact(ctx_, e.fingerprint);
  ASSERT_TRUE(after.has_value());
  // One use from the store and two queued hits make 3, stamped 5 seconds after 03:04:05.
  EXPECT_EQ(after->hit_count, 3);
  EXPECT_EQ(after->last_hit_at, "2026-01-02T03:04:10Z");
  (*queue)->Close();
}

TEST(CacheJsonTest, EntryAndStatsKeys) {
  Entry e{.id = 7,
          .fingerprint = "ab",
          .query = "q<",
          .response = "r",
          .model = "m",
          .tokens_in = 1,
          .tokens_out = 2,
          .hit_count = 3,
          .created_at = "2026-01-02T03:04:05Z",
          .last_hit_at = "2026-01-02T03:04:06Z"};
  // The id key is upper-case, unlike the others, and "<" comes out as an escape; a reader of this
  // JSON depends on both.
  EXPECT_EQ(ToJson(e),
            R"({"ID":7,"fingerprint":"ab","query":"q\u003c","response":"r","model":"m",)"
            R"("tokens_in":1,"tokens_out":2,"hit_count":3,"created_at":"2026-01-02T03:04:05Z",)"
            R"("last_hit_at":"2026-01-02T03:04:06Z"})");
  EXPECT_EQ(ToJson(Stats{.total_entries = 3, .total_hits = 6, .hit_rate = 0.5, .tokens_saved = 9}),
            R"({"total_entries":3,"total_hits":6,"hit_rate":0.5,"tokens_saved":9})");
}

TEST(SSMCacheOpenTest, ErrorsNameTheStep) {
  TempDir tmp;
  // The parent directory does not exist, so opening fails before any migration is tried.
  auto missing = SSMCache::New(base::Context::Background(), tmp / "missing" / "cache.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().What().starts_with("cache db: open cache db: "))
      << missing.error().What();

  // A file that is not a database fails at the first pragma.
  tmp.Write("junk.db", std::string(4096, 'x'));
  auto junk = SSMCache::New(base::Context::Background(), tmp / "junk.db");
  ASSERT_FALSE(junk.has_value());
  EXPECT_TRUE(junk.error().What().starts_with("cache db: pragma PRAGMA journal_mode=WAL: "))
      << junk.error().What();
}

TEST(SSMCacheOpenTest, ReopeningKeepsEntries) {
  TempDir tmp;
  const auto ctx = base::Context::Background();
  {
    // The inner scope closes and destroys the first cache before the file is opened again, so the
    // entry found later must come from disk.
    auto cache = SSMCache::New(ctx, tmp / "cache.db");
    ASSERT_TRUE(cache.has_value());
    ASSERT_TRUE((*cache)->Store(ctx, "kept question", "kept", "m", 1, 1).has_value());
    ASSERT_TRUE((*cache)->Close().has_value());
  }
  auto cache = SSMCache::New(ctx, tmp / "cache.db");
  ASSERT_TRUE(cache.has_value());
  auto found = (*cache)->Lookup(ctx, "question kept");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->response, "kept");
}

}  // namespace
}  // namespace quorel::cache
