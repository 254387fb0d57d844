#pragma once
// Titles made from free text: session names, suggested titles and file names.

#include <cstddef>
#include <string>
#include <string_view>

namespace quorel::textutil {

// `name` cleaned for use as a title or file name: characters unsafe in file
// names (\ / : * ? " < > | NUL) and white space become single spaces, other
// control characters are dropped, trailing full stops go, and at most
// `max_len` code points are kept; trimmed.
std::string SanitizeTitle(std::string_view name, size_t max_len);

// `name` without a trailing file extension, for naming an export after its
// source ("отчёт.txt" -> "отчёт"): the extension is a final "." and one to
// five ASCII letters or digits, at least one a letter, after a non-empty
// stem. Anything else ("v1.2", "Итоги 2.0", ".bashrc") is returned whole.
std::string_view WithoutFileExtension(std::string_view name);

}  // namespace quorel::textutil
