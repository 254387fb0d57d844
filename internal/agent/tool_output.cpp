#include "internal/agent/tool_output.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/distill.h"
#include "internal/base/text.h"

namespace quorel::agent {
namespace {

constexpr int64_t kDefaultContextWindow = 1000000;

// A marker of PruneToolOutput in a text: its bytes and the count it states.
struct OmittedMarker {
  size_t begin = 0;
  size_t end = 0;
  size_t count = 0;
};

// The markers "\n[... N chars omitted ...]\n" of `text`, in order.
std::vector<OmittedMarker> FindOmittedMarkers(std::string_view text) {
  constexpr std::string_view kOpen = "\n[... ";
  constexpr std::string_view kClose = " chars omitted ...]\n";
  std::vector<OmittedMarker> out;
  for (size_t at = text.find(kOpen); at != std::string_view::npos; at = text.find(kOpen, at + 1)) {
    const size_t digits = at + kOpen.size();
    size_t count = 0;
    const auto [end, ec] = std::from_chars(text.data() + digits, text.data() + text.size(), count);
    const auto stop = static_cast<size_t>(end - text.data());
    if (ec != std::errc() || stop == digits || text.substr(stop, kClose.size()) != kClose) continue;
    out.push_back({at, stop + kClose.size(), count});
    at = stop;
  }
  return out;
}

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
  // The bytes from the first character left out to the first kept of the tail.
  size_t from = base::TruncateRunes(output, head).size();
  size_t to = output.size();
  for (size_t n = 0; n < tail && to > 0; ++n) {
    --to;
    while (to > 0 && (static_cast<unsigned char>(output[to]) & 0xC0) == 0x80) --to;
  }
  // A text cut before (a shaped result cut again when its turn is compacted)
  // holds a marker: one that the new cut touches goes with it whole, and its
  // count joins the new one, so the model reads what is really left out of
  // the original, not of the cut text.
  std::vector<OmittedMarker> markers = FindOmittedMarkers(output);
  for (bool grew = true; grew;) {
    grew = false;
    for (const OmittedMarker& m : markers) {
      if (m.begin < to && m.end > from && (m.begin < from || m.end > to)) {
        from = std::min(from, m.begin);
        to = std::max(to, m.end);
        grew = true;
      }
    }
  }
  const std::string_view cut = output.substr(from, to - from);
  size_t omitted = base::CountRunes(cut);
  for (const OmittedMarker& m : markers) {
    if (m.begin >= from && m.end <= to) {
      omitted = omitted - base::CountRunes(output.substr(m.begin, m.end - m.begin)) + m.count;
    }
  }
  return fmt::format("{}\n[... {} chars omitted ...]\n{}", output.substr(0, from), omitted,
                     output.substr(to));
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
