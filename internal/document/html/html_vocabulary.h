#pragma once
// The vocabulary of the editor's HTML: its void elements, its table of named
// character references, and the decoding of every character reference the
// HTML standard knows (for text taken out of HTML that XML cannot read).
// The tables are built once, on first use, and only read afterwards.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorel::document {

// One of the 14 HTML void elements ("br", "img", "hr", ...), by lower-case name.
bool IsVoidTagName(std::string_view name);

// The editor dialect's named references: the 96 Latin-1 names (nbsp to yuml)
// and 47 typographic and symbol names (ndash, hellip, euro, ...), each to its
// code point; case-sensitive. Not the five XML ones, nor any other name.
const std::unordered_map<std::string_view, char32_t>& NamedEntityRunes();

// `s` with every character reference decoded the way a browser decodes text:
// all named references of the HTML standard (the legacy ones also without
// ";"), decimal and hex numeric references (0x80-0x9F as Windows-1252,
// invalid values as U+FFFD). What is not a reference stays as it is.
std::string UnescapeHtml(std::string_view s);

}  // namespace quorel::document
