/*
 * Makes non-text bytes visible as \xNN. EscapeNonText scans up to the first such byte and builds
 * no string if there is none; otherwise it copies the text before it and goes on from there.
 * CleanToolText turns that "nothing to do" answer back into its input.
 */
#include "internal/tools/escaped_text.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace quorel::tools {

std::optional<std::string> EscapeNonText(std::string_view text, LineFeeds line_feeds) {
  const bool keep_lines = line_feeds == LineFeeds::kKeep;
  auto text_at = [&](size_t at) -> size_t {  // bytes of the text character at `at`, or 0
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if ((c >= 0x20 && c != 0x7f) || c == '\t') return 1;
      if (keep_lines && c == '\n') return 1;
      if (keep_lines && c == '\r' && at + 1 < text.size() && text[at + 1] == '\n') return 2;
      return 0;
    }
    const base::DecodedRune r = base::DecodeRune(text.substr(at));
    // The size tells a bad byte from a genuine U+FFFD in the input, which takes three bytes and is
    // kept.
    const bool invalid = r.rune == base::kRuneError && r.size == 1;
    const bool c1_control = r.rune >= 0x80 && r.rune <= 0x9f;
    return invalid || c1_control ? 0 : r.size;
  };
  size_t at = 0;
  while (at < text.size()) {
    const size_t n = text_at(at);
    if (n == 0) break;
    at += n;
  }
  if (at == text.size()) return std::nullopt;
  std::string out(text.substr(0, at));
  out.reserve(text.size() + 16);
  while (at < text.size()) {
    const size_t n = text_at(at);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      // One byte at a time: U+0085 is C2 85 and becomes \xc2\x85, its second byte being invalid
      // alone.
      ++at;
    } else {
      out.append(text.substr(at, n));
      at += n;
    }
  }
  return out;
}

std::string CleanToolText(std::string text) {
  std::optional<std::string> escaped = EscapeNonText(text, LineFeeds::kKeep);
  return escaped ? std::move(*escaped) : std::move(text);
}

}  // namespace quorel::tools
