/*
 * Counts the line ends of a text and converts them between CRLF and LF, leaving lone carriage
 * returns alone.
 */
#include "internal/tools/files/line_endings.h"

namespace quorel::tools {

LineEndings CountLineEndings(std::string_view text) {
  LineEndings endings;
  for (size_t i = text.find('\n'); i != std::string_view::npos; i = text.find('\n', i + 1)) {
    ++endings.line_feeds;
    if (i > 0 && text[i - 1] == '\r') ++endings.crlf;
  }
  return endings;
}

std::string ToLineFeeds(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t i = text.find("\r\n"); i != std::string_view::npos; i = text.find("\r\n", start)) {
    out.append(text.substr(start, i - start));
    out += '\n';
    // The search resumes after the pair, so "\r\r\n" becomes "\r\n" and is not reduced again.
    start = i + 2;
  }
  out.append(text.substr(start));
  return out;
}

// Expects bare line feeds: an existing "\r\n" would come out as "\r\r\n".
std::string ToCrlf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

}  // namespace quorel::tools
