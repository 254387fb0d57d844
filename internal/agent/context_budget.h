#pragma once
// Token arithmetic of the outgoing context: the thresholds derived from the
// context window and the hard cap, and where the newest turns that fit a
// budget begin. Pure functions.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "internal/provider/message.h"

namespace quorel::agent {

// Hard cap of one outgoing request when not configured (0).
inline constexpr int64_t kDefaultHardContextCap = 70'000;

struct ContextThresholds {
  int64_t summary = 0;    // a history above this may be folded
  int64_t gate = 0;       // at or below this nothing is compacted
  int64_t hard = 0;       // above this folding needs no assistant floor
  int64_t tail_keep = 0;  // token budget of the verbatim tail
  int64_t fold_min = 0;   // smallest span worth a new fold
};

// `context_window` <= 0 means 1,000,000; `hard_cap` 0 means 70,000 and < 0 off.
// With the cap on, folding starts at the cap's message budget (cap - 8,000)
// with a tail of at most half and a fold step of at most a quarter of it, so
// the folded request stays under the cap.
ContextThresholds ThresholdsFor(int64_t context_window, int64_t hard_cap);

// The hard cap in effect: 0 when turned off.
int64_t EffectiveHardCap(int64_t hard_cap);

// Code points divided by 4.
int64_t EstimateTextTokens(std::string_view text);
// The sum of the messages' estimates (memoised in the messages).
int64_t EstimateMessagesTokens(std::vector<provider::Message>& messages, size_t from = 0,
                               size_t to = SIZE_MAX);

// The index of the oldest user message from which the newest turns fit
// `budget`, always keeping the newest `min_turns` turns; the list length when
// there is no user message, 0 for an empty list.
size_t FindTailStartIdxByTokens(std::vector<provider::Message>& messages, int64_t budget,
                                int min_turns);

}  // namespace quorel::agent
