/*
 * Checks the usage bookkeeping of the store: what one recorded call adds to the raw rows and to
 * the two tables of totals, how spend is priced from them, and what the aggregates make of stored
 * histories. Most tests record or save through the store, then compare its answers with figures
 * worked out by hand. Raw SQL serves to look at the tables directly, to break stored JSON and to
 * make a write or query fail on purpose. The expected numbers depend on the sources used, as
 * "fact" and "summary" enter the totals and "manual" does not.
 */
#include <cstdlib>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/session/testing/store_test_util.h"

namespace quorel::session {
namespace {

using base::testing::LogCapture;
using ::testing::ElementsAre;
using testing::Exec;
using testing::Msg;
using ::testing::Pair;
using testing::Query;
using testing::StoreTest;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// Accepts offsets as well as Z, which lets a test name one instant in another zone's local time.
base::WallTime At(std::string_view rfc3339) { return base::ParseRfc3339(rfc3339).value(); }

class UsageTest : public StoreTest {
 protected:
  // Shows the store's error text when a record that should be accepted is refused.
  void Add(UsageRecord r) {
    auto added = store_->AddUsage(ctx_, r);
    ASSERT_TRUE(added.has_value()) << added.error().What();
  }
};

// Cache hits alone do not make a call: with no input or output tokens, neither the raw row nor a
// daily total appears.
TEST_F(UsageTest, RecordWithoutTokensWritesNothing) {
  Add({.session_id = "s1",
       .ts = clock_.Now(),
       .model = "m",
       .cache_hit_tokens = 5,
       .source = "fact"});
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM usage"), "0");
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM usage_daily"), "0");
}

// Days are UTC days whatever the local zone.
TEST_F(UsageTest, DailyTotalsFollowTheUtcDay) {
  const char* old_tz = std::getenv("TZ");
  // Tokyo is nine hours ahead of UTC, so a day taken from local time would put the first record on
  // March 2 and the test would fail.
  setenv("TZ", "Asia/Tokyo", 1);
  // Makes the C library read TZ again; changing the variable alone need not take effect.
  tzset();
  Add({.session_id = "s1",
       .ts = At("2026-03-01T23:00:00Z"),
       .model = "m",
       .input_tokens = 10,
       .output_tokens = 1,
       .cache_hit_tokens = 4,
       .cache_miss_tokens = 6,
       .source = "fact"});
  // The same instant as 23:59:59Z on March 1, so it belongs to the first day although its own date
  // says March 2.
  Add({.session_id = "s2",
       .ts = At("2026-03-02T08:59:59+09:00"),
       .model = "m",
       .input_tokens = 20,
       .output_tokens = 2,
       .source = "summary"});
  // One second past midnight UTC, the first record of the second day.
  Add({.session_id = "s1",
       .ts = At("2026-03-02T00:00:01Z"),
       .model = "m",
       .input_tokens = 5,
       .output_tokens = 5,
       .source = "fact"});
  // The source keeps this call out of both totals, so "other" must be missing from the daily list
  // while the raw rows still show it.
  Add({.session_id = "s1",
       .ts = At("2026-03-02T00:00:02Z"),
       .model = "other",
       .input_tokens = 1,
       .output_tokens = 1,
       .source = "manual"});
  auto daily = store_->DailyUsage(ctx_);
  ASSERT_TRUE(daily.has_value());
  // March 1 joins the first two records across sessions: 10 + 20 input and 1 + 2 output in 2
  // calls. March 2 holds just the third. The matcher also checks the order by day.
  EXPECT_THAT(*daily, ElementsAre(DailyUsage{.day = "2026-03-01",
                                             .model = "m",
                                             .calls = 2,
                                             .input_tokens = 30,
                                             .output_tokens = 3,
                                             .cache_hit_tokens = 4,
                                             .cache_miss_tokens = 6},
                                  DailyUsage{.day = "2026-03-02",
                                             .model = "m",
                                             .calls = 1,
                                             .input_tokens = 5,
                                             .output_tokens = 5}));
  auto sessions = store_->AllSessionUsage(ctx_);
  ASSERT_TRUE(sessions.has_value());
  // Here s1 joins its two counted records across days: 10 + 5 input and 1 + 5 output. The matcher
  // ignores order because the query sets none.
  EXPECT_THAT(
      *sessions,
      UnorderedElementsAre(
          SessionUsage{.session_id = "s1",
                       .calls = 2,
                       .input_tokens = 15,
                       .output_tokens = 6,
                       .cache_hit_tokens = 4,
                       .cache_miss_tokens = 6},
          SessionUsage{.session_id = "s2", .calls = 1, .input_tokens = 20, .output_tokens = 2}));
  // Every record is listed, the other source included, in time order.
  auto all = store_->AllUsage(ctx_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ((*all)[0].ts, At("2026-03-01T23:00:00Z"));
  EXPECT_EQ((*all)[3].source, "manual");
  // The offset is gone from the stored text, as times are written in UTC whatever form they came
  // in.
  EXPECT_EQ(Query(DbPath(), "SELECT ts FROM usage WHERE session_id = 's2'"),
            "2026-03-01T23:59:59Z");
  auto one = store_->UsageForSession(ctx_, "s1");
  ASSERT_TRUE(one.has_value());
  // Two "fact" records and the "manual" one.
  ASSERT_EQ(one->size(), 3u);
  EXPECT_EQ((*one)[0], (UsageRecord{.session_id = "s1",
                                    .ts = At("2026-03-01T23:00:00Z"),
                                    .model = "m",
                                    .input_tokens = 10,
                                    .output_tokens = 1,
                                    .cache_hit_tokens = 4,
                                    .cache_miss_tokens = 6,
                                    .source = "fact"}));
  if (old_tz != nullptr) {
    setenv("TZ", old_tz, 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// The trigger refuses the last of the three writes, when the raw row and the daily total have
// already been written. Both must be undone, which the two zero counts prove.
TEST_F(UsageTest, AddUsageIsAllOrNothing) {
  Exec(DbPath(),
       "CREATE TRIGGER no_session_totals BEFORE INSERT ON usage_session "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto added = store_->AddUsage(
      ctx_,
      {.session_id = "s1", .ts = clock_.Now(), .model = "m", .input_tokens = 1, .source = "fact"});
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error().What(), "refused");
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM usage"), "0");
  EXPECT_EQ(Query(DbPath(), "SELECT COUNT(*) FROM usage_daily"), "0");
}

TEST_F(UsageTest, CumulativeSpendPricesTheDailyTotals) {
  Add({.session_id = "s1",
       .ts = clock_.Now(),
       .model = "flash",
       .input_tokens = 1'000'000,
       .output_tokens = 100'000,
       .cache_hit_tokens = 400'000,
       .source = "fact"});
  // More cache hits than input, which no real split allows. The price must then be that of 1,000
  // cached tokens, not of 5,000.
  Add({.session_id = "s2",
       .ts = clock_.Now(),
       .model = "pro",
       .input_tokens = 1'000,
       .output_tokens = 0,
       .cache_hit_tokens = 5'000,
       .source = "fact"});
  const PriceFunc price = [](std::string_view model) {
    return model == "flash" ? std::pair(0.22, 0.66) : std::pair(3.0, 15.0);
  };
  // In millions of tokens: 0.6 uncached and 0.4 cached input at a thirtieth of the price, plus 0.1
  // output.
  const double flash = 0.6 * 0.22 + 0.4 * 0.22 / 30 + 0.1 * 0.66;
  const double pro = 0.001 * 3.0 / 30;  // hits beyond the input count as the input
  EXPECT_NEAR(store_->CumulativeSpend(ctx_, price), flash + pro, 1e-12);
  EXPECT_EQ(store_->CumulativeSpend(ctx_, nullptr), 0);

  // Purging the sessions leaves the spend as it was.
  store_->SetUndoWindow(0s);
  // The usage was recorded without a session row, and deleting an unknown id fails, so the session
  // has to be saved first. With the window at zero the delete then purges at once.
  MustSave({.id = "s1"});
  ASSERT_TRUE(store_->DeleteSession(ctx_, "s1").has_value());
  EXPECT_NEAR(store_->CumulativeSpend(ctx_, price), flash + pro, 1e-12);
}

TEST_F(UsageTest, SpendSinceCountsOnlyCallsFromThatTimeOn) {
  const base::WallTime start = clock_.Now();
  // One hour too early. If it were counted, the result would be higher by 3.0.
  Add({.session_id = "s1",
       .ts = start - 1h,
       .model = "m",
       .input_tokens = 1'000'000,
       .source = "fact"});
  // Exactly at the start, so it proves that the bound is inclusive. Its input is fully cached and
  // costs 3.0 / 30 = 0.1; with 15.0 for the later output the sum is 15.1.
  Add({.session_id = "s1",
       .ts = start,
       .model = "m",
       .input_tokens = 1'000'000,
       .cache_hit_tokens = 1'000'000,
       .source = "summary"});
  Add({.session_id = "s1",
       .ts = start + 1h,
       .model = "m",
       .output_tokens = 1'000'000,
       .source = "fact"});
  const PriceFunc price = [](std::string_view) { return std::pair(3.0, 15.0); };
  EXPECT_NEAR(store_->SpendSince(ctx_, start, price), 3.0 / 30 + 15.0, 1e-12);
  EXPECT_NEAR(store_->SpendSince(ctx_, start + 2h, price), 0, 1e-12);
  EXPECT_EQ(store_->SpendSince(ctx_, start, nullptr), 0);
}

TEST_F(UsageTest, CumulativeSpendLogsAFailedQuery) {
  // With the table gone the query itself fails, which must end in a logged line and a spend of 0.
  Exec(DbPath(), "DROP TABLE usage_daily");
  LogCapture logs;
  EXPECT_EQ(store_->CumulativeSpend(ctx_, [](std::string_view) { return std::pair(1.0, 1.0); }), 0);
  EXPECT_EQ(logs.Text(), "[session] cumulative spend: no such table: usage_daily");
}

TEST_F(UsageTest, MessageAggregatesAreComputedFromTheStoredHistories) {
  provider::Message assistant = Msg("assistant", "12345678");
  provider::Message caller = Msg("assistant", "");
  // Four characters but eight bytes in UTF-8; the estimate counts characters, so this adds 4.
  caller.reasoning_content = "ЖЖЖЖ";
  caller.tool_calls = {
      {.id = "1", .type = "function", .function = {.name = "read", .arguments = "{}"}}};
  MustSave({.id = "plain", .messages = {assistant}});
  MustSave(
      {.id = "mixed",
       .messages = {Msg("system", "sys!"), Msg("user", "привет мир"), caller, Msg("tool", "ok")}});
  MustSave({.id = "empty"});
  MustSave({.id = "broken", .messages = {Msg("user", "x")}});
  MustSave({.id = "gone", .messages = {Msg("user", "x")}});
  ASSERT_TRUE(store_->DeleteSession(ctx_, "gone").has_value());
  // Text that is not valid JSON takes the session out of the result. That differs from "empty",
  // whose valid but empty history is reported with zeros.
  Exec(DbPath(), "UPDATE sessions SET messages = '[{' WHERE id = 'broken'");

  auto aggs = store_->MessageAggregates(ctx_);
  ASSERT_TRUE(aggs.has_value()) << aggs.error().What();
  // The stored form of the call, with the arguments as an object rather than a string. Its length
  // of 72 enters the estimate, so a change in how calls are stored changes this number.
  const std::string calls_json =
      R"([{"id":"1","type":"function","function":{"name":"read","arguments":{}}}])";
  // For "plain", 8 characters / 4 give 2. For "mixed", the input side is 16 / 4 = 4 and the output
  // side (4 + 72) / 4 = 19. The system message counts among the 4 messages and in the input, but
  // has no role count of its own.
  EXPECT_THAT(
      *aggs,
      UnorderedElementsAre(
          Pair("plain", SessionAgg{.messages = 1, .assistants = 1, .est_out = 2}),
          Pair("mixed", SessionAgg{.messages = 4,
                                   .users = 1,
                                   .assistants = 1,
                                   .tools = 1,
                                   .est_in = (4 + 10 + 2) / 4,
                                   .est_out = static_cast<int64_t>(4 + calls_json.size()) / 4}),
          Pair("empty", SessionAgg{})));
}

TEST_F(UsageTest, ToolCallAggregatesCountCallsAndResultsByName) {
  provider::Message calls = Msg("assistant", "");
  // Two calls share a name to show grouping, and the last has no name and must vanish from the
  // counts, as must the unnamed result below.
  calls.tool_calls = {
      {.id = "1", .type = "function", .function = {.name = "read", .arguments = "{}"}},
      {.id = "2", .type = "function", .function = {.name = "read", .arguments = "{}"}},
      {.id = "3", .type = "function", .function = {.name = "grep", .arguments = "{}"}},
      {.id = "4", .type = "function", .function = {.name = "", .arguments = "{}"}}};
  provider::Message read_result = Msg("tool", "text");
  read_result.name = "read";
  provider::Message shell_result = Msg("tool", "out");
  shell_result.name = "shell";
  provider::Message unnamed = Msg("tool", "?");
  MustSave(
      {.id = "s1", .messages = {Msg("user", "go"), calls, read_result, shell_result, unnamed}});
  MustSave({.id = "s2", .messages = {Msg("user", "hi")}});
  MustSave({.id = "broken"});
  Exec(DbPath(), "UPDATE sessions SET messages = 'nope' WHERE id = 'broken'");

  auto aggs = store_->ToolCallAggregates(ctx_);
  ASSERT_TRUE(aggs.has_value()) << aggs.error().What();
  // Besides the counts, this fixes what is absent: s2 has no tool messages, and the history of
  // "broken" is not JSON. "shell" appears with results alone, because a result needs no matching
  // call.
  EXPECT_THAT(*aggs,
              ElementsAre(Pair("s1", ElementsAre(Pair("grep", ToolAgg{.calls = 1}),
                                                 Pair("read", ToolAgg{.calls = 2, .results = 1}),
                                                 Pair("shell", ToolAgg{.results = 1})))));
}

TEST_F(UsageTest, AllSessionsReturnsLiveHistoriesOldestFirst) {
  MustSave({.id = "a", .messages = {Msg("user", "1")}, .archived = true, .sent_len = 1});
  // Moves the clock between saves so that the update times differ; with equal times the order of
  // the result would not be fixed.
  clock_.Advance(1s);
  MustSave({.id = "b", .messages = {Msg("user", "2")}});
  clock_.Advance(1s);
  MustSave({.id = "c"});
  ASSERT_TRUE(store_->DeleteSession(ctx_, "c").has_value());
  auto all = store_->AllSessions(ctx_);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 2u);
  // The archived session is returned and comes first as the oldest, while the deleted "c" is left
  // out.
  EXPECT_EQ((*all)[0].id, "a");
  EXPECT_FALSE((*all)[0].archived) << "left at its zero value";
  EXPECT_EQ((*all)[0].sent_len, 0);
  EXPECT_EQ((*all)[1].messages, std::vector<provider::Message>{Msg("user", "2")});
}

}  // namespace
}  // namespace quorel::session
