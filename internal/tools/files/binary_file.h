#pragma once
// Files that are not text, for the read tool: telling them from text by their
// first bytes, and what read answers instead of their bytes: what the file is
// (libmagic's reading of it), and what reads it: the document reader for a
// DOCX, whose text read then shows; a command or the chat's attachments for
// the rest. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace quorel::tools {

// The bytes at the start of a file that tell text from the rest.
inline constexpr size_t kTextSniffBytes = 8192;
// The bytes at the start of a binary file its kind is told from.
inline constexpr size_t kKindSniffBytes = 1 << 20;
// The largest document whose text read takes out.
inline constexpr int64_t kMaxDocumentRead = int64_t{64} << 20;

// Whether a file starting with `head` reads as text: no NUL byte, no PDF or
// PostScript header, and at most one control character in sixteen bytes
// (tabs, line breaks, form feeds and terminal escapes aside). Text in any
// 8-bit encoding, or with a few stray bytes, is text.
bool LooksLikeText(std::string_view head);

// What read answers for a binary file: `note`, one paragraph for the model,
// and for a document the document reader reads, its `text`.
struct BinaryRead {
  std::string note;
  std::optional<std::string> text;
};

// `fd` is the file (read with pread, its offset unchanged), `shown` its path
// as the answer names it, `size` its size in bytes. Errors are those of
// reading the file.
base::Result<BinaryRead> ReadBinaryFile(int fd, std::string_view shown, int64_t size);

}  // namespace quorel::tools
