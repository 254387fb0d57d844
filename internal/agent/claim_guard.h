#pragma once
// ClaimGuard: judges an answer without tool calls before the turn ends: does
// it claim work that the turn did not do? PassingClaimGuard lets every answer pass.

#include <functional>
#include <string>
#include <vector>

namespace quorel::agent {

enum class ClaimVerdict {
  kPass = 0,    // stop hooks, then the normal end
  kNudge = 1,   // the turn goes on with a hidden instruction to the model
  kReject = 2,  // the turn ends with an error
  kNotice = 3,  // the turn ends with a notice and Done
};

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
  int max_nudges = 1;
  bool receipt_requested = false;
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
  virtual ClaimDecision Judge(const ClaimInput& input) = 0;
  // At the step limit of a code turn.
  virtual ClaimDecision JudgeExhausted(const ClaimInput& input) = 0;
};

class PassingClaimGuard final : public ClaimGuard {
 public:
  ClaimDecision Judge(const ClaimInput&) override { return {}; }
  ClaimDecision JudgeExhausted(const ClaimInput&) override { return {}; }
};

}  // namespace quorel::agent
