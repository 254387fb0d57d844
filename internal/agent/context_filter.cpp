#include "internal/agent/context_filter.h"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/text.h"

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

bool HasMarker(std::string_view line) {
  // The markers are ASCII, so lower-casing ASCII letters is enough to find them.
  const std::string lower = base::ToLowerAscii(line);
  return std::any_of(
      kInjectionMarkers.begin(), kInjectionMarkers.end(),
      [&](std::string_view marker) { return lower.find(marker) != std::string::npos; });
}

std::string CutIssueText(std::string_view text) {
  if (base::CountRunes(text) <= kIssueTextRunes) return std::string(text);
  return base::TruncateRunes(text, kIssueTextRunes) + "...";
}

// One field of a registry record: absent or null is empty; a wrong type fails.
bool ReadText(const nlohmann::json& record, const char* key, std::string& out) {
  auto it = record.find(key);
  if (it == record.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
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
  if (base::TrimSpace(registry_json).empty()) return {};
  const nlohmann::json doc = nlohmann::json::parse(registry_json, nullptr, false);
  if (!doc.is_array()) return {};
  struct Scored {
    KnownIssue issue;
    int score = 0;
  };
  std::vector<Scored> entries;
  entries.reserve(doc.size());
  for (const nlohmann::json& record : doc) {
    if (record.is_null()) {
      entries.push_back({});
      continue;
    }
    if (!record.is_object()) return {};
    KnownIssue issue;
    if (!ReadText(record, "code", issue.code) || !ReadText(record, "symptom", issue.symptom) ||
        !ReadText(record, "fix", issue.fix) || !ReadText(record, "status", issue.status) ||
        !ReadText(record, "priority", issue.priority)) {
      return {};
    }
    if (auto it = record.find("score"); it != record.end() && !it->is_null()) {
      if (!it->is_number_integer()) return {};
      issue.score = it->get<int64_t>();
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
