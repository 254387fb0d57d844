/*
 * Makes titles from free text and takes known extensions off file names. SanitizeTitle walks the
 * input one code point at a time into a new string, then trims, strips trailing stops and cuts to
 * length, in that order. WithoutFileExtension copies nothing: it returns a view into the caller's
 * text, which has to outlive the result.
 */
#include "internal/textutil/title.h"

#include "internal/base/text.h"

namespace quorel::textutil {
namespace {

bool IsUnsafe(char32_t r) {
  switch (r) {
    case U'\\':
    case U'/':
    case U':':
    case U'*':
    case U'?':
    case U'"':
    case U'<':
    case U'>':
    case U'|':
    case U'\0':
      return true;
    default:
      return false;
  }
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// The extensions of the kinds the program reads and writes: documents,
// texts (those a chat attachment is read as) and pictures.
constexpr std::string_view kKnownExtensions[] = {
    // documents
    "docx", "doc", "pdf", "odt", "rtf",
    // texts
    "txt", "text", "nfo", "md", "markdown", "rst", "log", "csv", "tsv", "json", "jsonl", "ndjson",
    "xml", "yaml", "yml", "toml", "ini", "cfg", "conf", "env", "properties", "sh", "bash", "zsh",
    "ps1", "bat", "cmd", "py", "js", "mjs", "cjs", "ts", "tsx", "jsx", "go", "rs", "java", "kt",
    "kts", "c", "h", "cpp", "hpp", "cc", "cs", "rb", "php", "pl", "lua", "sql", "html", "htm",
    "css", "scss", "less", "srt", "vtt", "tex", "diff", "patch",
    // pictures
    "png", "jpg", "jpeg", "gif", "bmp", "webp", "tif", "tiff", "avif", "svg", "ico", "heic",
    "heif"};

}  // namespace

bool KnownFileExtension(std::string_view ext) {
  for (std::string_view known : kKnownExtensions) {
    if (base::EqualFoldAscii(ext, known)) return true;
  }
  return false;
}

std::string SanitizeTitle(std::string_view name, size_t max_len) {
  std::string_view in = base::TrimSpace(name);
  std::string out;
  out.reserve(in.size());
  bool last_space = false;
  while (!in.empty()) {
    const base::DecodedRune d = base::DecodeRune(in);
    const std::string_view raw = in.substr(0, d.size);
    in.remove_prefix(d.size);
    // Tested before IsControl, because NUL and tab are control characters too and would otherwise
    // vanish, joining the words around them.
    if (IsUnsafe(d.rune) || base::IsSpaceRune(d.rune)) {
      if (!last_space) out += ' ';
      last_space = true;
    } else if (IsControl(d.rune)) {
      // last_space stays as it was, so a space, \x01 and another space still give one space.
      continue;
    } else {
      out.append(d.rune == base::kRuneError ? std::string_view("\uFFFD") : raw);
      last_space = false;
    }
  }
  std::string trimmed(base::TrimSpace(out));
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  if (base::CountRunes(trimmed) > max_len) trimmed = base::TruncateRunes(trimmed, max_len);
  // Dropping stops or cutting can leave a space at the end: "ends with space at cut" cut to 10 is
  // "ends with ", which this trims to 9.
  return std::string(base::TrimSpace(trimmed));
}

std::string_view WithoutFileExtension(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  const size_t dot = trimmed.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  if (!KnownFileExtension(trimmed.substr(dot + 1))) return name;
  const std::string_view stem = base::TrimSpace(trimmed.substr(0, dot));
  // In "dir/.txt" the stem would be "dir/": the last path part has nothing before its dot, so the
  // name stays whole.
  if (stem.empty() || stem.back() == '/' || stem.back() == '\\') return name;
  return stem;
}

}  // namespace quorel::textutil
