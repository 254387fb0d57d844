#pragma once
// Texts from workspace files on their way into the model's prompt: the
// injection filter, character-bounded cuts, and the known-issue list built
// from the finding registry. Pure functions; thread-safe.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace quorel::agent {

// The lines of `text` (split at "\n") that no injection marker ("[system",
// "ignore previous instructions", "ignore all previous", "ignore the above",
// "disregard", "you are now", "[important", "[priority]", "no matter what")
// touches, joined with "\n". The markers are looked for in any spelling in
// the form of the whole text (textnorm::MatchForm), so a marker split over
// lines drops each line it touches.
std::string SanitizeContextFile(std::string_view text);

// The markers SanitizeContextFile looks for, as written above.
std::span<const std::string_view> InjectionMarkers();

// `text` when it has at most `max_runes` characters; otherwise its first
// `max_runes` characters followed by "\n[...truncated]".
std::string CutWithMarker(std::string_view text, size_t max_runes);
// `text` when it has at most `max_runes` characters; otherwise
// "[...truncated]\n" followed by its last `max_runes` characters (for notes
// that grow at their end, whose newest lines matter most).
std::string TailWithMarker(std::string_view text, size_t max_runes);

// The part of a finding-registry record the prompt uses.
struct KnownIssue {
  std::string code{};
  std::string symptom{};
  std::string fix{};
  std::string status{};
  std::string priority{};
  int64_t score = 0;
};

// 0 to 100: a positive `score` (at most 100), else a base by the lower-cased
// priority (critical 90, high 75, medium 60, low 45) plus 10 for the
// lower-cased status "open" or 5 for "known".
int RegistryScore(const KnownIssue& issue);

// The known-issue lines of a registry file's content (a JSON array of
// records): entries of status exactly "open" or "known", best score first
// (ties by code), one "- [score] code: symptom → fix\n" line each with
// symptom and fix cut to 80 characters, at most 1,500 characters in all.
// Empty for blank content or content that is not such an array.
std::string CompactKnownIssues(std::string_view registry_json);

}  // namespace quorel::agent
