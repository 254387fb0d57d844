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

// Nothing in the page may declare or expand entities: a document type or an
// entity declaration stops the read with the reader's refusal. `Reader` is
// the parser's user data and has Refuse(std::string).
template <typename Reader>
void RefuseDeclarations(XML_Parser parser) {
  XML_SetStartDoctypeDeclHandler(
      parser, +[](void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
        static_cast<Reader*>(data)->Refuse("a document type declaration is not allowed");
      });
  XML_SetEntityDeclHandler(
      parser, +[](void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                  const XML_Char*, const XML_Char*, const XML_Char*) {
        static_cast<Reader*>(data)->Refuse("an entity declaration is not allowed");
      });
}

// The error of a read of editor HTML that stopped: the reader's own refusal
// when it gave one, else expat's error and where it stood.
base::Error HtmlReadError(XML_Parser parser, const std::string& refused);

}  // namespace quorel::document
