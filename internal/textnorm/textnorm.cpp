/*
 * Turns free text into a plain comparable form in three passes, each building a new string: escape
 * sequences go, tags become spaces, and runs of white space shrink to one space. Trimming and
 * lower-casing come last. Words splits that result, so two texts that clean alike give the same
 * words. The functions keep no state between calls.
 */
#include "internal/textnorm/textnorm.h"

#include "internal/base/text.h"

namespace quorel::textnorm {
namespace {

bool IsAsciiSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Length of an ANSI escape sequence starting at `i`, or 0 when there is none.
size_t AnsiSequenceAt(std::string_view s, size_t i) {
  if (s[i] != '\x1b' || i + 1 >= s.size() || s[i + 1] != '[') return 0;
  size_t j = i + 2;
  while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';')) ++j;
  // For "\x1b[1;31m" at 0, j stops at 6 on the 'm' and the length is 7. Without a final letter the
  // result is 0, and Clean keeps the ESC as text.
  if (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) {
    return j + 1 - i;
  }
  return 0;
}

}  // namespace

std::string Lower(std::string_view text) { return base::ToLowerText(text); }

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
  // The next '>' at or after the current place, found once and reused: text
  // full of '<' without '>' is scanned once, not once per '<'.
  size_t next_close = 0;
  bool close_known = false;
  for (size_t i = 0; i < no_ansi.size();) {
    if (no_ansi[i] == '<') {
      // A cached '>' behind i is spent and needs a new search. A cached npos holds to the end,
      // since no later '<' can have a '>' after it either.
      if (!close_known || (next_close != std::string::npos && next_close <= i)) {
        next_close = no_ansi.find('>', i + 1);
        close_known = true;
      }
      const size_t close = next_close;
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
    if (base::IsSpaceRune(r.rune)) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next word.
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
