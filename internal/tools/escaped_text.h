#pragma once
// Text shown to the model and the user with the bytes that are not text
// escaped: what a file, a command or an outside server gives may hold
// terminal escapes, carriage returns that overwrite a line, or bytes that are
// no UTF-8 at all. Pure functions.

#include <optional>
#include <string>
#include <string_view>

namespace quorel::tools {

// Whether line feeds stay as they are (with a carriage return right before
// one), or are escaped like every other control character.
enum class LineFeeds { kEscape, kKeep };

// `text` with each byte that is not text shown as "\xNN" (lower-case hex):
// bytes that are not part of valid UTF-8, and the bytes of control
// characters (C0 but the tab, DEL, C1), line feeds and the carriage return
// of a CRLF aside with LineFeeds::kKeep. A backslash stays as it is, so the
// escaping never changes text that needed none. nullopt when every byte is
// text.
std::optional<std::string> EscapeNonText(std::string_view text,
                                         LineFeeds line_feeds = LineFeeds::kEscape);

// `text` as EscapeNonText(text, LineFeeds::kKeep) shows it: what every tool
// result becomes before anyone sees it.
std::string CleanToolText(std::string text);

}  // namespace quorel::tools
