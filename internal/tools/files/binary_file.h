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

// A file whose head is text is checked line by line as it is read: bytes that
// are not text never reach the model as they are.

// Whether a line holds binary data rather than text: a NUL byte, or control
// bytes (counted as LooksLikeText counts them) in more than one byte in
// sixteen, a line shorter than 32 bytes counting as 32 (so a stray control
// character, an end-of-file mark, stays text).
bool IsBinaryLine(std::string_view line);

// `line` with each byte that is not text shown as "\xNN" (lower-case hex):
// bytes that are not part of valid UTF-8, and the bytes of control characters
// (C0 but the tab, DEL, C1). nullopt when every byte is text.
std::optional<std::string> EscapeNonText(std::string_view line);

// The note after text in which EscapeNonText showed bytes escaped.
inline constexpr std::string_view kEscapedNote =
    "[Bytes that are not UTF-8 text, and control characters but the tab, are shown as \\xNN.]";

// The note after text that read stopped at line `line` (1-based) of the file
// `shown` because binary data starts there: `at` is the line's offset in the
// file in bytes (below 0 when not known), `nul` whether the line holds a NUL
// byte.
std::string BinaryTailNote(std::string_view shown, int line, int64_t at, bool nul);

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
