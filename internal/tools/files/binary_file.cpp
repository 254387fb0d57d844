/*
 * Tells text from binary data and writes the notes that stand in for bytes read will not show.
 * LooksLikeText and IsBinaryLine share one count of control bytes, for a file's head and for a
 * single line. ReadBinaryFile has libmagic identify the first bytes, then tries in turn a DOCX,
 * text in another encoding, and the table of kinds, where an image must also decode. Most of the
 * outcomes are a note rather than an error; errors come from reading the file. The libmagic handle
 * is kept per thread, and the tables are constant.
 */
#include "internal/tools/files/binary_file.h"

#include <magic.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "internal/base/error.h"
#include "internal/base/text.h"
#include "internal/document/docx/read/docx_doc.h"
#include "internal/document/model/plain_text.h"
#include "internal/imgdecode/decode.h"
#include "internal/imgdecode/data_url.h"
#include "internal/imgdecode/format.h"
#include "internal/tools/files/file_tools.h"

namespace quorel::tools {
namespace {

// Not in the table below: ReadBinaryFile handles this type before it looks a kind up.
constexpr std::string_view kDocxType =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// What a kind of file is and what reads it. "{path}" in `how` stands for the
// file's path, quoted for the shell.
struct Kind {
  // A view of one of the static arrays below, which ReadBinaryFile also uses to recognise the
  // image entry.
  std::span<const std::string_view> types;  // MIME types; one ending in "/" is a prefix
  std::string_view what;
  std::string_view how;
};

constexpr std::string_view kOfficeText[] = {"application/msword",
                                            "application/vnd.oasis.opendocument.text"};
constexpr std::string_view kSheets[] = {
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "application/vnd.ms-excel",
    "application/vnd.oasis.opendocument.spreadsheet"};
constexpr std::string_view kSlides[] = {
    "application/vnd.openxmlformats-officedocument.presentationml.presentation",
    "application/vnd.ms-powerpoint", "application/vnd.oasis.opendocument.presentation"};
constexpr std::string_view kPdf[] = {"application/pdf", "application/postscript"};
// ReadBinaryFile finds the image entry by this array's address, so no other entry of kKinds may
// use it.
constexpr std::string_view kImages[] = {"image/"};
constexpr std::string_view kZip[] = {"application/zip", "application/java-archive"};
// Single compressed files and multi-file archives share an entry, so its hint names commands for
// both.
constexpr std::string_view kArchives[] = {"application/x-tar",      "application/gzip",
                                          "application/x-gzip",     "application/x-bzip2",
                                          "application/x-xz",       "application/zstd",
                                          "application/x-lzma",     "application/x-lzip",
                                          "application/x-compress", "application/x-7z-compressed",
                                          "application/x-rar",      "application/vnd.rar",
                                          "application/zlib"};
constexpr std::string_view kPrograms[] = {"application/x-executable",
                                          "application/x-pie-executable",
                                          "application/x-sharedlib",
                                          "application/x-object",
                                          "application/x-coredump",
                                          "application/x-mach-binary",
                                          "application/vnd.microsoft.portable-executable",
                                          "application/x-dosexec",
                                          "application/wasm",
                                          "application/x-java-applet"};
constexpr std::string_view kDatabases[] = {"application/vnd.sqlite3", "application/x-sqlite3"};
constexpr std::string_view kMedia[] = {"audio/", "video/"};
constexpr std::string_view kFonts[] = {"font/", "application/vnd.ms-fontobject"};

// KindOf takes the first entry that matches. The hints hold "{path}" in braces, so they must go
// through ReplaceAll and never serve as a format string themselves.
const Kind kKinds[] = {
    {kOfficeText, "a word-processor document (DOC or ODT)",
     "The document reader takes DOCX: `libreoffice --headless --convert-to docx {path}` through "
     "bash (where LibreOffice is installed) makes one that read shows as text."},
    {kSheets, "a spreadsheet",
     "`libreoffice --headless --convert-to csv {path}` through bash (where LibreOffice is "
     "installed) writes its first sheet as text."},
    {kSlides, "a presentation",
     "`libreoffice --headless --convert-to pdf {path}` and then `pdftotext` through bash (where "
     "LibreOffice and poppler-utils are installed) give its text."},
    {kPdf, "a PDF document",
     "Its text: `pdftotext -layout {path} -` through bash (where poppler-utils is installed), or "
     "the program's PDF reader when the user attaches the file to a chat message."},
    {kImages, "an image",
     "The model sees a picture the user attaches to a chat message (or the text recognised in "
     "it); read shows none."},
    {kZip, "a ZIP archive",
     "`unzip -l {path}` lists it and `unzip -p {path} NAME` shows one member, through bash."},
    {kArchives, "a compressed file or archive",
     "`tar -tvf {path}` lists an archive, `zcat`, `bzcat`, `xzcat` or `zstdcat` show a "
     "compressed text, through bash."},
    {kPrograms, "a compiled program or library",
     "`file {path}`, `readelf -h {path}` or `strings {path} | head` through bash tell what it "
     "is."},
    {kDatabases, "an SQLite database",
     "`sqlite3 -readonly {path} .tables` and SQL queries through bash read it."},
    {kMedia, "an audio or video file",
     "`ffprobe {path}` through bash (where FFmpeg is installed) tells what it holds."},
    {kFonts, "a font", "`fc-scan {path}` through bash tells which font it is."},
};

// The fallback for types that no entry matches. It is also used for a supposed image that does not
// decode.
constexpr Kind kData = {
    {},
    "binary data",
    "`file {path}` tells what it is and `xxd {path} | head` shows its first bytes, through bash."};

bool TypeMatches(std::string_view type, std::string_view pattern) {
  // "image/" matches "image/png", while "application/zip" matches only itself. An empty type
  // matches no pattern and so ends up as kData.
  return pattern.ends_with('/') ? type.starts_with(pattern) : type == pattern;
}

// The result refers to a constant with static lifetime, so callers may keep its address.
const Kind& KindOf(std::string_view type) {
  for (const Kind& k : kKinds) {
    for (std::string_view t : k.types) {
      if (TypeMatches(type, t)) return k;
    }
  }
  return kData;
}

// A path for bash: in single quotes, each quote of its own closed, escaped and reopened.
std::string ShellQuoted(std::string_view path) {
  std::string out = "'";
  for (char c : path) {
    if (c == '\'') {
      // The name it's comes out as 'it'\''s', which the shell joins back into one word.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Searches the original text only, so a path that itself contains "{path}" is not expanded again.
// `what` must not be empty, or the search would never move on.
std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
  std::string out;
  size_t from = 0;
  for (size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, from)) {
    out.append(text.substr(from, at - from)).append(with);
    // For "file {path}" the match is at 5, so the next search starts at 11, just past the
    // placeholder.
    from = at + what.size();
  }
  return out.append(text.substr(from));
}

// libmagic's words for the file, as plain printable text of a reasonable length:
// they may quote the file itself (a picture's comment).
std::string CleanDescription(std::string_view description) {
  std::string out;
  // The bytes are read as unsigned: as signed chars, those from 0x80 up would compare below 0x20
  // and non-ASCII letters would become spaces.
  for (unsigned char c : base::ToValidUtf8(description)) {
    out += c < 0x20 || c == 0x7f ? ' ' : static_cast<char>(c);
  }
  return std::string(base::CutUtf8(base::TrimSpace(out), 160));
}

struct MagicCloser {
  // Runs when the thread that owns the handle ends, or at once when the database does not load.
  void operator()(magic_set* m) const { magic_close(m); }
};
using MagicHandle = std::unique_ptr<magic_set, MagicCloser>;

// libmagic's handles are not thread-safe: one per thread that reads, loaded
// with the system's compiled database on first use.
magic_set* Magic() {
  thread_local MagicHandle handle = [] {
    MagicHandle m(magic_open(MAGIC_NONE));
    // A failed load leaves a null handle for the rest of the thread's life, since the initialiser
    // runs once. Identify then returns empty fields and the file is described as binary data.
    if (m && magic_load(m.get(), nullptr) != 0) m.reset();
    return m;
  }();
  return handle.get();
}

struct Identity {
  std::string type;         // MIME type; empty when libmagic cannot tell
  std::string encoding;     // of text: "utf-16le", "binary", …
  std::string description;  // "PNG image data, 1 x 1, …"
};

Identity Identify(std::string_view head) {
  Identity out;
  magic_set* m = Magic();
  if (m == nullptr) return out;
  // Each question sets the flags anew on the shared handle. The answer is copied because libmagic
  // owns the returned string and reuses it on the next call.
  auto ask = [&](int flags) -> std::string {
    if (magic_setflags(m, flags) != 0) return "";
    const char* r = magic_buffer(m, head.data(), head.size());
    return r != nullptr ? std::string(r) : std::string();
  };
  out.type = ask(MAGIC_MIME_TYPE);
  out.encoding = ask(MAGIC_MIME_ENCODING);
  out.description = CleanDescription(ask(MAGIC_NONE));
  return out;
}

// Reads from the start of the file up to `limit` bytes, whatever the descriptor's offset, so it
// can be called again on the same `fd`. The whole limit is allocated up front, so callers bound it
// first.
base::Result<std::string> ReadAt(int fd, size_t limit) {
  std::string out(limit, '\0');
  size_t used = 0;
  while (used < limit) {
    ssize_t n = ::pread(fd, out.data() + used, limit - used, static_cast<off_t>(used));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail("{}", std::strerror(errno));
    }
    // End of file: with a limit of 1 MiB and a file of 300 bytes, the first pread gives 300, the
    // second 0, and the result is cut to 300.
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  out.resize(used);
  return out;
}

// Control bytes in `bytes` that text does not hold (tabs, line breaks, form
// feeds, backspaces and terminal escapes aside); nullopt for a NUL byte.
std::optional<size_t> CountControls(std::string_view bytes) {
  size_t controls = 0;
  for (unsigned char c : bytes) {
    if (c == 0) return std::nullopt;
    const bool allowed =
        c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == '\b' || c == 0x1b;
    // Bytes from 0x80 up are not counted, which lets text in 8-bit encodings pass.
    if ((c < 0x20 && !allowed) || c == 0x7f) ++controls;
  }
  return controls;
}

// Whether the file is a picture the user could attach: a format the program
// decodes, whose picture decodes whole (reduced to a thumbnail as its rows
// come, so a file of a few bytes that covers a huge canvas costs little
// memory; a damaged or cut one is not an image). libmagic names an image
// from a few bytes (any 18 bytes may read as a Targa header); the note names
// one only for a file that is one.
base::Result<bool> IsWholeImage(int fd, std::string_view head, int64_t size) {
  const imgdecode::Format format = imgdecode::SniffFormat(head);
  // These formats count as no image here, so ReadBinaryFile describes such a file as binary data.
  if (format.empty() || format == imgdecode::kHeic) return false;
  // Checked before the read below, which allocates `size` bytes.
  if (size <= 0 || static_cast<uint64_t>(size) > imgdecode::kMaxDecodedBytes) return false;
  // Declared outside the block because `head` may become a view of it and is used after the block.
  std::string whole;
  // A file no larger than the head is already in memory whole; only a larger one is read again
  // from the start.
  if (static_cast<uint64_t>(size) > head.size()) {
    QUOREL_ASSIGN_OR_RETURN(whole, ReadAt(fd, static_cast<size_t>(size)));
    head = whole;
  }
  // A decoding failure means "not an image" and not an error; errors come from the read alone.
  return imgdecode::Decode(head, format, imgdecode::kMinReducedSide).has_value();
}

bool EndsWithDocx(std::string_view path) {
  // "Report.DOCX" has 11 characters, so the part from 6 on is ".DOCX", lowered to ".docx". A path
  // under 5 characters is compared whole, since the subtraction would wrap around.
  return base::ToLowerAscii(std::string(path.substr(path.size() >= 5 ? path.size() - 5 : 0))) ==
         ".docx";
}

}  // namespace

bool LooksLikeText(std::string_view head) {
  // Such files can open with mostly printable bytes, so the count of control bytes alone might
  // take them for text.
  if (head.starts_with("%PDF-") || head.starts_with("%!PS")) return false;
  std::optional<size_t> controls = CountControls(head);
  // A head of 8192 bytes may hold 512 control bytes but not 513. An empty head passes, so an empty
  // file is text.
  return controls.has_value() && *controls * 16 <= head.size();
}

bool IsBinaryLine(std::string_view line) {
  std::optional<size_t> controls = CountControls(line);
  // A line of 10 bytes counts as 32: two control bytes give 32 and stay text, three give 48 and
  // make it binary. A line of 160 bytes may hold ten. The NUL case is tested first, as there is no
  // count to read then.
  return !controls.has_value() || *controls * 16 > std::max<size_t>(line.size(), 32);
}

std::string BinaryTailNote(std::string_view shown, const BinaryLine& binary) {
  const std::string_view why = binary.nul ? "a NUL byte" : "control bytes";
  // Opens the bracket that the return closes. The path and byte are named only when the offset is
  // known.
  std::string out = binary.at < 0
                        ? fmt::format("[read stopped at line {}: ", binary.line)
                        : fmt::format("[read stopped at line {} (byte {}) of {}: ", binary.line,
                                      binary.at, shown);
  if (binary.resume > 0) {
    out += fmt::format(
        "that line holds binary data ({}); read shows text only, never the bytes of a binary "
        "file. The text goes on at line {} of {}: read it with offset {}.",
        why, binary.resume, binary.lines, binary.resume);
  } else {
    out += fmt::format(
        "from there the file holds binary data ({}); read shows text only, never the bytes of a "
        "binary file.",
        why);
  }
  // The command needs a byte offset to seek to, so it is left out when none is known.
  if (binary.at >= 0) {
    out += fmt::format(" `xxd -s {} {} | head` through bash shows its first bytes.", binary.at,
                       ShellQuoted(shown));
  }
  return out + "]";
}

std::string BinaryLinesNote(std::string_view shown, const BinaryLine& binary) {
  const std::string_view why = binary.nul ? "a NUL byte" : "control bytes";
  // Without an offset there is nothing for xxd to seek to, so the note gives the line alone.
  // `resume` and `lines` play no part here, because read goes on past the binary lines.
  if (binary.at < 0) {
    return fmt::format(
        "[The text holds binary data from line {} ({}): read leaves out the lines that do and "
        "shows text only, never the bytes of a binary file.]",
        binary.line, why);
  }
  return fmt::format(
      "[The file holds binary data from line {} (byte {}) of {} ({}): read leaves out the lines "
      "that do and shows text only, never the bytes of a binary file. `xxd -s {} {} | head` "
      "through bash shows its first bytes.]",
      binary.line, binary.at, shown, why, binary.at, ShellQuoted(shown));
}

// The cases run from the most specific to the general, and the first that fits returns. A negative
// answer about the content, such as a document that does not parse, is still a successful result
// with a note.
base::Result<BinaryRead> ReadBinaryFile(int fd, std::string_view shown, int64_t size) {
  QUOREL_ASSIGN_OR_RETURN(std::string head, ReadAt(fd, kKindSniffBytes));
  Identity id = Identify(head);
  const std::string size_text = HumanSize(size);
  // libmagic's "data" says no more than "binary data".
  std::string_view described = id.description == "data" ? std::string_view() : id.description;
  // Captures `described` by reference, so clearing it further down also changes what this adds. A
  // PDF gives "a PDF document (libmagic's words), size", or without a description just the first
  // and last parts.
  auto about = [&](std::string_view what) {
    return described.empty() ? fmt::format("{}, {}", what, size_text)
                             : fmt::format("{} ({}), {}", what, described, size_text);
  };

  // libmagic may see only a ZIP or unknown bytes in a DOCX, so the name decides in those two
  // cases. For other types the name is ignored: plain text called "x.docx" does not reach the
  // parser.
  const bool docx = id.type == kDocxType ||
                    ((id.type == "application/zip" || id.type == "application/octet-stream") &&
                     EndsWithDocx(shown));
  if (docx) {
    const std::string what = about("a Word document (DOCX)");
    // Tested before the package is read, because the whole file is held in memory.
    if (size > kMaxDocumentRead) {
      return BinaryRead{
          .note = fmt::format("[{}: {}. The document reader reads documents of up to {}; this one "
                              "is larger, and read never shows the bytes of a binary file.]",
                              shown, what, HumanSize(kMaxDocumentRead))};
    }
    // The extra byte makes ReadAt go on to the end of the file; if the file has grown since, at
    // most one byte beyond `size` is taken.
    QUOREL_ASSIGN_OR_RETURN(std::string package, ReadAt(fd, static_cast<size_t>(size) + 1));
    base::Result<document::DocxDoc> doc = document::ParseDocx(package, false);
    // The parser's message becomes part of the note, so it gets the same cleaning and length limit
    // as libmagic's words.
    if (!doc) {
      return BinaryRead{
          .note = fmt::format("[{}: {}. The document reader could not read its text ({}); read "
                              "never shows the bytes of a binary file.]",
                              shown, what, CleanDescription(doc.error().What()))};
    }
    // The one result that carries `text`; its note ends with a colon because the text follows.
    return BinaryRead{
        .note = fmt::format("[{}: {}. Its text, as the document reader reads it:]", shown, what),
        .text = document::PlainText(doc->paras)};
  }

  // Catches text such as UTF-16, where "hi" is 68 00 69 00 and the NUL bytes rule it out as plain
  // text. An encoding of "binary" or none gives iconv nothing to convert from, so those fall
  // through to the table, which has no text types.
  if (id.type.starts_with("text/") && id.encoding != "binary" && !id.encoding.empty()) {
    const std::string how = fmt::format("`iconv -f {} -t UTF-8 {}` through bash shows it as UTF-8.",
                                        id.encoding, ShellQuoted(shown));
    return BinaryRead{
        .note = fmt::format("[{}: {}. read shows UTF-8 and 8-bit text, never the bytes of a binary "
                            "file. {}]",
                            shown, about(fmt::format("text in {}", id.encoding)), how)};
  }
  // A pointer, because the image check below may redirect it to kData.
  const Kind* kind = &KindOf(id.type);
  // Compares addresses, not contents: only the image entry points at this array.
  if (kind->types.data() == std::data(kImages)) {
    QUOREL_ASSIGN_OR_RETURN(bool image, IsWholeImage(fd, head, size));
    if (!image) {
      kind = &kData;
      // libmagic's words would still name a picture, so they are dropped along with the kind.
      described = {};
    }
  }
  return BinaryRead{
      .note = fmt::format("[{} is not a text file: {}. read shows text only, never the bytes of a "
                          "binary file. {}]",
                          shown, about(kind->what),
                          ReplaceAll(kind->how, "{path}", ShellQuoted(shown)))};
}

}  // namespace quorel::tools
