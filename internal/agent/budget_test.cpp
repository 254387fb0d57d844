#include "internal/agent/budget.h"

#include <chrono>

#include <gtest/gtest.h>

#include "internal/agent/limit_budgets.h"
#include "internal/base/testing/fake_clock.h"

namespace quorel::agent {
namespace {

using std::chrono::hours;

TEST(CallCostTest, CacheHitsCostAThirtiethAndAreClampedToTheInput) {
  const provider::Price price{.input = 3, .output = 15};
  struct Case {
    int64_t in, out, hit;
    double want;
  };
  const Case cases[] = {
      {1000, 0, 800, 200 / 1e6 * 3 + 800 / 1e6 * 3 / 30},
      {1000, 500, 0, 1000 / 1e6 * 3 + 500 / 1e6 * 15},
      {1000, 0, 5000, 1000 / 1e6 * 3 / 30},  // hits above the input count as the input
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_DOUBLE_EQ(CallCost(price, c.in, c.out, c.hit), c.want);
  }
}

TEST(BudgetTest, OverIsStrictAndTheWarningFiresOnceAtEightyPercent) {
  base::testing::FakeClock clock;
  Budget b(clock, 10, /*cumulative=*/false);
  EXPECT_FALSE(b.Add(7.99).over);
  EXPECT_FALSE(b.Warned80());
  EXPECT_FALSE(b.Add(0.01).over);
  EXPECT_TRUE(b.Warned80());
  EXPECT_FALSE(b.Warned80());
  const BudgetState at_limit = b.Add(2);
  EXPECT_DOUBLE_EQ(at_limit.spent, 10);
  EXPECT_FALSE(at_limit.over);
  EXPECT_FALSE(b.Check().over);
  EXPECT_TRUE(b.Add(0.01).over);
  EXPECT_TRUE(b.Check().over);
}

TEST(BudgetTest, NoLimitNeverAddsOrWarns) {
  base::testing::FakeClock clock;
  for (double limit : {0.0, -1.0}) {
    Budget b(clock, limit, false);
    EXPECT_FALSE(b.Add(100).over);
    EXPECT_DOUBLE_EQ(b.Check().spent, 0);
    EXPECT_FALSE(b.Check().over);
    EXPECT_FALSE(b.Warned80());
  }
}

TEST(BudgetTest, DailySpendingAndWarningStartAgainAfterLocalMidnight) {
  base::testing::FakeClock clock;
  Budget daily(clock, 1, false, /*seed_usd=*/0.9);
  Budget cap(clock, 1, /*cumulative=*/true, 0.9);
  EXPECT_DOUBLE_EQ(daily.Check().spent, 0.9);  // today's usage recorded before start
  EXPECT_TRUE(daily.Warned80());
  clock.Advance(hours(24));
  EXPECT_DOUBLE_EQ(daily.Check().spent, 0);
  EXPECT_FALSE(daily.Warned80());
  EXPECT_DOUBLE_EQ(daily.Add(0.85).spent, 0.85);
  EXPECT_TRUE(daily.Warned80());             // a new day warns again
  EXPECT_DOUBLE_EQ(cap.Check().spent, 0.9);  // the cap never rolls over
}

TEST(BudgetTest, FirstAddAfterMidnightResetsBeforeAdding) {
  base::testing::FakeClock clock;
  Budget daily(clock, 1, false);
  daily.Add(0.95);
  clock.Advance(hours(24));
  const BudgetState s = daily.Add(0.1);
  EXPECT_DOUBLE_EQ(s.spent, 0.1);
  EXPECT_FALSE(s.over);
}

class LimitBudgetsTest : public ::testing::Test {
 protected:
  base::testing::FakeClock clock_;
  const provider::Price price_{.input = 1'000'000, .output = 1'000'000};  // $1 a token
};

TEST_F(LimitBudgetsTest, SessionTokenLimitWarnsAtEightyPercentAndStopsAtTheLimit) {
  LimitBudgets limits(clock_, {.session_token_limit = 100});
  EXPECT_EQ(limits.SessionLimitNotice("s1"), "");
  limits.Charge("s1", price_, 70, 9, 0);
  EXPECT_EQ(limits.SessionLimitNotice("s1"), "");
  limits.Charge("s1", price_, 1, 0, 0);
  EXPECT_EQ(limits.SessionLimitNotice("s1"),
            "Warning: session token budget ~80% used (80 of 100 tokens).");
  EXPECT_EQ(limits.SessionLimitNotice("s1"), "");
  EXPECT_EQ(limits.SessionLimitReason("s1"), "");
  limits.Charge("s1", price_, 20, 0, 0);
  EXPECT_EQ(limits.SessionLimitReason("s1"),
            "Session token budget exceeded (100 of 100 tokens) — stopped. Raise the session "
            "token limit with QUOREL_SESSION_TOKEN_LIMIT, --session-token-limit or "
            "\"session_token_limit\" in config.json.");
  EXPECT_EQ(limits.SessionLimitReason("other"), "");
}

TEST_F(LimitBudgetsTest, CostWarningFollowsAnEarlierTokenWarning) {
  LimitBudgets limits(clock_, {.session_token_limit = 1000, .session_cost_limit = 100});
  limits.Charge("s", price_, 850, 0, 0);  // 850 tokens, $850
  EXPECT_EQ(limits.SessionLimitNotice("s"),
            "Warning: session token budget ~85% used (850 of 1000 tokens).");
  EXPECT_EQ(limits.SessionLimitNotice("s"),
            "Warning: session cost budget ~850% used ($850.00 of $100.00).");
  EXPECT_EQ(limits.SessionLimitNotice("s"), "");
  EXPECT_EQ(limits.SessionLimitReason("s"),
            "Session cost limit exceeded ($850.00 of $100.00) — stopped. Raise the session cost "
            "limit with QUOREL_SESSION_COST_LIMIT, --session-cost-limit or "
            "\"session_cost_limit\" in config.json.");
}

TEST_F(LimitBudgetsTest, WithoutSessionLimitsNothingIsAccumulated) {
  LimitBudgets limits(clock_, {.daily_budget = 5});
  limits.Charge("s", price_, 3, 1, 0);
  EXPECT_EQ(limits.SessionTotals("s"), (std::pair<int64_t, int64_t>{0, 0}));
  EXPECT_DOUBLE_EQ(limits.Daily()->Check().spent, 4);
  EXPECT_EQ(limits.SpendCap(), nullptr);
}

TEST_F(LimitBudgetsTest, ZeroTokenCallsChargeNothing) {
  LimitBudgets limits(clock_, {.daily_budget = 5, .session_token_limit = 10});
  limits.Charge("s", price_, 0, 0, 7);
  EXPECT_DOUBLE_EQ(limits.Daily()->Check().spent, 0);
  EXPECT_EQ(limits.SessionLimitReason("s"), "");
}

TEST_F(LimitBudgetsTest, DailyAndSpendTextsNameTheSettings) {
  LimitBudgets limits(clock_, {.daily_budget = 1, .spend_limit = 2, .spend_seed_usd = 1.5});
  EXPECT_EQ(limits.DailyBudgetWarning(), "");
  limits.Charge("s", price_, 0, 1, 0);  // $1
  EXPECT_EQ(limits.DailyBudgetError(), "");
  EXPECT_EQ(limits.DailyBudgetWarning(),
            "Warning: ~80% of the daily budget used ($1.00 of $1.00).");
  EXPECT_EQ(limits.SpendLimitError(),
            "Spending limit reached ($2.50 of $2.00) — stopping. Raise the spending limit with "
            "QUOREL_SPEND_LIMIT, --spend-limit or \"spend_limit\" in config.json.");
  limits.Charge("s", price_, 1, 0, 0);
  EXPECT_EQ(limits.DailyBudgetError(),
            "Daily budget exceeded ($2.00 of $1.00) — stopping. Raise the daily budget with "
            "QUOREL_DAILY_BUDGET, --daily-budget or \"daily_budget\" in config.json.");
}

TEST_F(LimitBudgetsTest, TaskBudgetCountsFromTheTurnStartAndWarnsOnce) {
  LimitBudgets limits(clock_, {.task_token_limit_in = 10, .task_token_limit_out = 0});
  limits.Charge("s", price_, 50, 5, 0);  // an earlier turn
  limits.BeginTask("s");
  limits.Charge("s", price_, 10, 5, 0);
  EXPECT_EQ(limits.TaskBudgetNotice("s"), "");
  limits.Charge("s", price_, 1, 0, 0);
  EXPECT_EQ(limits.TaskBudgetNotice("s"),
            "warning: over soft task token budget (11 in / 5 out of limit 10 in / 0 out), "
            "continuing");
  limits.Charge("s", price_, 100, 0, 0);
  EXPECT_EQ(limits.TaskBudgetNotice("s"), "");
}

}  // namespace
}  // namespace quorel::agent
