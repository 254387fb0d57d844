#pragma once
// The apply_diff tool: the hunks of a unified diff applied to one file, each
// placed by its context and removed lines within three lines of its stated
// start (white space at line ends ignored), bottom-up, all or nothing.
// Thread-safe (writes of one file are serialised).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

namespace quorel::tools {

// apply_diff {path, diff}.
base::Result<std::string> ApplyDiffTool(const base::Context& ctx, std::string_view args);

struct DiffHunk {
  long long old_start = 1;         // first number of the header, 1-based
  std::vector<std::string> lines;  // each still starting with ' ', '+' or '-'
};

// The hunks of a unified diff in their order; counts, file headers, empty and
// "\" lines are ignored. Never fails.
std::vector<DiffHunk> ParseUnifiedDiff(std::string_view diff);

// `content` with the hunk applied. Errors: the not-matched message naming the
// hunk's first old line, or the insert-out-of-range message.
base::Result<std::string> ApplyHunk(std::string_view content, const DiffHunk& hunk);

// Equal, or equal once white space at both ends is removed.
bool LineMatches(std::string_view actual, std::string_view expected);

// The decimal value of `text`, or `fallback` when it is empty or not a number.
long long AtoiOr(std::string_view text, long long fallback);

}  // namespace quorel::tools
