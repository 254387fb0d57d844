#pragma once
// The workspace preferences the turn reads (".quorel/preferences.json"): the
// effort level, the stall time of a streamed call, the read-only streak
// limit and the age-fold budget. Anything missing, of the wrong type or out of range gives the
// default.

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/context.h"

namespace quorel::agent {

inline constexpr std::string_view kPreferencesFile = "preferences.json";
inline constexpr std::string_view kDefaultEffort = "medium";
inline constexpr base::Duration kDefaultThinkingTimeout = std::chrono::seconds(120);
inline constexpr int kDefaultReadOnlyMaxTurns = 16;
inline constexpr int64_t kDefaultFoldBudgetTokens = 32000;

struct Preferences {
  std::string effort{kDefaultEffort};  // "low", "medium" or "high"
  base::Duration thinking_timeout = kDefaultThinkingTimeout;
  int read_only_max_turns = kDefaultReadOnlyMaxTurns;
  bool fold_enabled = true;
  int64_t fold_budget_tokens = kDefaultFoldBudgetTokens;  // 8,192 to 262,144
  // "random" (exactly) keeps the names sessions are created with; else "auto".
  std::string session_naming{"auto"};
  // "off" and "notify" exactly as written; anything else "auto".
  std::string auto_fork{"auto"};
};

// Parses the file's content; an empty or invalid text gives every default.
Preferences ParsePreferences(std::string_view json);

// The age-fold budget in tokens, 0 when folding is off: a configured budget
// above 0 wins and one below 0 turns folding off; otherwise the preferences.
int64_t AgeFoldBudget(int64_t configured, const Preferences& prefs);

// Output tokens of one model call from the configured maximum and the effort:
// <= 0 stays 0; "low" caps at 32,768; "high" doubles up to 131,072 (a
// maximum already at or above 131,072 stays); "medium" keeps it.
int64_t EffortMaxTokens(int64_t max_tokens, std::string_view effort);

// The cap of a turn's intent: "plan" 12,000, "search" and "discuss" 8,000.
int64_t CapForIntent(int64_t max_tokens, std::string_view intent);

}  // namespace quorel::agent
