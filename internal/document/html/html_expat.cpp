/*
 * Drives expat over a text in slices and turns a stopped read into an error.
 */
#include "internal/document/html/html_expat.h"

namespace quorel::document {

// The loop body runs once even for empty text, so a last call can still end the document. The
// slice must be above 0 and fit an int.
bool FeedExpat(XML_Parser parser, std::string_view text, bool last, size_t slice) {
  do {
    const std::string_view part = text.substr(0, slice);
    text.remove_prefix(part.size());
    const bool final = last && text.empty();
    if (XML_Parse(parser, part.data(), static_cast<int>(part.size()), final) != XML_STATUS_OK) {
      return false;
    }
  } while (!text.empty());
  return true;
}

base::Error HtmlReadError(XML_Parser parser, const std::string& refused) {
  // The refusal goes first because expat itself would only report an aborted parse.
  if (!refused.empty()) return base::MakeError(base::kInvalidArgument, "html: {}", refused);
  return base::MakeError(base::kInvalidArgument, "html: {} at line {} column {}",
                         XML_ErrorString(XML_GetErrorCode(parser)),
                         XML_GetCurrentLineNumber(parser), XML_GetCurrentColumnNumber(parser));
}

}  // namespace quorel::document
