/*
 * Shrinks a long text in two passes over its lines. The first pass replaces runs of equal lines
 * and builds a list of owned strings; the second walks that list and folds neighbouring hits with
 * one path, keeping views into it. Both add to one tally of dropped lines, which decides whether a
 * result is built at all. A built result is still thrown away for the input when it gains nothing
 * or breaks the limit.
 */
#include "internal/agent/distill.h"

#include <array>
#include <deque>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

namespace quorel::agent {
namespace {

constexpr size_t kMinLines = 30;
constexpr size_t kMinIdenticalRun = 3;
constexpr size_t kMinSearchRun = 5;
constexpr size_t kMinCollapsed = 10;

constexpr std::array<std::string_view, 3> kReducedPrefixes = {
    "[tool distilled:", "[tool output folded:", "[tool output omitted:"};

// Both patterns are compiled once, on first use, and shared by every thread.
const RE2& ErrorLine() {
  static const RE2* re = new RE2(
      R"((?i)\b(?:errors?|exception|panic|fatal|fail(?:ed|ure|s)?|traceback|stack\s?trace|undefined|cannot find|no such file|permission denied|access denied|exit status|exit code|warn(?:ings?)?)\b)");
  return *re;
}

// The path of a line of the form "^(\S[^:]*?):(\d+):" (a non-blank first
// character, then anything up to the first colon after it, a line number and
// a colon), matched by hand: this runs for every line of a long output.
std::optional<std::string_view> SearchLinePath(std::string_view line) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  if (line.empty() || blank(line[0])) return std::nullopt;
  // The search starts at 1 because the first character may be any non-blank one, even a colon:
  // ":a:7:x" gives the path ":a".
  const size_t colon = line.find(':', 1);
  if (colon == std::string_view::npos) return std::nullopt;
  size_t i = colon + 1;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Fails without a digit after the colon ("src/a.go::7:") or when the line ends after the digits
  // ("src/a.go:7"). Later colons are not tried, so "C:\dir\f.c:3:" has no path.
  if (i == colon + 1 || i >= line.size() || line[i] != ':') return std::nullopt;
  return line.substr(0, colon);
}

bool LooksLikeError(std::string_view line) { return RE2::PartialMatch(line, ErrorLine()); }

// The line without a trailing "\r", then without trailing blanks and tabs.
std::string_view Normalized(std::string_view line) {
  // Only one "\r" goes, and it goes first, so that blanks in front of it are reached: "row \t\r"
  // becomes "row".
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return line;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // The last piece is kept even when empty, so joining the pieces with "\n" gives the text
      // back. Thirty lines that each end in "\n" therefore count as 31.
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

}  // namespace

bool AlreadyDistilled(std::string_view text) {
  const size_t first = text.find_first_not_of("\r\n \t");
  if (first == std::string_view::npos) return false;
  text.remove_prefix(first);
  for (std::string_view prefix : kReducedPrefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

bool DistillLooksLikeFilePath(std::string_view text) {
  // A separator decides before blanks are looked at, so "a b/c.go" passes while "my file.txt" does
  // not.
  if (text.find_first_of("/\\") != std::string_view::npos) return true;
  if (text.find_first_of(" \t") != std::string_view::npos) return false;
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos) return false;
  const size_t ext = text.size() - dot;  // the extension with its dot
  if (ext < 2 || ext > 8) return false;
  // A name that is only an extension, such as ".env", is refused here.
  return dot > 0;
}

std::optional<std::string> DistillSearchResultPath(std::string_view line) {
  std::optional<std::string_view> path = SearchLinePath(line);
  // The shape alone is not enough: "12:30:45 started" yields the path "12", which has neither
  // separator nor extension, so timestamps are not taken for hits.
  if (!path || !DistillLooksLikeFilePath(*path)) return std::nullopt;
  return std::string(*path);
}

std::string DistillToolOutput(std::string_view text, int64_t limit) {
  if (text.empty() || AlreadyDistilled(text)) return std::string(text);
  const std::vector<std::string_view> lines = SplitLines(text);
  if (lines.size() < kMinLines) return std::string(text);

  size_t collapsed = 0;
  // First pass: runs of identical lines.
  std::vector<std::string> first;
  first.reserve(lines.size());
  for (size_t i = 0; i < lines.size();) {
    if (LooksLikeError(lines[i])) {
      first.emplace_back(lines[i]);
      ++i;
      continue;
    }
    const std::string_view key = Normalized(lines[i]);
    size_t j = i + 1;
    while (j < lines.size() && Normalized(lines[j]) == key && !LooksLikeError(lines[j])) ++j;
    const size_t run = j - i;
    // Shorter runs fall to the else branch, which moves on by one line and tests again from there,
    // so a pair comes out as two lines.
    if (run >= kMinIdenticalRun) {
      first.emplace_back(lines[i]);
      first.push_back(fmt::format("[x{}]", run));
      // The kept line is not counted but the added count line is not deducted either: 30 equal
      // lines add 29, although two lines remain.
      collapsed += run - 1;
      i = j;
    } else {
      first.emplace_back(lines[i]);
      ++i;
    }
  }

  // Second pass: runs of search hits in one file.
  std::vector<std::string_view> second;
  std::deque<std::string> markers;  // owns the marker lines; a deque keeps them in place
  second.reserve(first.size());
  for (size_t i = 0; i < first.size();) {
    // A count line from the first pass, such as "[x5]", has no path and so ends a run of hits.
    std::optional<std::string> path = DistillSearchResultPath(first[i]);
    if (!path || LooksLikeError(first[i])) {
      second.push_back(first[i]);
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < first.size() && !LooksLikeError(first[j])) {
      std::optional<std::string> next = DistillSearchResultPath(first[j]);
      if (!next || *next != *path) break;
      ++j;
    }
    const size_t run = j - i;
    // Five is the first length worth folding by this rule: two hits and a marker replace five
    // lines, and three are added to the tally.
    if (run >= kMinSearchRun) {
      second.push_back(first[i]);
      second.push_back(first[i + 1]);
      markers.push_back(fmt::format("[x{} more in {}]", run - 2, *path));
      second.push_back(markers.back());
      collapsed += run - 2;
      i = j;
    } else {
      second.push_back(first[i]);
      ++i;
    }
  }

  if (collapsed < kMinCollapsed) return std::string(text);
  // The opening words must stay equal to the first entry of kReducedPrefixes, so that a second
  // call recognises the result and returns it unchanged.
  std::string candidate = fmt::format("{} {} lines collapsed]\n", "[tool distilled:", collapsed);
  for (size_t i = 0; i < second.size(); ++i) {
    if (i > 0) candidate += '\n';
    candidate += second[i];
  }
  // An equal size is refused too. The limit only chooses between result and input; it cuts
  // nothing, so the returned input may itself exceed it. Testing for zero or less first keeps a
  // negative limit out of the unsigned cast.
  if (candidate.size() < text.size() &&
      (limit <= 0 || candidate.size() <= static_cast<size_t>(limit))) {
    return candidate;
  }
  return std::string(text);
}

}  // namespace quorel::agent
