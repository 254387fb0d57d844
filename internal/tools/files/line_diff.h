#pragma once
// The compact line diff that the writing tools return to the model: the
// changed middle of two texts as "- " and "+ " lines, bounded in length.
// Pure functions.

#include <string>
#include <string_view>
#include <vector>

namespace quorel::tools {

// Change lines a diff shows at most.
inline constexpr int kDiffMaxLines = 300;

// A text split at line feeds, each line without its feed; a text ending with
// a line feed has an empty last element, an empty text one empty element.
std::vector<std::string_view> SplitAll(std::string_view text);

// The lines of a text: empty for an empty text; otherwise every trailing line
// feed is removed and the rest is split at line feeds (carriage returns stay).
std::vector<std::string_view> SplitLines(std::string_view text);

struct LineChange {
  std::vector<std::string_view> removed;
  std::vector<std::string_view> added;
};

// The middle of the lines of `old_text` and `new_text` that remains once the
// longest common prefix and then the longest common suffix (not reaching into
// the prefix) of equal lines are skipped. The views point into the texts.
LineChange MinimalLineDiff(std::string_view old_text, std::string_view new_text);
// The same on lines already split.
LineChange MinimalLineDiff(const std::vector<std::string_view>& old_lines,
                           const std::vector<std::string_view>& new_lines);

struct DiffBlockStats {
  int written = 0;
  bool truncated = false;
};

// Appends "- " removed lines and then "+ " added lines, each with a line feed,
// to `out`, at most `budget` of them (a negative budget counts as 0). When
// they do not all fit, the first min(budget / 2, removed) removed lines and
// then as many added lines as the rest of the budget allows are written.
DiffBlockStats AppendDiffBlock(std::string& out, const LineChange& change, int budget);

// The diff of two texts: "```diff\n", the change lines (at most kDiffMaxLines,
// then a line counting those left out), "```\n".
std::string DiffText(std::string_view old_text, std::string_view new_text);

// The line "… diff обрезан, ещё N строк изменений …" with its line feed.
std::string DiffTruncatedLine(long long hidden);

}  // namespace quorel::tools
