#pragma once
// ClaimGuard: judges an answer without tool calls before the turn ends: does
// it claim work that the turn did not do (files made or changed, commands run,
// command output quoted when the user asked for the real output)?

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::agent {

enum class ClaimVerdict {
  kPass = 0,    // stop hooks, then the normal end
  kNudge = 1,   // the turn goes on with a hidden instruction to the model
  kReject = 2,  // the turn ends with an error
  kNotice = 3,  // the turn ends with a notice and Done
};

// How many workspace files changed since the turn's snapshot; ok false when
// the probe failed.
struct ChangedCount {
  int64_t count = 0;
  bool ok = false;
};
using ChangedCountFn = std::function<ChangedCount()>;

// Nudges allowed per user turn.
inline constexpr int kMaxCodeDeliverableNudges = 1;

struct ClaimInput {
  std::string mode{};
  std::string intent{};
  std::string text{};  // the step's answer text
  bool certain_mutation = false;
  bool had_mutation = false;
  bool session_touched = false;
  bool session_ran_exec = false;
  bool bash_this_turn = false;
  int nudges = 0;
  int max_nudges = kMaxCodeDeliverableNudges;
  ChangedCountFn changed{};  // absent: no workspace probe
  bool receipt_requested = false;
  std::vector<std::string> tool_outputs{};  // exec outputs, when a receipt was asked for
  bool user_forbade_tools = false;
  std::string request_text{};
  std::string display_mode{};
};

struct ClaimDecision {
  ClaimVerdict verdict = ClaimVerdict::kPass;
  std::string model_text{};
  std::string human_text{};
  std::string reason{};
};

class ClaimGuard {
 public:
  virtual ~ClaimGuard() = default;
  // Never fails; kPass is the default.
  virtual ClaimDecision Judge(const ClaimInput& input) = 0;
  // At the step limit of a code turn; the answer text is not examined.
  virtual ClaimDecision JudgeExhausted(const ClaimInput& input) = 0;
};

}  // namespace quorel::agent
