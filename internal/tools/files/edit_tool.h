#pragma once
// The edit tool: search-and-replace hunks on one file, each matched exactly
// or, failing that, by a whitespace-tolerant line match that allows a few
// differing lines; applied in memory, checked, then written atomically.
// Thread-safe (writes of one file are serialised).

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/tools/files/line_diff.h"

namespace quorel::tools {

// edit {path, old?, new?, replacements?}.
base::Result<std::string> EditTool(const base::Context& ctx, std::string_view args);

// Whether two lines are equal once split at runs of Unicode white space and
// joined with single spaces (indentation and inner gaps do not matter).
bool SoftLineEqual(std::string_view a, std::string_view b);

// The line with its white-space runs collapsed to single spaces and trimmed:
// SoftLineEqual(a, b) is NormalizeSpaces(a) == NormalizeSpaces(b).
std::string NormalizeSpaces(std::string_view line);

struct FuzzyLocation {
  size_t start = 0;  // first matched line
  size_t end = 0;    // the line after the match
  bool found = false;
};

// The one place where `old_lines` matches `lines` with the first and the last
// line SoftLineEqual and at most `max_fuzz` lines (negative counts as 0) not
// SoftLineEqual. Not found when there is none; an error naming the count when
// several places match.
base::Result<FuzzyLocation> FuzzyFindLoc(const std::vector<std::string_view>& lines,
                                         const std::vector<std::string_view>& old_lines,
                                         int max_fuzz);

struct ReplacedSpan {
  std::string content;  // the whole new content
  size_t offset = 0;    // byte offset of the replaced span in the old content
  size_t length = 0;    // byte length of the replaced span
};

// Replaces the lines that FuzzyFindLoc finds for `old_text` (trailing line
// feeds removed; at most a fifth of its lines, at least one, may differ) by
// the lines of `new_text`. Errors: "empty old pattern", the several-places
// message, "pattern not found in file (exact или fuzzy) — проверь текст паттерна".
base::Result<ReplacedSpan> FuzzyReplaceSpan(std::string_view content, std::string_view old_text,
                                            std::string_view new_text);

// The diff of one replacement (the whole lines it touched).
struct HunkDiff {
  int index = 0;  // 1-based
  int total = 0;
  LineChange change;
};

// Diff of the replacement of before[pos, pos + old_len) giving `after`, where
// the new span is after[pos, pos + new_len). Views point into the two texts.
HunkDiff LocalHunkDiff(std::string_view before, size_t pos, size_t old_len, std::string_view after,
                       size_t new_len, int index, int total);

// "```diff\n", the blocks (a "@@ замена i/n @@" line before every block with
// lines but the first), at most kDiffMaxLines lines, "```\n".
std::string HunksDiffText(const std::vector<HunkDiff>& blocks);

struct EditProblem {
  std::string message;
  bool fatal = false;
};

// Checks the text about to be written against the file as read: emptied file,
// JSON validity (.json), Go syntax (.go), bracket balance (code files), no
// change at all.
std::vector<EditProblem> ValidateEditedContent(const base::Context& ctx, std::string_view path,
                                               std::string_view old_content,
                                               std::string_view new_content);

struct BlockBalanceResult {
  bool ok = true;
  std::string detail;  // why not, when !ok
};

// Whether (), [] and {} nest properly in `s` (strings and comments included).
BlockBalanceResult BlockBalance(std::string_view s);

}  // namespace quorel::tools
