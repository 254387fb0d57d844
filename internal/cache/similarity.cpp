/*
 * Offers two ways to match questions. Fingerprint hashes the sorted words, so it finds texts with
 * the same words in any order, whatever their case and punctuation. TextToVector turns a text into
 * weighted words and Similarity compares two such vectors, which also finds partial matches.
 */
#include "internal/cache/similarity.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "internal/base/digest.h"
#include "internal/base/text.h"

namespace quorel::cache {
namespace {

// Decodes the character at `i` and moves past it; an invalid byte reads as U+FFFD.
char32_t NextRune(std::string_view s, size_t& i) {
  const base::DecodedRune r = base::DecodeRune(s.substr(i));
  // The callers loop until `i` reaches the end, so the size must be at least 1 or they would never
  // finish.
  i += r.size;
  return r.rune;
}

// Splits at white space; empty words disappear.
std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    if (base::IsSpaceRune(NextRune(text, i))) {
      if (!word.empty()) words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before reuse.
      word.clear();
    } else {
      // Copies the original bytes, so an invalid byte stays as it was.
      word.append(text.substr(start, i - start));
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

const std::unordered_set<std::string_view>& StopWords() {
  // The entries are lower case because TextToVector lowers the text before the lookup.
  static const std::unordered_set<std::string_view> words = {
      "как",     "что",   "это",   "для",    "чтобы",  "можно",   "нужно",    "который", "которая",
      "которые", "если",  "при",   "без",    "после",  "только",  "также",    "ещё",     "очень",
      "будет",   "есть",  "быть",  "своем",  "помоги", "объясни", "расскажи", "напиши",  "сделай",
      "покажи",  "про",   "и",     "или",    "не",     "в",       "на",       "у",       "за",
      "от",      "из",    "до",    "по",     "мы",     "вы",      "они",      "он",      "она",
      "все",     "свой",  "свои",  "своя",   "моя",    "мой",     "твой",     "the",     "a",
      "an",      "and",   "or",    "of",     "to",     "for",     "in",       "on",      "with",
      "is",      "are",   "was",   "be",     "do",     "does",    "how",      "what",    "why",
      "when",    "where", "which", "please", "help",   "explain", "tell",     "write",   "make",
      "show",
  };
  return words;
}

// Used as a set of single bytes; being ASCII, none of them can match inside a longer UTF-8
// character.
constexpr std::string_view kStripped = ".,!?;:\"'()[]{}";

}  // namespace

std::string Fingerprint(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = NextRune(text, i);
    if (base::IsLetterOrDigitRune(cp)) {
      base::AppendRune(cleaned, base::ToLowerRune(cp));
    } else if (base::IsSpaceRune(cp)) {
      cleaned.append(text.substr(start, i - start));
    } else {
      // Punctuation separates words: "don't" becomes "don" and "t".
      cleaned += ' ';
    }
  }
  std::vector<std::string> words = Fields(cleaned);
  // Sorting removes the word order, so "Sort a list?" and "a list, sort" both become "a list
  // sort". Repeated words are kept and change the hash. Texts without a letter or digit all share
  // the hash of the empty text.
  std::sort(words.begin(), words.end());
  std::string joined;
  for (size_t k = 0; k < words.size(); ++k) {
    if (k > 0) joined += ' ';
    joined += words[k];
  }
  return base::Sha256Hex(joined);
}

Vector TextToVector(std::string_view text) {
  Vector counts;
  for (std::string& word : Fields(base::ToLowerText(text))) {
    const size_t first = word.find_first_not_of(kStripped);
    if (first == std::string::npos) continue;
    const size_t last = word.find_last_not_of(kStripped);
    std::string trimmed = word.substr(first, last - first + 1);
    // The size is in bytes: a single ASCII letter is dropped here, while a single Cyrillic letter
    // has 2 bytes and is dropped only if it is a stop word.
    if (trimmed.size() <= 1 || StopWords().contains(trimmed)) continue;
    counts[trimmed] += 1;
  }
  double sum = 0;
  for (const auto& [word, count] : counts) sum += count * count;
  if (sum > 0) {
    // Scales the vector to length 1: counts of 2 and 1 become about 0.894 and 0.447. With no words
    // left the vector stays empty.
    const double norm = std::sqrt(sum);
    for (auto& [word, count] : counts) count /= norm;
  }
  return counts;
}

// Cosine of the angle between the vectors; only shared words add to the dot product. "sort list"
// and "sort array" share one word of weight 0.707, which gives 0.5. The lengths are computed here,
// so the inputs need not be normalised.
double Similarity(const Vector& question, const Vector& other) {
  double dot = 0;
  double norm_q = 0;
  double norm_o = 0;
  for (const auto& [word, weight] : question) {
    norm_q += weight * weight;
    if (auto it = other.find(word); it != other.end()) dot += weight * it->second;
  }
  for (const auto& [word, weight] : other) norm_o += weight * weight;
  // An empty vector matches nothing, and returning early avoids 0 / 0.
  if (norm_q == 0 || norm_o == 0) return 0;
  return dot / (std::sqrt(norm_q) * std::sqrt(norm_o));
}

}  // namespace quorel::cache
