#pragma once
// Russian typesetting conventions for chat text about to be exported:
// no-break spaces after short words and inside "т. д.", spaced hyphens as em
// dashes bound to the word before, straight double quotes as «„“», and tidy
// spacing around punctuation. Code spans, code blocks, URLs and paths are left
// as they are; line structure (blank lines, indented bullets) is kept. Never
// fails, never removes a letter or digit. Thread-safe.

#include <string>
#include <string_view>

namespace quorel::document::typograph {

std::string Text(std::string_view s);

// Straight double quotes as «…» with „…“ nested inside; used by Text.
std::string SmartQuotes(std::string_view s);

}  // namespace quorel::document::typograph
