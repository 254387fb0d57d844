#pragma once
// The request body of the DeepSeek client: the Anthropic wire form with the
// reasoning of earlier assistant turns sent back, a default temperature and
// the thinking switch. Pure functions.

#include <cstdint>
#include <string>

#include "internal/provider/chat_request.h"

namespace quorel::provider {

// The temperature sent when a request gives none.
inline constexpr double kDeepSeekDefaultTemperature = 0.3;

enum class ThinkingMode : int64_t {
  kAuto = 0,    // no thinking key: the service decides
  kOff = 1,     // {"type":"disabled"}
  kBudget = 2,  // {"type":"enabled","budget_tokens":N}
};

// The request body: the Anthropic form with reasoning sent back, a default
// temperature and the thinking switch of `mode`.
std::string BuildDeepSeekBody(ChatRequest request, ThinkingMode mode, int64_t budget);

}  // namespace quorel::provider
