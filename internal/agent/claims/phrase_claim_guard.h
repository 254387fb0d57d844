#pragma once
// PhraseClaimGuard: the deliverable-claim guard over the phrase tables and the
// workspace probe. Keeps no state; thread-safe.

#include <string_view>

#include "internal/agent/claim_guard.h"

namespace quorel::agent {

// The decline marker that lets an answer end the turn after a nudge.
inline constexpr std::string_view kDeclineMarker = "[Правки не требуются:";

class PhraseClaimGuard final : public ClaimGuard {
 public:
  ClaimDecision Judge(const ClaimInput& input) override;
  ClaimDecision JudgeExhausted(const ClaimInput& input) override;
};

}  // namespace quorel::agent
