#pragma once
// What every reader of the editor's HTML does with expat around its own
// callbacks: owns the parser, feeds the text in slices (expat takes an int
// length) and words the error of a read that stopped.

#include <expat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "internal/base/error.h"

namespace quorel::document {

struct ExpatFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ExpatParser = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ExpatFree>;

// Feeds `text` to `parser` at most `slice` bytes at a time; `last` ends the
// document with the text's last byte. False once expat stops with an error
// (or a handler stopped it).
bool FeedExpat(XML_Parser parser, std::string_view text, bool last, size_t slice);

// The error of a read of editor HTML that stopped: the reader's own refusal
// when it gave one, else expat's error and where it stood.
base::Error HtmlReadError(XML_Parser parser, const std::string& refused);

}  // namespace quorel::document
