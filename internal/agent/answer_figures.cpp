/*
 * Adds up the model calls of a turn and writes the result onto the turn's newest assistant
 * message.
 */
#include "internal/agent/answer_figures.h"

#include "internal/agent/budget.h"

namespace quorel::agent {

// Cost sums over the calls while last is overwritten, so the stamped tokens are those of a single
// call.
void TurnTally::Add(const provider::Usage& usage, const provider::Price& price) {
  ++calls;
  // A call without counts sends no "usage" event: the footer keeps the last one.
  if (usage.input_tokens > 0 || usage.output_tokens > 0) last = usage;
  cost += CallCost(price, usage.TotalInput(), usage.output_tokens, usage.CacheHitTokens());
}

void StampAnswerFigures(std::vector<provider::Message>& messages, const TurnTally& tally,
                        int64_t elapsed_ms) {
  if (tally.calls == 0) return;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    provider::Message& m = *it;
    // Going backwards, a user message that is not internal marks the start of the turn; stopping
    // there leaves earlier answers' figures untouched.
    if (m.role == "user" && !m.internal) return;
    if (m.role != "assistant") continue;
    m.figures = provider::AnswerFigures{.input_tokens = tally.last.TotalInput(),
                                        .output_tokens = tally.last.output_tokens,
                                        .elapsed_ms = elapsed_ms,
                                        .cost = tally.cost};
    return;
  }
}

}  // namespace quorel::agent
