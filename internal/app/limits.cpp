/*
 * Settles limits from numbers already read from the command line, the environment and config.json,
 * and ties each result to the name of its source and a Russian label. PickLimit can end in "off",
 * while MaxTokensLimit and the timeout rules end in a default and raise a low file value. They
 * build their records through LimitFromSource, so value, source and label agree. Report turns a
 * filled Limits into JSON, and LimitsFromValues fills one from bare numbers whose sources are not
 * known. Nothing but log lines outlives a call.
 */
#include "internal/app/limits.h"

#include <nlohmann/json.hpp>

#include "internal/base/log.h"

namespace quorel::app {
namespace {

// Shared rule of both timeouts, returning the number to use and its record. Only the file value is
// held to the minimum: with a minimum of 60, file 30 becomes 60, while env 0.5 stays 0.5.
std::pair<double, Limit> TimeoutLimit(const LimitDef& def, bool flag_given, double flag, double env,
                                      double file, double def_value, double minimum) {
  if (flag_given && flag > 0) return {flag, LimitFromSource(def, "flag", flag)};
  if (env > 0) return {env, LimitFromSource(def, "env", env)};
  if (file > 0) {
    if (file < minimum) {
      base::LogLine(fmt::format("⚠ config.json: {}={:.0f} ниже минимума {:.0f} — поднят до {:.0f}",
                                def.config_key, file, minimum, minimum));
      // Raised after the warning, which needs the old number, and before the record is built, so
      // the returned value and limit.value agree.
      file = minimum;
    }
    return {file, LimitFromSource(def, "file", file)};
  }
  return {def_value, LimitFromSource(def, "default", def_value)};
}

}  // namespace

// A source outside the five names, "unknown" among them, falls through to the last return.
std::string SourceLabel(std::string_view source, const LimitDef& def) {
  if (source == "flag") return "флаг " + std::string(def.flag_name);
  if (source == "env") return "переменная окружения " + std::string(def.env_name);
  if (source == "file") return "config.json: " + std::string(def.config_key);
  if (source == "default") return "встроенный дефолт";
  if (source == "off") return "не задано";
  return "источник не подключён";
}

Limit LimitFromSource(const LimitDef& def, std::string_view source, double value) {
  return Limit{.value = value, .source = std::string(source), .label = SourceLabel(source, def)};
}

std::string Describe(const Limit& limit, const LimitDef& def) {
  return limit.label.empty() ? SourceLabel(limit.source, def) : limit.label;
}

// There is no default to fall back on: without a positive input the record holds 0, so a negative
// input is not carried into it.
Limit PickLimit(const LimitDef& def, double flag, double env, double file) {
  if (flag > 0) return LimitFromSource(def, "flag", flag);
  if (env > 0) return LimitFromSource(def, "env", env);
  if (file > 0) return LimitFromSource(def, "file", file);
  return LimitFromSource(def, "off", 0);
}

// The count stays an int64_t for the caller and only the record holds it as a double. A flag of
// 5000 is kept although it is below kMinMaxTokens; a file value of 1000 comes back as 32768.
std::pair<int64_t, Limit> MaxTokensLimit(bool flag_given, int64_t flag, int64_t env, int64_t file) {
  const LimitDef& def = kLimitMaxTokens;
  if (flag_given && flag > 0) return {flag, LimitFromSource(def, "flag", double(flag))};
  if (env > 0) return {env, LimitFromSource(def, "env", double(env))};
  if (file > 0) {
    if (file < kMinMaxTokens) {
      base::LogLine(fmt::format(
          "⚠ config.json: max_tokens={} ниже минимума {} — поднят до {} (иначе крупная запись "
          "инструмента обрезалась бы молча)",
          file, kMinMaxTokens, kMinMaxTokens));
      file = kMinMaxTokens;
    }
    return {file, LimitFromSource(def, "file", double(file))};
  }
  return {kDefaultMaxTokens, LimitFromSource(def, "default", double(kDefaultMaxTokens))};
}

std::pair<double, Limit> TurnTimeoutLimit(bool flag_given, double flag, double env, double file) {
  return TimeoutLimit(kLimitTurnTimeout, flag_given, flag, env, file, kDefaultTurnTimeout,
                      kMinTurnTimeout);
}

std::pair<double, Limit> RequestTimeoutLimit(bool flag_given, double flag, double env,
                                             double file) {
  return TimeoutLimit(kLimitRequestTimeout, flag_given, flag, env, file, kDefaultRequestTimeout,
                      kMinRequestTimeout);
}

nlohmann::json Limits::Report() const {
  // Pairs each definition with its field of this object. A limit added to the struct also needs a
  // row here to reach the report.
  const std::pair<const LimitDef*, const Limit*> pairs[] = {
      {&kLimitDailyBudget, &daily_budget},
      {&kLimitSpendLimit, &spend_limit},
      {&kLimitSessionTokenLimit, &session_token_limit},
      {&kLimitSessionCostLimit, &session_cost_limit},
      {&kLimitMaxTokens, &max_tokens},
      {&kLimitTurnTimeout, &turn_timeout},
      {&kLimitRequestTimeout, &request_timeout},
  };
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [def, limit] : pairs) {
    // "set" follows the value and not the source, so a positive value of source "unknown" still
    // reports true.
    out[std::string(def->key)] = {{"title", def->title},
                                  {"value", limit->value},
                                  {"set", limit->value > 0},
                                  {"source", limit->source},
                                  {"source_label", Describe(*limit, *def)}};
  }
  return out;
}

Limits LimitsFromValues(const AgentLimitValues& v) {
  // The value is stored as it came: -1 gives an "off" record that holds -1, which Report shows as
  // not set.
  auto make = [](const LimitDef& def, double value) {
    return LimitFromSource(def, value > 0 ? "unknown" : "off", value);
  };
  return Limits{.daily_budget = make(kLimitDailyBudget, v.daily_budget),
                .spend_limit = make(kLimitSpendLimit, v.spend_limit),
                .session_token_limit = make(kLimitSessionTokenLimit, v.session_token_limit),
                .session_cost_limit = make(kLimitSessionCostLimit, v.session_cost_limit),
                .max_tokens = make(kLimitMaxTokens, v.max_tokens),
                .turn_timeout = make(kLimitTurnTimeout, v.turn_timeout),
                .request_timeout = make(kLimitRequestTimeout, v.request_timeout)};
}

}  // namespace quorel::app
