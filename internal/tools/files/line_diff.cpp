/*
 * Finds the changed middle of two texts and renders it as a bounded diff block. The texts are
 * split into views, equal lines are stripped from both ends, and what is left is written with the
 * removed lines first. No line is copied until it is appended to the output, so both texts must
 * outlive a LineChange.
 */
#include "internal/tools/files/line_diff.h"

#include <algorithm>

#include <fmt/format.h>

namespace quorel::tools {

// The stretch after the last feed is an element too, so "a\n" gives "a" and "". There start equals
// text.size(), where substr still returns an empty view.
std::vector<std::string_view> SplitAll(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  if (text.empty()) return {};
  return SplitAll(text);
}

LineChange MinimalLineDiff(const std::vector<std::string_view>& old_lines,
                           const std::vector<std::string_view>& new_lines) {
  size_t prefix = 0;
  const size_t common = std::min(old_lines.size(), new_lines.size());
  while (prefix < common && old_lines[prefix] == new_lines[prefix]) ++prefix;
  size_t suffix = 0;
  // The bound common - prefix keeps a line from being matched twice: for "a", "a" against "a" the
  // prefix takes 1, nothing is left for the suffix, and one "a" is removed.
  while (suffix < common - prefix &&
         old_lines[old_lines.size() - 1 - suffix] == new_lines[new_lines.size() - 1 - suffix]) {
    ++suffix;
  }
  LineChange change;
  change.removed.assign(old_lines.begin() + static_cast<std::ptrdiff_t>(prefix),
                        old_lines.end() - static_cast<std::ptrdiff_t>(suffix));
  change.added.assign(new_lines.begin() + static_cast<std::ptrdiff_t>(prefix),
                      new_lines.end() - static_cast<std::ptrdiff_t>(suffix));
  return change;
}

LineChange MinimalLineDiff(std::string_view old_text, std::string_view new_text) {
  return MinimalLineDiff(SplitLines(old_text), SplitLines(new_text));
}

DiffBlockStats AppendDiffBlock(std::string& out, const LineChange& change, int budget) {
  // A negative budget would become a huge size_t in the casts below and lift the limit.
  if (budget < 0) budget = 0;
  const size_t removed = change.removed.size();
  const size_t added = change.added.size();
  size_t show_removed = removed;
  size_t show_added = added;
  bool truncated = false;
  if (removed + added > static_cast<size_t>(budget)) {
    show_removed = std::min(static_cast<size_t>(budget / 2), removed);
    // Removed lines that need less than half leave the rest to the added ones: 1 removed and 500
    // added with budget 300 show 1 and 299.
    show_added = std::min(static_cast<size_t>(budget) - show_removed, added);
    truncated = true;
  }
  for (size_t i = 0; i < show_removed; ++i) out.append("- ").append(change.removed[i]) += '\n';
  for (size_t i = 0; i < show_added; ++i) out.append("+ ").append(change.added[i]) += '\n';
  return {static_cast<int>(show_removed + show_added), truncated};
}

std::string DiffTruncatedLine(long long hidden) {
  return fmt::format("… diff обрезан, ещё {} строк изменений …\n", hidden);
}

std::string DiffText(std::string_view old_text, std::string_view new_text) {
  LineChange change = MinimalLineDiff(old_text, new_text);
  std::string out = "```diff\n";
  DiffBlockStats stats = AppendDiffBlock(out, change, kDiffMaxLines);
  if (stats.truncated) {
    out += DiffTruncatedLine(static_cast<long long>(change.removed.size() + change.added.size()) -
                             stats.written);
  }
  out += "```\n";
  return out;
}

}  // namespace quorel::tools
