/*
 * Turns preference text into a Preferences value and works out token limits from the numbers and
 * words a caller passes. ParsePreferences begins with the struct's defaults and looks up each key
 * on its own, replacing a field only when the value has the expected JSON type and is accepted.
 * The result is plain data: AgeFoldBudget reads two of its fields, while EffortMaxTokens and
 * CapForIntent take their inputs directly and keep no state.
 */
#include "internal/agent/preferences.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/base/text.h"

namespace quorel::agent {
namespace {

constexpr int64_t kLowEffortCap = 32768;
constexpr int64_t kHighEffortCap = 131072;
constexpr double kMinThinkingSeconds = 5;
constexpr double kMaxThinkingSeconds = 600;

}  // namespace

Preferences ParsePreferences(std::string_view json) {
  Preferences p;
  if (base::TrimSpace(json).empty()) return p;
  // With exceptions off, bad text gives a discarded value; that is not an object, so the next
  // check covers it along with valid JSON such as an array.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return p;
  if (auto it = j.find("effort"); it != j.end() && it->is_string()) {
    std::string effort = base::ToLowerAscii(it->get<std::string>());
    if (effort == "low" || effort == "medium" || effort == "high") p.effort = effort;
  }
  if (auto it = j.find("thinking_timeout_seconds"); it != j.end() && it->is_number()) {
    const double secs = it->get<double>();
    // Whole nanoseconds, then the range check, as the setting is documented.
    const auto nanos = std::chrono::nanoseconds(static_cast<int64_t>(secs * 1e9));
    if (std::isfinite(secs) && nanos >= std::chrono::duration<double>(kMinThinkingSeconds) &&
        nanos <= std::chrono::duration<double>(kMaxThinkingSeconds)) {
      p.thinking_timeout = std::chrono::duration_cast<base::Duration>(nanos);
    }
  }
  if (auto it = j.find("max_readonly_turns"); it != j.end() && it->is_number()) {
    // The fraction goes before the range check: 60.9 becomes 60 and is taken, 2.9 becomes 2 and is
    // not.
    const double v = std::trunc(it->get<double>());
    if (v >= 3 && v <= 60) p.read_only_max_turns = static_cast<int>(v);
  }
  if (auto it = j.find("fold_enabled"); it != j.end() && it->is_boolean()) {
    p.fold_enabled = it->get<bool>();
  }
  if (auto it = j.find("fold_budget_tokens"); it != j.end() && it->is_number()) {
    const double v = std::trunc(it->get<double>());
    if (v >= 8192 && v <= 262144) p.fold_budget_tokens = static_cast<int64_t>(v);
  }
  if (auto it = j.find("session_naming"); it != j.end() && it->is_string()) {
    if (it->get<std::string>() == "random") p.session_naming = "random";
  }
  if (auto it = j.find("auto_fork"); it != j.end() && it->is_string()) {
    const std::string v = it->get<std::string>();
    if (v == "off" || v == "notify") p.auto_fork = v;
  }
  return p;
}

int64_t AgeFoldBudget(int64_t configured, const Preferences& prefs) {
  if (configured > 0) return configured;
  // Here configured is zero or negative, and only zero leaves the choice to the preferences.
  if (configured < 0 || !prefs.fold_enabled) return 0;
  return prefs.fold_budget_tokens;
}

int64_t EffortMaxTokens(int64_t max_tokens, std::string_view effort) {
  if (max_tokens <= 0) return 0;
  if (effort == "low") return std::min(max_tokens, kLowEffortCap);
  if (effort == "high") {
    // Without this return the min below would lower a maximum of 200000 to 131072; it also keeps
    // the doubling far from overflow.
    if (max_tokens >= kHighEffortCap) return max_tokens;
    return std::min(2 * max_tokens, kHighEffortCap);
  }
  return max_tokens;
}

int64_t CapForIntent(int64_t max_tokens, std::string_view intent) {
  if (max_tokens <= 0) return 0;
  if (intent == "plan") return std::min<int64_t>(max_tokens, 12000);
  if (intent == "search" || intent == "discuss") return std::min<int64_t>(max_tokens, 8000);
  return max_tokens;
}

}  // namespace quorel::agent
