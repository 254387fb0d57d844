#pragma once
// Texts of a turn stopped by a guard or by its step limit: the report for the
// user and the note for the model, both naming the workspace files changed
// since the turn's snapshot when they are known.

#include <string>
#include <string_view>
#include <vector>

namespace quorel::agent {

inline constexpr std::string_view kAbortMaxTurns = "max_turns";
inline constexpr std::string_view kAbortLoop = "loop_abort";
inline constexpr std::string_view kAbortDoom = "doom_abort";

// The changed files since the turn's snapshot; `known` false when the probe failed.
struct ChangedFiles {
  std::vector<std::string> paths{};
  bool known = false;
};

std::string AbortHumanText(std::string_view reason, const ChangedFiles& files);
std::string AbortModelText(std::string_view technical, const ChangedFiles& files);

}  // namespace quorel::agent
