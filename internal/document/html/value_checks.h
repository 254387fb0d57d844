#pragma once
// The checks every colour and font name passes before it enters a document
// or the editor's HTML: what comes out can be written into a style attribute
// or a DOCX property as it stands. Pure, thread-safe.

#include <string>
#include <string_view>

namespace quorel::document {

// Six hexadecimal digits (case kept) from "#abcdef", "abcdef" or the short
// form "abc" (each digit doubled); the empty string for anything else
// ("auto", colour names, four or eight digits, empty).
std::string SafeColorHex(std::string_view v);

// The trimmed name when every character is a Unicode letter or digit, a
// blank, "-", "." or "_"; else the empty string (so quoted names, lists of
// families and anything that could end a CSS declaration are refused).
std::string SafeFontFamily(std::string_view v);

// Whether a link target may reach the editor, a preview or a document as a
// link: it begins (after trimming, scheme without regard to case) with
// "http:", "https:", "mailto:" or "tel:", or it is an anchor beginning with
// "#". Anything else ("javascript:", "data:", relative paths) is shown as
// plain text by the callers.
bool SafeLinkHref(std::string_view href);

}  // namespace quorel::document
