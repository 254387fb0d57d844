/*
 * Copies text into a string piece by piece: ASCII bytes go through a switch, longer sequences are
 * decoded first and copied whole.
 */
#include "internal/document/docx/xml_text.h"

#include "internal/base/text.h"

namespace quorel::document {

void AppendXmlEscaped(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\'': out += "&#39;"; break;
        case '"': out += "&#34;"; break;
        default:
          if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') out += static_cast<char>(c);
          break;
      }
      ++i;
      continue;
    }
    auto r = base::DecodeRune(s.substr(i));
    // The size tells a broken byte from a real U+FFFD in the input, which decodes to the same rune
    // but takes three bytes and is copied as it is.
    if (r.rune == base::kRuneError && r.size <= 1) {
      base::AppendRune(out, base::kRuneError);
      i += 1;
      continue;
    }
    if (r.rune != 0xFFFE && r.rune != 0xFFFF) out.append(s.substr(i, r.size));
    i += r.size;
  }
}

std::string XmlEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendXmlEscaped(out, s);
  return out;
}

}  // namespace quorel::document
