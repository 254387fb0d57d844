/*
 * Checks the precedence of the limit sources, the raising of low file values with its warning, and
 * the JSON report. The rules are called with plain numbers, so neither the environment nor a
 * config file is read. Captured log lines show when a warning was written, and the later tests
 * pass the resulting records through Limits::Report to check source and label together.
 */
#include "internal/app/limits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/testing/log_capture.h"

namespace quorel::app {
namespace {

using base::testing::LogCapture;

// Each row gives the three inputs and the expected count, source, label and warning. 1000 is
// raised to 32768 when it comes from the file but kept when it comes from the environment.
TEST(LimitsTest, MaxTokensSourcesInPrecedence) {
  struct Case {
    const char* name;
    bool flag_given;
    int64_t flag, env, file;
    int64_t want;
    const char* source;
    const char* label;
    bool warns;
  };
  const Case cases[] = {
      {"file below minimum is raised", false, 0, 0, 1000, 32768, "file", "config.json: max_tokens",
       true},
      {"env is not raised", false, 0, 1000, 0, 1000, "env",
       "переменная окружения QUOREL_MAX_TOKENS", false},
      {"flag wins", true, 5000, 1000, 40000, 5000, "flag", "флаг --max-tokens", false},
      {"zero flag hides nothing", true, 0, 0, 40000, 40000, "file", "config.json: max_tokens",
       false},
      {"negatives do not count", false, 0, -5, -1, 65536, "default", "встроенный дефолт", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each row, so the line count below belongs to that row alone.
    LogCapture logs;
    auto [value, limit] = MaxTokensLimit(c.flag_given, c.flag, c.env, c.file);
    EXPECT_EQ(value, c.want);
    EXPECT_EQ(limit.value, double(c.want));
    EXPECT_EQ(limit.source, c.source);
    EXPECT_EQ(limit.label, c.label);
    EXPECT_EQ(logs.Lines().size(), c.warns ? 1u : 0u) << logs.Text();
  }
}

// The file value 30 is raised to 60 and logged, the environment value 0.5 is kept far below that
// minimum, and -3 does not count, which leaves the request default of 600.
TEST(LimitsTest, TimeoutsRaiseOnlyTheFileValue) {
  LogCapture logs;
  auto [turn, turn_limit] = TurnTimeoutLimit(false, 0, 0, 30);
  EXPECT_EQ(turn, 60);
  EXPECT_EQ(turn_limit.source, "file");
  EXPECT_TRUE(logs.Contains("⚠ config.json: turn_timeout=30 ниже минимума 60 — поднят до 60"));
  auto [env_turn, env_limit] = TurnTimeoutLimit(false, 0, 0.5, 0);
  EXPECT_EQ(env_turn, 0.5);
  EXPECT_EQ(env_limit.source, "env");
  auto [req, req_limit] = RequestTimeoutLimit(false, 0, -3, 0);
  EXPECT_EQ(req, 600);
  EXPECT_EQ(req_limit.source, "default");
}

TEST(LimitsTest, ReportOfNothingSet) {
  Limits limits;
  limits.max_tokens = MaxTokensLimit(false, 0, 0, 0).second;
  limits.turn_timeout = TurnTimeoutLimit(false, 0, 0, 0).second;
  limits.request_timeout = RequestTimeoutLimit(false, 0, 0, 0).second;
  limits.daily_budget = PickLimit(kLimitDailyBudget, 0, 0, 0);
  // A negative environment value does not count, so this ends as "off" like the zeros around it.
  limits.spend_limit = PickLimit(kLimitSpendLimit, 0, -1, 0);
  limits.session_token_limit = PickLimit(kLimitSessionTokenLimit, 0, 0, 0);
  // The one limit here with a positive input: its label must name the config.json key.
  limits.session_cost_limit = PickLimit(kLimitSessionCostLimit, 0, 0, 2.5);
  const nlohmann::json report = limits.Report();
  ASSERT_EQ(report.size(), 7u);
  EXPECT_EQ(report["max_tokens"], (nlohmann::json{{"title", "Предел вывода за ход"},
                                                  {"value", 65536.0},
                                                  {"set", true},
                                                  {"source", "default"},
                                                  {"source_label", "встроенный дефолт"}}));
  EXPECT_EQ(report["turn_timeout"]["value"], 1800.0);
  EXPECT_EQ(report["request_timeout"]["value"], 600.0);
  EXPECT_EQ(report["daily_budget"]["set"], false);
  EXPECT_EQ(report["daily_budget"]["source"], "off");
  EXPECT_EQ(report["spend_limit"]["source_label"], "не задано");
  EXPECT_EQ(report["session_cost_limit"]["source_label"], "config.json: session_cost_limit");
}

TEST(LimitsTest, ValuesFromARunningAgentHaveNoKnownSource) {
  // Fields not named in the initializer stay 0 and so become "off"; the two positive ones become
  // "unknown".
  const Limits limits = LimitsFromValues({.max_tokens = 4096, .turn_timeout = 1800});
  const nlohmann::json report = limits.Report();
  EXPECT_EQ(report["max_tokens"]["source"], "unknown");
  EXPECT_EQ(report["max_tokens"]["source_label"], "источник не подключён");
  EXPECT_EQ(report["daily_budget"]["source"], "off");
  // A record made without a label is described by its source.
  EXPECT_EQ(Describe(Limit{.value = 1, .source = "env"}, kLimitSpendLimit),
            "переменная окружения QUOREL_SPEND_LIMIT");
}

}  // namespace
}  // namespace quorel::app
