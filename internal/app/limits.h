#pragma once
// The seven limits on spending and timing, each settled once at start from the
// command line, the environment, config.json or a built-in default, with a
// record of where its value came from for the dashboard. Pure values.

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace quorel::app {

// Where a value came from: "flag", "env", "file", "default", "off" (not set),
// or "unknown" (read back from a running agent).
using LimitSource = std::string;

struct Limit {
  double value = 0;  // 0: not set
  LimitSource source{};
  std::string label{};  // Russian description of the source
};

struct LimitDef {
  std::string_view key;  // also the config.json key
  std::string_view title;
  std::string_view flag_name;
  std::string_view env_name;
  std::string_view config_key;
};

inline constexpr LimitDef kLimitDailyBudget{"daily_budget", "Дневной бюджет", "--daily-budget",
                                            "QUOREL_DAILY_BUDGET", "daily_budget"};
inline constexpr LimitDef kLimitSpendLimit{"spend_limit", "Общий предел расхода", "--spend-limit",
                                           "QUOREL_SPEND_LIMIT", "spend_limit"};
inline constexpr LimitDef kLimitSessionTokenLimit{
    "session_token_limit", "Лимит токенов сессии", "--session-token-limit",
    "QUOREL_SESSION_TOKEN_LIMIT", "session_token_limit"};
inline constexpr LimitDef kLimitSessionCostLimit{"session_cost_limit", "Лимит стоимости сессии",
                                                 "--session-cost-limit",
                                                 "QUOREL_SESSION_COST_LIMIT", "session_cost_limit"};
inline constexpr LimitDef kLimitMaxTokens{"max_tokens", "Предел вывода за ход", "--max-tokens",
                                          "QUOREL_MAX_TOKENS", "max_tokens"};
inline constexpr LimitDef kLimitTurnTimeout{"turn_timeout", "Потолок времени хода",
                                            "--turn-timeout", "QUOREL_TURN_TIMEOUT",
                                            "turn_timeout"};
inline constexpr LimitDef kLimitRequestTimeout{
    "request_timeout", "Потолок времени запроса к модели без потока", "--request-timeout",
    "QUOREL_REQUEST_TIMEOUT", "request_timeout"};

inline constexpr int64_t kDefaultMaxTokens = 65536;
inline constexpr int64_t kMinMaxTokens = 32768;
inline constexpr double kDefaultTurnTimeout = 1800;
inline constexpr double kMinTurnTimeout = 60;
inline constexpr double kDefaultRequestTimeout = 600;
inline constexpr double kMinRequestTimeout = 60;

struct Limits {
  Limit daily_budget{};
  Limit spend_limit{};
  Limit session_token_limit{};
  Limit session_cost_limit{};
  Limit max_tokens{};
  Limit turn_timeout{};
  Limit request_timeout{};

  // Limit key → {"title", "value", "set", "source", "source_label"}; always
  // the seven keys.
  nlohmann::json Report() const;
};

// The Russian label of a source for a definition.
std::string SourceLabel(std::string_view source, const LimitDef& def);
Limit LimitFromSource(const LimitDef& def, std::string_view source, double value);
// The stored label, or the source's label when none was stored.
std::string Describe(const Limit& limit, const LimitDef& def);

// In the rules below a value counts only when it is above 0.
// The first counting of command line, environment and file; else "off".
Limit PickLimit(const LimitDef& def, double flag, double env, double file);
// Command line (when given), environment, file (raised to kMinMaxTokens with a
// warning line), else the default.
std::pair<int64_t, Limit> MaxTokensLimit(bool flag_given, int64_t flag, int64_t env, int64_t file);
std::pair<double, Limit> TurnTimeoutLimit(bool flag_given, double flag, double env, double file);
std::pair<double, Limit> RequestTimeoutLimit(bool flag_given, double flag, double env, double file);

// What a running agent holds, without knowing the sources.
struct AgentLimitValues {
  double daily_budget = 0;
  double spend_limit = 0;
  double session_token_limit = 0;
  double session_cost_limit = 0;
  double max_tokens = 0;
  double turn_timeout = 0;
  double request_timeout = 0;
};
Limits LimitsFromValues(const AgentLimitValues& values);

}  // namespace quorel::app
