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
#include "internal/tools/escaped_text.h"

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

// The note after text in which EscapeNonText showed bytes escaped.
inline constexpr std::string_view kEscapedNote =
    "[Bytes that are not UTF-8 text, and control characters but the tab, are shown as \\xNN.]";

// A line of a text file that holds binary data, for the notes below.
struct BinaryLine {
  int line = 0;      // 1-based
  int64_t at = -1;   // its offset in the file in bytes; below 0 when not known
  bool nul = false;  // it holds a NUL byte
  int resume = 0;    // the first line of text after it; 0 for none
  int lines = 0;     // the lines of the file, as far as read counts them
};

// The note after text that read stopped at `binary`, a line of the file
// `shown`: where the binary data is, and where the text goes on.
std::string BinaryTailNote(std::string_view shown, const BinaryLine& binary);

// The note after text that left out lines of binary data, `binary` the first.
std::string BinaryLinesNote(std::string_view shown, const BinaryLine& binary);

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
