#include "internal/textnorm/textnorm.h"

#include <locale.h>
#include <wctype.h>

#include "internal/base/text.h"

namespace quorel::textnorm {
namespace {

// Case mapping from the C library's UTF-8 locale, whatever the process's locale is.
locale_t Utf8Locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l != static_cast<locale_t>(nullptr) ? l : newlocale(LC_ALL_MASK, "C", nullptr);
  }();
  return loc;
}

char32_t LowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), Utf8Locale()));
}

bool IsAsciiSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of an ANSI escape sequence starting at `i`, or 0 when there is none.
size_t AnsiSequenceAt(std::string_view s, size_t i) {
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  if (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) {
    return j + 1 - i;
  }
  return 0;
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    base::DecodedRune r = base::DecodeRune(text);
    base::AppendRune(out, LowerRune(r.rune));
    text.remove_prefix(r.size);
  }
  return out;
}

std::string Clean(std::string_view text) {
  std::string no_ansi;
  no_ansi.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (size_t n = AnsiSequenceAt(text, i)) {
      i += n;
      continue;
    }
    no_ansi.push_back(text[i++]);
  }

  std::string no_tags;
  no_tags.reserve(no_ansi.size());
  for (size_t i = 0; i < no_ansi.size();) {
    if (no_ansi[i] == '<') {
      size_t close = no_ansi.find('>', i + 1);
      if (close != std::string::npos) {
        no_tags.push_back(' ');
        i = close + 1;
        continue;
      }
    }
    no_tags.push_back(no_ansi[i++]);
  }

  std::string spaced;
  spaced.reserve(no_tags.size());
  for (size_t i = 0; i < no_tags.size();) {
    if (IsAsciiSpace(no_tags[i])) {
      spaced.push_back(' ');
      while (i < no_tags.size() && IsAsciiSpace(no_tags[i])) ++i;
      continue;
    }
    spaced.push_back(no_tags[i++]);
  }
  return Lower(base::TrimSpace(spaced));
}

std::vector<std::string> Words(std::string_view text) {
  std::string cleaned = Clean(text);
  std::vector<std::string> words;
  std::string current;
  std::string_view rest = cleaned;
  while (!rest.empty()) {
    base::DecodedRune r = base::DecodeRune(rest);
    if (IsUnicodeSpace(r.rune) && r.size > 0 && !(r.rune == base::kRuneError && r.size == 1)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(rest.substr(0, r.size));
    }
    rest.remove_prefix(r.size);
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace quorel::textnorm
