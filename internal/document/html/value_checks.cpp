/*
 * Lets colours, font names and link targets through by allow-list: the value is trimmed, then must
 * consist of permitted characters or begin with a permitted prefix. Refusal is an empty string or
 * false, not an error.
 */
#include "internal/document/html/value_checks.h"

#include "internal/base/text.h"

namespace quorel::document {

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// True for an empty string, so callers check the length as well.
bool AllHex(std::string_view s) {
  for (char c : s) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

}  // namespace

std::string SafeColorHex(std::string_view v) {
  v = base::TrimSpace(v);
  // Only one "#" is removed: "##abc" becomes "#abc", which fits neither length.
  if (!v.empty() && v.front() == '#') v.remove_prefix(1);
  if (v.size() == 3 && AllHex(v)) {
    return std::string{v[0], v[0], v[1], v[1], v[2], v[2]};
  }
  if (v.size() == 6 && AllHex(v)) return std::string(v);
  return {};
}

std::string SafeFontFamily(std::string_view v) {
  v = base::TrimSpace(v);
  std::string_view rest = v;
  while (!rest.empty()) {
    const base::DecodedRune d = base::DecodeRune(rest);
    const char32_t r = d.rune;
    const bool ok =
        r == ' ' || r == '-' || r == '.' || r == '_' || base::IsLetterOrDigitRune(r);
    if (!ok) return {};
    rest.remove_prefix(d.size);
  }
  return std::string(v);
}

bool SafeLinkHref(std::string_view href) {
  href = base::TrimSpace(href);
  if (!href.empty() && href.front() == '#') return true;
  for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
    // The colon is part of the comparison, so a bare "http" is refused.
    if (href.size() >= scheme.size() && base::EqualFoldAscii(href.substr(0, scheme.size()), scheme)) {
      return true;
    }
  }
  return false;
}

}  // namespace quorel::document
