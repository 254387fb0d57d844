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

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string SanitizeTitle(std::string_view name, size_t max_len) {
  std::string_view in = base::TrimSpace(name);
  std::string out;
  out.reserve(in.size());
  bool last_space = false;
  while (!in.empty()) {
    const base::DecodedRune d = base::DecodeRune(in);
    const std::string_view raw = in.substr(0, d.size);
    in.remove_prefix(d.size);
    if (IsUnsafe(d.rune) || base::IsSpaceRune(d.rune)) {
      if (!last_space) out += ' ';
      last_space = true;
    } else if (IsControl(d.rune)) {
      continue;
    } else {
      out.append(d.rune == base::kRuneError ? std::string_view("\uFFFD") : raw);
      last_space = false;
    }
  }
  std::string trimmed(base::TrimSpace(out));
  while (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  if (base::CountRunes(trimmed) > max_len) trimmed = base::TruncateRunes(trimmed, max_len);
  return std::string(base::TrimSpace(trimmed));
}

std::string_view WithoutFileExtension(std::string_view name) {
  const std::string_view trimmed = base::TrimSpace(name);
  const size_t dot = trimmed.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  const std::string_view ext = trimmed.substr(dot + 1);
  if (ext.empty() || ext.size() > 5) return name;
  bool letter = false;
  for (char c : ext) {
    if (!IsAsciiAlnum(c)) return name;
    letter = letter || !(c >= '0' && c <= '9');
  }
  if (!letter) return name;
  const std::string_view stem = base::TrimSpace(trimmed.substr(0, dot));
  if (stem.empty() || stem.back() == '/' || stem.back() == '\\') return name;
  return stem;
}

}  // namespace quorel::textutil
