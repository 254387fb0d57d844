/*
 * Chooses which sources to ask for a query and names them for display. SelectSources lower-cases
 * the query, tests it against keyword lists and adds source keys by priority until kMaxSources is
 * reached. Topic keywords match anywhere in the text, while StackExchangeSite compares whole words
 * cut out by Tokenize. The site names in SiteTable must also stand in kStackExchangeSites, since
 * SourceLabel recognises them only from there.
 */
#include "internal/websearch/sources.h"

#include <algorithm>
#include <array>

#include "internal/textnorm/textnorm.h"

namespace quorel::websearch {
namespace {

// These are searched as substrings of the lower-cased query, so entries must be lower case and may
// contain spaces. A short entry also matches inside longer words: "decode" contains "code".
constexpr std::string_view kCodeKeywords[] = {
    "golang",     "python",    "javascript", "go lang", "function",      "library",
    "api",        "code",      "bug",        "error",   "npm",           "docker",
    "kubernetes", "framework", "compile",    "syntax",  "error handling"};

constexpr std::string_view kScienceKeywords[] = {"paper",      "research", "study",
                                                 "arxiv",      "neural",   "scientific",
                                                 "experiment", "quantum",  "clinical trial"};

constexpr std::string_view kNewsKeywords[] = {"news",   "today",  "latest", "released", "announced",
                                              "launch", "update", "report", "event",    "breaking"};

struct SiteWords {
  std::string_view site;
  std::vector<std::string_view> words;
};

// The order is a priority, as the first site with a matching word wins. Words are compared with
// whole tokens, so each must be a single lower-case word; one with a space or hyphen could never
// match.
const std::vector<SiteWords>& SiteTable() {
  static const std::vector<SiteWords> table = {
      {"cooking",
       {"recipe", "cook", "cooking", "bake", "baking", "food", "coffee", "tea", "meal", "dish",
        "ingredient"}},
      {"travel", {"travel", "vacation", "flight", "trip", "hotel", "visa", "tourist"}},
      {"health",
       {"health", "medical", "symptom", "diet", "exercise", "sleep", "pain", "back", "disease",
        "treatment"}},
      {"gardening",
       {"gardening", "plant", "grow", "growing", "soil", "vegetable", "garden", "seed"}},
      {"parenting", {"parenting", "child", "baby", "toddler", "teen", "school", "kids"}},
      {"music", {"music", "guitar", "piano", "song", "compose", "chord"}},
      {"money", {"money", "invest", "investing", "saving", "budget", "tax", "retirement"}},
      {"chess", {"chess", "checkmate", "opening", "endgame", "pawn"}},
  };
  return table;
}

template <size_t N>
bool ContainsAny(std::string_view text, const std::string_view (&keywords)[N]) {
  return std::any_of(std::begin(keywords), std::end(keywords),
                     [&](std::string_view k) { return text.find(k) != std::string_view::npos; });
}

// Runs of a-z, 0-9 and bytes outside ASCII; everything else separates.
std::vector<std::string_view> Tokenize(std::string_view lowered) {
  std::vector<std::string_view> words;
  size_t start = std::string_view::npos;
  // The loop runs one step past the end, where word_char is false, so that a word reaching the end
  // of the text is also stored.
  for (size_t i = 0; i <= lowered.size(); ++i) {
    const bool word_char = i < lowered.size() && ((lowered[i] >= 'a' && lowered[i] <= 'z') ||
                                                  (lowered[i] >= '0' && lowered[i] <= '9') ||
                                                  static_cast<unsigned char>(lowered[i]) >= 0x80);
    if (word_char && start == std::string_view::npos) start = i;
    if (!word_char && start != std::string_view::npos) {
      words.push_back(lowered.substr(start, i - start));
      start = std::string_view::npos;
    }
  }
  return words;
}

}  // namespace

std::optional<std::string> StackExchangeSite(std::string_view query) {
  const std::string lowered = textnorm::Lower(query);
  const std::vector<std::string_view> words = Tokenize(lowered);
  // The outer loop goes over sites, not over the query's words, so the position in the query does
  // not matter: "music school" gives "parenting", whose row comes before "music".
  for (const SiteWords& entry : SiteTable()) {
    for (std::string_view keyword : entry.words) {
      if (std::find(words.begin(), words.end(), keyword) != words.end()) {
        return std::string(entry.site);
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> SelectSources(std::string_view query) {
  const std::string q = textnorm::Lower(query);
  std::vector<std::string> keys = {"wikipedia"};
  // Keys that come too late or are already present are ignored, which makes the order of the calls
  // below the order of priority. "study of sleep" adds arxiv, then health, and leaves no place for
  // the fill.
  auto add = [&](std::string_view key) {
    if (keys.size() >= kMaxSources) return;
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) return;
    keys.emplace_back(key);
  };
  if (ContainsAny(q, kCodeKeywords)) {
    add("stackoverflow");
    add("github");
  }
  if (ContainsAny(q, kScienceKeywords)) add("arxiv");
  if (ContainsAny(q, kNewsKeywords)) {
    add("gnews");
    add("hn");
  }
  if (std::optional<std::string> site = StackExchangeSite(query)) add(*site);
  // Four distinct keys are offered and at most two places are open, so the list always ends with
  // exactly three.
  for (std::string_view key : {"gnews", "reddit", "hn", "ddg"}) add(key);
  return keys;
}

std::string SourceLabel(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kLabels = {{
      {"wikipedia", "Wikipedia"},
      {"gnews", "News"},
      {"reddit", "Reddit"},
      {"github", "GitHub"},
      {"stackoverflow", "StackOverflow"},
      {"arxiv", "arXiv"},
      {"hn", "Hacker News"},
      {"ddg", "DuckDuckGo"},
  }};
  // Keys are compared exactly, including case. "stackoverflow" is found here and so gets its own
  // label, without the "StackExchange:" prefix that the sites below receive.
  for (const auto& [k, label] : kLabels) {
    if (k == key) return std::string(label);
  }
  for (std::string_view site : kStackExchangeSites) {
    if (site == key) return "StackExchange:" + std::string(key);
  }
  return "";
}

}  // namespace quorel::websearch
