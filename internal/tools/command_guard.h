#pragma once
// The command safety guard: a fixed table of shell command patterns that are
// refused in every work mode (fork bombs, deleting the root or home folder,
// formatting disks, piping downloads into a shell, ...). Pure functions over
// tables compiled once; safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace quorel::tools {

struct DangerMatch {
  std::string_view name{};         // "rm -rf root"
  std::string_view description{};  // what the command would do, for the model
};

// The command text of a shell tool's arguments: the "command" value when it is
// not blank, else the "script" value when it is not blank, else the whole
// argument text (also when the arguments cannot be read). Untrimmed.
std::string ExtractCommand(std::string_view args);

// The command without its quoted spans and comments, read as the shell reads
// them: '...' holds no escapes (a backslash in it is an ordinary byte);
// "...", `...` and $'...' end at their first quote that no backslash escapes;
// outside them a backslash keeps the next byte from opening a span (both stay
// in the text); "#" at the start of a word begins a comment that runs to the
// end of its line. Quotes and $ of a span go with it; an unclosed span runs to
// the end.
std::string StripQuoted(std::string_view command);

// The first pattern of the table that the command matches: tested on the
// command without its quoted spans; when nothing matches there and the command
// runs a nested shell or eval, tested again on the whole command.
std::optional<DangerMatch> MatchDanger(std::string_view command);

// The command's first line, trimmed, cut to 120 bytes with "…" after a cut.
std::string CommandPreview(std::string_view command);

}  // namespace quorel::tools
