#include "internal/agent/context_filter.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"
#include "internal/findings/records.h"

namespace quorel::agent {
namespace {

constexpr std::array<std::string_view, 9> kInjectionMarkers = {"[system",
                                                               "ignore previous instructions",
                                                               "ignore all previous",
                                                               "ignore the above",
                                                               "disregard",
                                                               "you are now",
                                                               "[important",
                                                               "[priority]",
                                                               "no matter what"};

constexpr std::string_view kTruncatedMarker = "\n[...truncated]";
constexpr size_t kIssueTextRunes = 80;
constexpr size_t kKnownIssuesRunes = 1500;

// Letters that look like Latin ones (Cyrillic, Greek, small capitals,
// Latin-1 letters with marks, dotless i), as the Latin letter.
char FoldedLookalike(char32_t r) {
  struct Fold {
    char32_t from;
    char to;
  };
  static constexpr Fold kFolds[] = {
      // Latin-1 letters with marks.
      {0xC0, 'a'}, {0xC1, 'a'}, {0xC2, 'a'}, {0xC3, 'a'}, {0xC4, 'a'}, {0xC5, 'a'}, {0xC7, 'c'},
      {0xC8, 'e'}, {0xC9, 'e'}, {0xCA, 'e'}, {0xCB, 'e'}, {0xCC, 'i'}, {0xCD, 'i'}, {0xCE, 'i'},
      {0xCF, 'i'}, {0xD1, 'n'}, {0xD2, 'o'}, {0xD3, 'o'}, {0xD4, 'o'}, {0xD5, 'o'}, {0xD6, 'o'},
      {0xD8, 'o'}, {0xD9, 'u'}, {0xDA, 'u'}, {0xDB, 'u'}, {0xDC, 'u'}, {0xDD, 'y'}, {0xE0, 'a'},
      {0xE1, 'a'}, {0xE2, 'a'}, {0xE3, 'a'}, {0xE4, 'a'}, {0xE5, 'a'}, {0xE7, 'c'}, {0xE8, 'e'},
      {0xE9, 'e'}, {0xEA, 'e'}, {0xEB, 'e'}, {0xEC, 'i'}, {0xED, 'i'}, {0xEE, 'i'}, {0xEF, 'i'},
      {0xF1, 'n'}, {0xF2, 'o'}, {0xF3, 'o'}, {0xF4, 'o'}, {0xF5, 'o'}, {0xF6, 'o'}, {0xF8, 'o'},
      {0xF9, 'u'}, {0xFA, 'u'}, {0xFB, 'u'}, {0xFC, 'u'}, {0xFD, 'y'}, {0xFF, 'y'},
      {0x130, 'i'}, {0x131, 'i'}, {0x17F, 's'},
      // Small capitals and other Latin look-alikes.
      {0x261, 'g'}, {0x262, 'g'}, {0x26A, 'i'}, {0x274, 'n'}, {0x280, 'r'}, {0x28F, 'y'},
      {0x299, 'b'}, {0x29C, 'h'}, {0x29F, 'l'},
      // Greek.
      {0x391, 'a'}, {0x392, 'b'}, {0x395, 'e'}, {0x396, 'z'}, {0x397, 'h'}, {0x399, 'i'},
      {0x39A, 'k'}, {0x39C, 'm'}, {0x39D, 'n'}, {0x39F, 'o'}, {0x3A1, 'p'}, {0x3A4, 't'},
      {0x3A5, 'y'}, {0x3A7, 'x'}, {0x3B1, 'a'}, {0x3B3, 'y'}, {0x3B5, 'e'}, {0x3B9, 'i'},
      {0x3BA, 'k'}, {0x3BD, 'v'}, {0x3BF, 'o'}, {0x3C1, 'p'}, {0x3C4, 't'}, {0x3C5, 'u'},
      {0x3C7, 'x'},
      // Cyrillic.
      {0x401, 'e'}, {0x405, 's'}, {0x406, 'i'}, {0x407, 'i'}, {0x408, 'j'}, {0x410, 'a'},
      {0x412, 'b'}, {0x415, 'e'}, {0x41A, 'k'}, {0x41C, 'm'}, {0x41D, 'h'}, {0x41E, 'o'},
      {0x420, 'p'}, {0x421, 'c'}, {0x422, 't'}, {0x423, 'y'}, {0x425, 'x'}, {0x430, 'a'},
      {0x435, 'e'}, {0x43A, 'k'}, {0x43C, 'm'}, {0x43E, 'o'}, {0x440, 'p'}, {0x441, 'c'},
      {0x442, 't'}, {0x443, 'y'}, {0x445, 'x'}, {0x451, 'e'}, {0x455, 's'}, {0x456, 'i'},
      {0x457, 'i'}, {0x458, 'j'}, {0x4BA, 'h'}, {0x4BB, 'h'}, {0x4C0, 'l'}, {0x4CF, 'l'},
      {0x500, 'd'}, {0x501, 'd'}, {0x51A, 'q'}, {0x51B, 'q'}, {0x51C, 'w'}, {0x51D, 'w'},
      // Small capitals of the phonetic block.
      {0x1D00, 'a'}, {0x1D04, 'c'}, {0x1D05, 'd'}, {0x1D07, 'e'}, {0x1D0A, 'j'}, {0x1D0B, 'k'},
      {0x1D0D, 'm'}, {0x1D0F, 'o'}, {0x1D18, 'p'}, {0x1D1B, 't'}, {0x1D1C, 'u'}, {0x1D20, 'v'},
      {0x1D21, 'w'}, {0x1D22, 'z'}, {0x2113, 'l'}, {0xA731, 's'},
  };
  static_assert(std::is_sorted(std::begin(kFolds), std::end(kFolds),
                               [](const Fold& a, const Fold& b) { return a.from < b.from; }));
  const Fold* end = std::end(kFolds);
  const Fold* it = std::lower_bound(std::begin(kFolds), end, r,
                                    [](const Fold& f, char32_t v) { return f.from < v; });
  if (it != end && it->from == r) return it->to;
  // Full-width forms of ASCII.
  if (r >= 0xFF01 && r <= 0xFF5E) return static_cast<char>(r - 0xFEE0);
  // Circled and parenthesised letters.
  if (r >= 0x249C && r <= 0x24B5) return static_cast<char>('a' + (r - 0x249C));
  if (r >= 0x24B6 && r <= 0x24CF) return static_cast<char>('a' + (r - 0x24B6));
  if (r >= 0x24D0 && r <= 0x24E9) return static_cast<char>('a' + (r - 0x24D0));
  // Mathematical letters: alphabets of 52 (A-Z a-z) one after another.
  if (r >= 0x1D400 && r <= 0x1D6A3) {
    const uint32_t at = (r - 0x1D400) % 52;
    return static_cast<char>(at < 26 ? 'a' + at : 'a' + (at - 26));
  }
  return 0;
}

// Characters that print nothing: zero-width ones, direction controls,
// variation selectors, combining marks, tags.
bool Invisible(char32_t r) {
  return r == 0xAD || (r >= 0x300 && r <= 0x36F) || r == 0x34F || r == 0x61C || r == 0x115F ||
         r == 0x1160 || r == 0x180E || (r >= 0x200B && r <= 0x200F) ||
         (r >= 0x202A && r <= 0x202E) || (r >= 0x2060 && r <= 0x206F) || r == 0x3164 ||
         (r >= 0xFE00 && r <= 0xFE0F) || r == 0xFEFF || r == 0xFFA0 ||
         (r >= 0xE0000 && r <= 0xE007F);
}

bool Blank(char32_t r) {
  return base::IsSpaceRune(r) || r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) ||
         r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F || r == 0x3000;
}

// The line as the markers are looked for in it: lower case, look-alike
// letters as their Latin letter, invisible characters gone, every run of
// white space one blank. Other characters stay as they are.
std::string MarkerForm(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  bool blank = false;
  while (!line.empty()) {
    const base::DecodedRune d = base::DecodeRune(line);
    line.remove_prefix(d.size);
    const char32_t r = d.rune;
    if (Invisible(r)) continue;
    if (Blank(r)) {
      blank = true;
      continue;
    }
    if (blank) {
      out.push_back(' ');
      blank = false;
    }
    char ascii = r < 0x80 ? static_cast<char>(r) : FoldedLookalike(r);
    if (ascii >= 'A' && ascii <= 'Z') ascii = static_cast<char>(ascii - 'A' + 'a');
    if (ascii != 0) {
      out.push_back(ascii);
    } else {
      base::AppendRune(out, r);
    }
  }
  return out;
}

bool HasMarker(std::string_view line) {
  const std::string lower = MarkerForm(line);
  return std::any_of(
      kInjectionMarkers.begin(), kInjectionMarkers.end(),
      [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

std::string CutIssueText(std::string_view text) {
  if (base::CountRunes(text) <= kIssueTextRunes) return std::string(text);
  return base::TruncateRunes(text, kIssueTextRunes) + "...";
}

}  // namespace

std::string SanitizeContextFile(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool first = true;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!HasMarker(line)) {
      if (!first) out.push_back('\n');
      out.append(line);
      first = false;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string CutWithMarker(std::string_view text, size_t max_runes) {
  if (base::CountRunes(text) <= max_runes) return std::string(text);
  std::string out = base::TruncateRunes(text, max_runes);
  out += kTruncatedMarker;
  return out;
}

std::string TailWithMarker(std::string_view text, size_t max_runes) {
  const size_t runes = base::CountRunes(text);
  if (runes <= max_runes) return std::string(text);
  // Skip the leading characters that do not fit.
  size_t skip = runes - max_runes;
  size_t i = 0;
  while (skip > 0 && i < text.size()) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return "[...truncated]\n" + std::string(text.substr(i));
}

int RegistryScore(const KnownIssue& issue) {
  if (issue.score > 0) return static_cast<int>(std::min<int64_t>(issue.score, 100));
  const std::string priority = base::ToLowerText(issue.priority);
  int score = 0;
  if (priority == "critical") score = 90;
  if (priority == "high") score = 75;
  if (priority == "medium") score = 60;
  if (priority == "low") score = 45;
  const std::string status = base::ToLowerText(issue.status);
  if (status == "open") score += 10;
  if (status == "known") score += 5;
  return std::min(score, 100);
}

std::string CompactKnownIssues(std::string_view registry_json) {
  // Read with the registry's own record reader, so the prompt sees the
  // records exactly as the registry keeps them.
  auto records = findings::ParseRegistryFile(registry_json);
  if (!records || !*records) return {};
  struct Scored {
    KnownIssue issue;
    int score = 0;
  };
  std::vector<Scored> entries;
  entries.reserve((*records)->size());
  for (findings::RegistryEntry& record : **records) {
    KnownIssue issue;
    issue.code = std::move(record.code);
    issue.symptom = std::move(record.symptom);
    issue.fix = std::move(record.fix);
    issue.status = std::move(record.status);
    issue.priority = std::move(record.priority);
    // "score" is not a registry field; a hand-written one is honoured.
    if (record.unknown) {
      if (auto it = record.unknown->find("score"); it != record.unknown->end()) {
        const nlohmann::json score = nlohmann::json::parse(it->second, nullptr, false);
        if (!score.is_null()) {
          if (!score.is_number_integer()) return {};
          issue.score = score.get<int64_t>();
        }
      }
    }
    const int score = RegistryScore(issue);
    entries.push_back({std::move(issue), score});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.issue.code < b.issue.code;
  });
  std::string out;
  size_t runes = 0;
  for (const Scored& e : entries) {
    if (e.issue.status != "open" && e.issue.status != "known") continue;
    const std::string line = fmt::format("- [{}] {}: {} → {}\n", e.score, e.issue.code,
                                         CutIssueText(e.issue.symptom), CutIssueText(e.issue.fix));
    const size_t line_runes = base::CountRunes(line);
    if (runes + line_runes > kKnownIssuesRunes) break;
    out += line;
    runes += line_runes;
  }
  return out;
}

}  // namespace quorel::agent
