/*
 * Runs whole turns against a scripted provider and checks what they leave behind: usage rows,
 * session totals and the daily budget. Tests that need limits set them in the config and call
 * Build() before the first turn. Rows are read through a helper that first waits for the save
 * queue, since a turn may end before its row is written.
 */
#include "internal/agent/usage_accounting.h"

#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"
#include "internal/persist/queue.h"

namespace quorel::agent {
namespace {

using testing::AgentFixture;
using testing::Finals;
using testing::Script;
using testing::TextScript;

// A text answer whose finish reports `usage` (hits in the Anthropic style).
Script UsageScript(provider::Usage usage) {
  Script s = TextScript("ok");
  // The last scripted event must be the finish, or std::get throws. The usage is set both there
  // and in the reply so that the two agree.
  std::get<provider::StreamFinish>(s.events.back().event).usage = usage;
  s.reply.usage = usage;
  return s;
}

class UsageAccountingTest : public AgentFixture {
 protected:
  std::vector<session::UsageRecord> Rows() {
    if (agent_->Persist() != nullptr) (void)agent_->Persist()->Barrier(ctx_);
    auto rows = store_->AllUsage(ctx_);
    EXPECT_TRUE(rows) << rows.error().What();
    // A failed read is reported above and gives an empty list, so callers never dereference an
    // error.
    return rows ? *rows : std::vector<session::UsageRecord>{};
  }
};

TEST_F(UsageAccountingTest, OneRowPerCallWithTheCacheSplitAndTheActualRoute) {
  // The total input is 200 fresh plus 800 cached tokens, 1000 in all; the row keeps 800 as hits
  // and 200 as misses.
  provider_->Push(
      UsageScript({.input_tokens = 200, .output_tokens = 7, .cache_read_input_tokens = 800}));
  Turn("sess-usage-1", "hello");
  const std::vector<session::UsageRecord> rows = Rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].session_id, "sess-usage-1");
  EXPECT_EQ(rows[0].input_tokens, 1000);
  EXPECT_EQ(rows[0].output_tokens, 7);
  EXPECT_EQ(rows[0].cache_hit_tokens, 800);
  EXPECT_EQ(rows[0].cache_miss_tokens, 200);
  EXPECT_EQ(rows[0].source, session::kUsageSourceFact);
  const session::Session s = Stored("sess-usage-1");
  EXPECT_EQ(s.provider_actual, "scripted");
}

TEST_F(UsageAccountingTest, ZeroTokenCallWritesNoRowAndChargesNothing) {
  // Both limits are on, so a charge made by mistake would show up in the totals below.
  cfg_.daily_budget = 10;
  cfg_.session_token_limit = 100;
  Build();
  provider_->Push(UsageScript({.cache_read_input_tokens = 50}));
  Turn("sess-zero", "hello");
  EXPECT_TRUE(Rows().empty());
  EXPECT_DOUBLE_EQ(agent_->DailyBudget()->spent, 0);
  EXPECT_EQ(agent_->SessionUsageTotals("sess-zero"), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(UsageAccountingTest, SessionTokenLimitStopsTheNextTurnAfterItsWarning) {
  cfg_.session_token_limit = 15;  // one scripted call uses 10 + 5
  Build();
  Turn("sess-limit", "first");
  EXPECT_EQ(agent_->SessionUsageTotals("sess-limit"), (std::pair<int64_t, int64_t>{10, 5}));
  // The first turn used 10 + 5 = 15 tokens, exactly the limit. This turn gets the warning and the
  // error but never reaches the provider, so the call count stays at 1.
  const std::vector<StreamResult> second = Turn("sess-limit", "second");
  ASSERT_EQ(Finals(second), 1);
  std::vector<std::string> notices;
  for (const StreamResult& r : second) {
    if (!r.notice.empty()) notices.push_back(r.notice);
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0], "Warning: session token budget ~100% used (15 of 15 tokens).");
  EXPECT_EQ(second.back().error,
            "Session token budget exceeded (15 of 15 tokens) — stopped. Raise the session token "
            "limit with QUOREL_SESSION_TOKEN_LIMIT, --session-token-limit or "
            "\"session_token_limit\" in config.json.");
  EXPECT_EQ(provider_->Calls(), 1);
  // Another session is not limited by this one.
  EXPECT_EQ(Finals(Turn("sess-other", "hi")), 1);
  EXPECT_EQ(provider_->Calls(), 2);
}

TEST_F(UsageAccountingTest, DailyBudgetIsChargedWithTheServingProvidersPriceAndStopsTurns) {
  cfg_.daily_budget = 0.00003;  // scripted prices: $1 in, $2 out per million
  Build();
  Turn("sess-daily", "first");  // 10 in, 5 out: $0.00002
  EXPECT_DOUBLE_EQ(agent_->DailyBudget()->spent, 10 / 1e6 * 1 + 5 / 1e6 * 2);
  EXPECT_FALSE(agent_->DailyBudget()->over);
  // This turn starts at $0.00002, under the budget, and so may run, ending at $0.00004. Only the
  // third turn is refused, which leaves two provider calls.
  Turn("sess-daily", "second");
  const std::vector<StreamResult> third = Turn("sess-daily", "third");
  ASSERT_FALSE(third.empty());
  EXPECT_EQ(third.back().error,
            "Daily budget exceeded ($0.000040 of $0.000030) — stopping. Raise the daily budget "
            "with QUOREL_DAILY_BUDGET, --daily-budget or \"daily_budget\" in config.json.");
  EXPECT_EQ(provider_->Calls(), 2);
  EXPECT_FALSE(agent_->SpendCap().has_value());
}

}  // namespace
}  // namespace quorel::agent
