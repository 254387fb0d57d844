#include "internal/agent/context_budget.h"

#include <algorithm>

#include "internal/base/text.h"

namespace quorel::agent {

namespace {
constexpr int64_t kWindowDefault = 1'000'000;
constexpr int64_t kCapReserve = 8'000;
constexpr int64_t kTailKeepMax = 64'000;
constexpr int64_t kFoldMinFloor = 8'000;

int64_t Share(double share, int64_t window) {
  return static_cast<int64_t>(share * static_cast<double>(window));
}
}  // namespace

int64_t EffectiveHardCap(int64_t hard_cap) {
  if (hard_cap < 0) return 0;
  return hard_cap == 0 ? kDefaultHardContextCap : hard_cap;
}

ContextThresholds ThresholdsFor(int64_t context_window, int64_t hard_cap) {
  const int64_t w = context_window > 0 ? context_window : kWindowDefault;
  ContextThresholds t;
  t.summary = std::max(Share(0.18, w), Share(0.12, w));
  const int64_t cap_gate = Share(0.10, w);
  t.hard = std::max(Share(0.5, w), t.summary);
  t.tail_keep = std::min(t.hard, kTailKeepMax);
  const int64_t cap = EffectiveHardCap(hard_cap);
  const int64_t message_budget = cap == 0 ? 0 : std::max<int64_t>(cap - kCapReserve, 1);
  t.gate = message_budget > 0 && message_budget < cap_gate ? message_budget : cap_gate;
  t.fold_min = std::max(t.summary / 8, kFoldMinFloor);
  if (message_budget > 0) {
    // Fold before the hard cap has to trim: a trimmed request loses its head
    // at a different turn on every step, and with it the whole prompt cache.
    // Half the budget for the tail and a quarter for its growth between folds
    // leave room for the head and the anchors.
    t.summary = std::min(t.summary, message_budget);
    t.tail_keep = std::min(t.tail_keep, std::max<int64_t>(message_budget / 2, 1));
    t.fold_min = std::min(t.fold_min, std::max<int64_t>(message_budget / 4, 1));
  }
  return t;
}

int64_t EstimateTextTokens(std::string_view text) {
  return static_cast<int64_t>(base::CountRunes(text) / 4);
}

int64_t EstimateMessagesTokens(std::vector<provider::Message>& messages, size_t from, size_t to) {
  to = std::min(to, messages.size());
  int64_t total = 0;
  for (size_t i = from; i < to; ++i) total += messages[i].EstimatedTokens();
  return total;
}

size_t FindTailStartIdxByTokens(std::vector<provider::Message>& messages, int64_t budget,
                                int min_turns) {
  if (messages.empty()) return 0;
  std::vector<size_t> users;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == "user") users.push_back(i);
  }
  if (users.empty()) return messages.size();
  size_t start = messages.size();
  size_t end = messages.size();
  int taken = 0;
  int64_t total = 0;
  for (size_t k = users.size(); k-- > 0;) {
    const int64_t turn = EstimateMessagesTokens(messages, users[k], end);
    if (taken >= min_turns && total + turn > budget) break;
    total += turn;
    ++taken;
    start = users[k];
    end = users[k];
  }
  return start;
}

}  // namespace quorel::agent
