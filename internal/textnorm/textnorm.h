#pragma once
// Text normalisation for comparing free text: search cache keys and duplicate
// titles. Pure functions, thread-safe.

#include <string>
#include <string_view>
#include <vector>

namespace quorel::textnorm {

// Removes ANSI escape sequences (ESC "[" digits/";" letter), replaces every
// HTML tag ("<" up to the next ">", across lines) by one space, collapses runs
// of white space (tab, line feed, form feed, carriage return, space) into one
// space, trims, and lower-cases (Unicode).
std::string Clean(std::string_view text);

// Clean(text) split at white space; no empty words.
std::vector<std::string> Words(std::string_view text);

// `text` lower-cased character by character (Unicode simple case mapping);
// bytes that are not valid UTF-8 become U+FFFD.
std::string Lower(std::string_view text);

}  // namespace quorel::textnorm
