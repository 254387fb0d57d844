/*
 * Decodes the character references in a string and holds the tables this needs, along with the
 * void element names. UnescapeHtml goes from one "&" to the next and hands each to DecodeNumeric
 * or DecodeNamed, which append the decoded text to the output and return how many input characters
 * they used; 0 means the "&" is plain text. The hash tables are built over constant arrays on
 * first use and never freed, so the views and pointers they hold stay valid for the life of the
 * program.
 */
#include "internal/document/html/html_vocabulary.h"

#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include "internal/base/text.h"

// Generated at build time from the HTML standard's table (Python's html.entities).
#include "html_entities.inc"

namespace quorel::document {

namespace {

struct NamedRef {
  std::string_view name;
  char32_t first;
  char32_t second;  // 0 when the reference is one character
};

struct CharrefReplacement {
  uint32_t num;
  char32_t rune;
};

constexpr NamedRef kNamedRefs[] = {QUOREL_HTML_NAMED_REFS};
constexpr CharrefReplacement kCharrefReplacements[] = {QUOREL_HTML_CHARREF_REPLACEMENTS};
// Must be sorted in ascending order, because DecodeNumeric looks numbers up here by binary search.
// A reference to a listed number is consumed but adds nothing to the output.
constexpr uint32_t kCharrefDropped[] = {QUOREL_HTML_CHARREF_DROPPED};

struct EditorEntity {
  std::string_view name;
  char32_t rune;
};
constexpr EditorEntity kEditorEntities[] = {QUOREL_EDITOR_ENTITIES};

// The longest name in the standard's table is 32 characters with its ";".
constexpr size_t kMaxRefName = 32;

const std::unordered_map<std::string_view, const NamedRef*>& StandardRefs() {
  static const auto* const kTable = [] {
    auto* m = new std::unordered_map<std::string_view, const NamedRef*>();
    m->reserve(std::size(kNamedRefs));
    for (const NamedRef& r : kNamedRefs) m->emplace(r.name, &r);
    return m;
  }();
  return *kTable;
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiHex(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A numeric reference at s[i] == '&', s[i + 1] == '#'; appends its character
// and returns the length consumed, or 0 when it is no reference.
size_t DecodeNumeric(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  const bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
  if (hex) ++j;
  const size_t digits = j;
  uint64_t num = 0;
  bool big = false;
  while (j < s.size() && (hex ? IsAsciiHex(s[j]) : IsAsciiDigit(s[j]))) {
    const char c = s[j];
    const uint64_t d = IsAsciiDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    // Once the value passes 0x10FFFF it is no longer accumulated, so a long run of digits cannot
    // wrap num round to a valid code point. The remaining digits are still consumed as part of the
    // reference.
    if (!big) {
      num = num * (hex ? 16 : 10) + d;
      if (num > 0x10FFFF) big = true;
    }
    ++j;
  }
  if (j == digits) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  if (big || num > 0x10FFFF || (num >= 0xD800 && num <= 0xDFFF)) {
    base::AppendRune(out, base::kRuneError);
    return j - i;
  }
  // The replacements come before the plain append at the end, so a number listed here never
  // reaches the output as its own code point.
  for (const CharrefReplacement& r : kCharrefReplacements) {
    if (r.num == num) {
      base::AppendRune(out, r.rune);
      return j - i;
    }
  }
  if (std::binary_search(std::begin(kCharrefDropped), std::end(kCharrefDropped),
                         static_cast<uint32_t>(num))) {
    return j - i;
  }
  base::AppendRune(out, static_cast<char32_t>(num));
  return j - i;
}

// The semicolon ends a name here because DecodeNamed takes it in separately, as the last character
// of the lookup key.
bool IsRefNameChar(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' &&
         c != ';';
}

void AppendRef(std::string& out, const NamedRef& r) {
  base::AppendRune(out, r.first);
  if (r.second != 0) base::AppendRune(out, r.second);
}

// A named reference at s[i] == '&'; appends its characters and returns the
// length consumed, or 0 when none of the standard's names stands there.
size_t DecodeNamed(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  while (j < s.size() && j - (i + 1) < kMaxRefName && IsRefNameChar(s[j])) ++j;
  if (j == i + 1) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  const auto& refs = StandardRefs();
  const std::string_view name = s.substr(i + 1, j - (i + 1));
  if (auto it = refs.find(name); it != refs.end()) {
    AppendRef(out, *it->second);
    return j - i;
  }
  // The longest legacy name (one that may stand without ";") at the start.
  for (size_t len = name.size() - 1; len > 1; --len) {
    // For "&notit;" the full key "notit;" is unknown, so shorter prefixes are tried down to "not",
    // which is found. The return value 4 covers "&not", and "it;" stays in the text.
    if (auto it = refs.find(name.substr(0, len)); it != refs.end()) {
      AppendRef(out, *it->second);
      return len + 1;
    }
  }
  return 0;
}

}  // namespace

bool IsVoidTagName(std::string_view name) {
  static constexpr std::string_view kVoid[] = {"area",  "base", "br",   "col",   "embed",
                                               "hr",    "img",  "input", "link", "meta",
                                               "param", "source", "track", "wbr"};
  return std::ranges::find(kVoid, name) != std::end(kVoid);
}

const std::unordered_map<std::string_view, char32_t>& NamedEntityRunes() {
  static const auto* const kTable = [] {
    auto* m = new std::unordered_map<std::string_view, char32_t>();
    for (const EditorEntity& e : kEditorEntities) m->emplace(e.name, e.rune);
    return m;
  }();
  return *kTable;
}

std::string UnescapeHtml(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  size_t i = s.find('&');
  while (i != std::string_view::npos) {
    out.append(s.substr(start, i - start));
    size_t used = 0;
    if (i + 1 < s.size() && s[i + 1] == '#') {
      used = DecodeNumeric(s, i, out);
    } else {
      used = DecodeNamed(s, i, out);
    }
    // The lone "&" is copied and the search resumes after it. Decoded output is never scanned
    // again, so "&amp;lt;" becomes "&lt;" and not "<".
    if (used == 0) {
      out += '&';
      used = 1;
    }
    start = i + used;
    i = s.find('&', start);
  }
  out.append(s.substr(start));
  return out;
}

}  // namespace quorel::document
