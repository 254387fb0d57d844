#include "internal/agent/tool_output.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/agent/distill.h"
#include "internal/base/text.h"

namespace quorel::agent {
namespace {

constexpr int64_t kDefaultContextWindow = 1000000;

}  // namespace

std::string DenialMessage(const provider::ToolDenied& denied) {
  const std::string tool = denied.tool.empty() ? "tool" : denied.tool;
  if (denied.reason == "no_workspace") {
    return tool + ": denied — workspace is not configured (file access disabled)";
  }
  if (denied.reason == "outside_workspace") {
    if (denied.path.empty()) return tool + ": denied — path is outside the workspace";
    return tool + ": denied — path is outside the workspace: " + denied.path;
  }
  if (denied.detail.empty()) return tool + ": denied";
  return tool + ": denied — " + denied.detail;
}

std::string PruneToolOutput(std::string_view output, size_t max_chars) {
  if (max_chars == 0 || output.size() <= max_chars) return std::string(output);
  const size_t head = 3 * max_chars / 5;
  const size_t tail = 2 * max_chars / 5;
  const size_t count = base::CountRunes(output);
  if (count <= head + tail) return std::string(output);
  std::string first = base::TruncateRunes(output, head);
  // The last `tail` characters: walk back over continuation bytes.
  size_t pos = output.size();
  for (size_t n = 0; n < tail && pos > 0; ++n) {
    --pos;
    while (pos > 0 && (static_cast<unsigned char>(output[pos]) & 0xC0) == 0x80) --pos;
  }
  return fmt::format("{}\n[... {} chars omitted ...]\n{}", first, count - head - tail,
                     output.substr(pos));
}

int64_t ToolOutputBudget(int64_t fold_budget, int64_t context_window) {
  if (fold_budget > 0) return fold_budget;
  const int64_t window = context_window > 0 ? context_window : kDefaultContextWindow;
  return window / 10;
}

std::string ShapeToolOutput(std::string_view output, int64_t budget_tokens, int64_t history_tokens,
                            const SpillFunc& spill) {
  const int64_t remaining = std::max<int64_t>(0, budget_tokens - history_tokens);
  const auto estimate = static_cast<int64_t>(output.size() / 4);
  if (output.size() <= kMaxUnshapedOutput && estimate <= remaining) return std::string(output);
  const int64_t limit =
      std::min<int64_t>(std::max(remaining, kMinShapeTokens) * 4, kMaxUnshapedOutput);
  const std::string pruned = PruneToolOutput(output, static_cast<size_t>(limit));
  std::string distilled = DistillToolOutput(pruned, limit);
  if (!output.empty() && (pruned != output || distilled != pruned) && spill) {
    if (std::string path = spill(output); !path.empty()) {
      return distilled + "\n[full output: " + path + " — use read to view it]";
    }
  }
  return distilled;
}

}  // namespace quorel::agent
