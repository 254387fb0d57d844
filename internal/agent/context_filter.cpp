/*
 * Prepares workspace text for the model's prompt: it drops lines touched by injection markers,
 * shortens long text, and turns the finding registry into a short ranked list. The filter searches
 * a normalised form of the text but copies lines from the original, going from one to the other by
 * source offsets. The issue list is parsed, scored, sorted and only then held to a character
 * budget. The only shared state is the table of marker forms, built once and then read.
 */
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
#include "internal/textnorm/match_form.h"

namespace quorel::agent {
namespace {

// The array size must equal the number of entries: a spare slot would hold an empty marker, and an
// empty string is found at every position.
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

// The markers as they are looked for (textnorm::MatchForm).
const std::array<std::string, kInjectionMarkers.size()>& MarkerForms() {
  static const std::array<std::string, kInjectionMarkers.size()> forms = [] {
    std::array<std::string, kInjectionMarkers.size()> out;
    for (size_t i = 0; i < kInjectionMarkers.size(); ++i) {
      out[i] = textnorm::MatchForm(kInjectionMarkers[i]);
    }
    return out;
  }();
  return forms;
}

std::string CutIssueText(std::string_view text) {
  if (base::CountRunes(text) <= kIssueTextRunes) return std::string(text);
  return base::TruncateRunes(text, kIssueTextRunes) + "...";
}

}  // namespace

std::span<const std::string_view> InjectionMarkers() { return kInjectionMarkers; }

std::string SanitizeContextFile(std::string_view text) {
  // The form of the whole text, so that a marker is found however it is
  // spelled (letters that look alike, any case, marks on the letters,
  // characters that show nothing or only space, punctuation inside a word)
  // and also when it is split over lines: every line it touches goes.
  std::vector<uint32_t> sources;
  // sources gives, for each byte of form, an offset in text; the offsets are 32-bit, so text must
  // stay below 4 GiB.
  const std::string form = textnorm::MatchForm(text, &sources);
  std::vector<std::pair<uint32_t, uint32_t>> hits;  // source offsets of each marker found
  for (const std::string& marker : MarkerForms()) {
    for (size_t at = form.find(marker); at != std::string::npos; at = form.find(marker, at + 1)) {
      hits.emplace_back(sources[at], sources[at + marker.size() - 1]);
    }
  }
  // Markers are searched one after another, so hits come out of text order; the line loop relies
  // on order by start.
  std::sort(hits.begin(), hits.end());
  std::string out;
  out.reserve(text.size());
  // An empty out cannot stand in for this flag: in "\na" the first line is kept but adds nothing,
  // and the newline before "a" must still be written.
  bool first = true;
  size_t start = 0;
  size_t next_hit = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    const size_t line_end = end == std::string_view::npos ? text.size() : end;
    // Hits that end before this line are done with.
    while (next_hit < hits.size() && hits[next_hit].second < start) ++next_hit;
    bool marked = false;
    // A hit touches the line if it starts by line_end and ends at or after start. "ignore
    // previous\ninstructions" gives a hit from 0 to 27: the first line spans 0 to 15 and the
    // second starts at 16, so both go.
    for (size_t h = next_hit; h < hits.size() && hits[h].first <= line_end; ++h) {
      if (hits[h].second >= start) {
        marked = true;
        break;
      }
    }
    if (!marked) {
      if (!first) out.push_back('\n');
      out.append(text.substr(start, line_end - start));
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
    // Passes one lead byte, then its continuation bytes, so a UTF-8 character is not split. "абвг"
    // with max_runes 3 has skip 1, i stops at 2 and the tail is "бвг".
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    --skip;
  }
  return "[...truncated]\n" + std::string(text.substr(i));
}

int RegistryScore(const KnownIssue& issue) {
  // A score of zero or less counts as not given. The limit is applied in 64 bits, before narrowing
  // to int could change the value.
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
  // A failed parse and a result that holds nothing both end here; the double dereference below
  // needs both checks.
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
          // Malformed JSON parses to a discarded value, neither null nor an integer, so it ends
          // here too. One such score empties the whole list, while null leaves the score at 0.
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
    // Exact match, unlike RegistryScore: "Open" earns its 10 points there but is not listed here.
    if (e.issue.status != "open" && e.issue.status != "known") continue;
    const std::string line = fmt::format("- [{}] {}: {} → {}\n", e.score, e.issue.code,
                                         CutIssueText(e.issue.symptom), CutIssueText(e.issue.fix));
    const size_t line_runes = base::CountRunes(line);
    // Stops at the first line that does not fit, so a shorter issue of lower rank cannot take the
    // place of a better one. After 1495 characters, a line of 99 would make 1594 and ends the
    // list.
    if (runes + line_runes > kKnownIssuesRunes) break;
    out += line;
    runes += line_runes;
  }
  return out;
}

}  // namespace quorel::agent
