#pragma once
// What a turn's model calls add up to for its answer's footer, and where the
// figures are kept: on the turn's last assistant message. One turn thread at
// a time.

#include <cstdint>
#include <vector>

#include "internal/provider/message.h"
#include "internal/provider/model_info.h"
#include "internal/provider/usage.h"

namespace quorel::agent {

struct TurnTally {
  int calls = 0;
  provider::Usage last{};  // the last call's usage, as its "usage" event showed it
  double cost = 0;         // every call of the turn, each at its provider's price

  void Add(const provider::Usage& usage, const provider::Price& price);
};

// Sets the figures (the last call's tokens, `elapsed_ms`, the cost) on the
// turn's last answer: the last assistant message after the last user message
// that is not the agent's own. Nothing when the turn made no call or has no
// answer yet; earlier messages are left as they are.
void StampAnswerFigures(std::vector<provider::Message>& messages, const TurnTally& tally,
                        int64_t elapsed_ms);

}  // namespace quorel::agent
