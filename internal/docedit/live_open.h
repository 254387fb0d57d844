#pragma once
// Opening a .docx for live editing, up to the HTML: the package loaded byte
// for byte, refusals checked, the model read, the source index built and
// proved to agree with the model, and the live editor HTML rendered. Pure;
// thread-safe.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace quorel::docedit {

struct LiveDocument {
  std::string main_part;              // the main document part's name
  std::string html;                   // the live editor HTML
  int64_t blocks = 0;                 // addressable blocks
  int64_t raw_count = 0;              // raw and image placeholders in the HTML
  std::vector<std::string> warnings;  // e.g. a signed document
};

// Errors carry a DocxStatus: 400 with the DOCX refusal in the user's words
// (document::DocxRefusal) for an empty or unreadable file, "docx main part
// not found", "docx source index: …", "docx model/index
// mismatch: …"; 409 with the refusal text for an encrypted or macro-enabled
// document.
base::Result<LiveDocument> PrepareLiveEdit(std::string_view data);

}  // namespace quorel::docedit
