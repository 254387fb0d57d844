#pragma once
// Distillation of long tool outputs before the model reads them: runs of
// identical lines collapse to one line with a count, long runs of search hits
// in one file to their first two hits with a count; lines that look like
// errors or warnings always pass untouched. Pure text work; thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace quorel::agent {

// `text` distilled, or `text` unchanged when that would not help: fewer than
// 30 lines, fewer than 10 lines collapsed, a result not shorter than the
// input, or (when `limit` > 0) a result longer than `limit` bytes. A text
// already marked as reduced is returned as it is.
std::string DistillToolOutput(std::string_view text, int64_t limit);

// Whether the text (after leading blank lines) begins with a reduction
// marker: "[tool distilled:", "[tool output folded:" or "[tool output omitted:".
bool AlreadyDistilled(std::string_view text);

// The file path of a search hit line ("path:line:..."), when it looks like one.
std::optional<std::string> DistillSearchResultPath(std::string_view line);

// Whether a text looks like a file path: it has a separator, or it has no
// blank and ends in an extension of 1 to 7 characters after some name.
bool DistillLooksLikeFilePath(std::string_view text);

}  // namespace quorel::agent
