#pragma once
// The line-ending style of a text file, kept across edits: a file where more
// line ends are CRLF than bare LF is written back with CRLF. Pure functions.

#include <string>
#include <string_view>

namespace quorel::tools {

struct LineEndings {
  size_t crlf = 0;        // carriage-return-line-feed pairs
  size_t line_feeds = 0;  // all line feeds, those of the pairs included

  // Whether bare line feeds are fewer than the pairs.
  bool PreferCrlf() const { return line_feeds - crlf < crlf; }
};

LineEndings CountLineEndings(std::string_view text);
// Every "\r\n" replaced by "\n".
std::string ToLineFeeds(std::string_view text);
// Every "\n" replaced by "\r\n".
std::string ToCrlf(std::string_view text);

}  // namespace quorel::tools
