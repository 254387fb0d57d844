#pragma once
// What the model and the user get of a tool call's output: the denial text
// of a refused path, the head-and-tail cut of long texts, and the shaping of
// a successful output under the tool-result budget (cut, distilled, and the
// whole output spilled to a file the model can read). Pure functions apart
// from the spill callback; thread-safe.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "internal/provider/message.h"

namespace quorel::agent {

// Largest output passed through unshaped, in bytes.
inline constexpr size_t kMaxUnshapedOutput = 16000;
// Smallest shaping limit in tokens.
inline constexpr int64_t kMinShapeTokens = 500;

// The text the model gets for a refused path ("read: denied — ...").
std::string DenialMessage(const provider::ToolDenied& denied);

// `output` unchanged when `max_chars` is 0 or it has at most `max_chars`
// bytes; otherwise its first 3/5 and last 2/5 of `max_chars` characters
// around "\n[... N chars omitted ...]\n".
std::string PruneToolOutput(std::string_view output, size_t max_chars);

// The token budget of tool results in the history: the fold budget when it is
// above 0, else a tenth of the context window (1,000,000 when not above 0).
int64_t ToolOutputBudget(int64_t fold_budget, int64_t context_window);

// Writes the whole output somewhere the model can read it and returns that
// workspace-relative path, or "" when it could not.
using SpillFunc = std::function<std::string(std::string_view output)>;

// The model's text of a successful output: unchanged when it has at most
// 16,000 bytes and its estimate (bytes / 4) fits the budget left after
// `history_tokens`; otherwise cut and distilled to that budget (at least 500
// tokens, at most 16,000 characters) and, when that changed it, followed by
// "\n[full output: <path> — use read to view it]" once `spill` has saved it.
std::string ShapeToolOutput(std::string_view output, int64_t budget_tokens, int64_t history_tokens,
                            const SpillFunc& spill);

}  // namespace quorel::agent
