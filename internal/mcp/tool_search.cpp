/*
 * Turns a plain-language query into a ranked list of tools, and keeps the manager's deferred and
 * hot flags. SearchTools reduces the query to concept tokens, calls EnsureCatalog before
 * ListTools, and hands the result to RankTools. Query words and tool texts go through the same
 * CanonicalWord, so "make picture" can meet a tool described with "create image". The ranking
 * functions share no mutable state; the flag maps are read and changed under mu_.
 */
#include "internal/mcp/tool_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/text.h"

namespace quorel::mcp {
namespace {

constexpr size_t kDefaultSearchLimit = 10;

constexpr std::array<std::string_view, 53> kStopWords = {
    "a",    "an",   "the", "of",    "from",       "to",    "in",    "on",    "at",
    "for",  "with", "and", "or",    "is",         "it",    "this",  "that",  "my",
    "me",   "by",   "as",  "into",  "please",     "can",   "could", "you",   "i",
    "need", "want", "how", "what",  "which",      "there", "в",     "на",    "из",
    "по",   "с",    "и",   "или",   "мне",        "мой",   "для",   "чтобы", "это",
    "как",  "что",  "где", "можно", "пожалуйста", "надо",  "нужно", "давай"};

struct Synonym {
  std::string_view word;
  std::string_view concept_word;
};
// Whole words only, tried before the stems and the plural rule. "docs" needs its own entry because
// four letters are too short for that rule.
constexpr std::array<Synonym, 35> kSynonyms = {{
    {"make", "create"},        {"makes", "create"},        {"making", "create"},
    {"generate", "create"},    {"build", "create"},        {"produce", "create"},
    {"new", "create"},         {"edit", "edit"},           {"modify", "edit"},
    {"change", "edit"},        {"update", "edit"},         {"open", "open"},
    {"load", "open"},          {"save", "save"},           {"store", "save"},
    {"draw", "draw"},          {"paint", "draw"},          {"sketch", "draw"},
    {"picture", "image"},      {"photo", "image"},         {"graphic", "image"},
    {"doc", "document"},       {"docx", "document"},       {"docs", "document"},
    {"slide", "presentation"}, {"slides", "presentation"}, {"table", "spreadsheet"},
    {"grid", "spreadsheet"},   {"delete", "delete"},       {"remove", "delete"},
    {"insert", "add"},         {"append", "add"},          {"find", "find"},
    {"search", "find"},        {"locate", "find"},
}};

struct Stem {
  std::string_view stem;
  std::string_view concept_word;
};
// Prefixes, so one entry covers many endings: "таблицу" and "таблицы" both give "spreadsheet".
// Keep the array size equal to the number of entries: a larger size would add empty stems, and
// every word starts with an empty stem.
constexpr std::array<Stem, 28> kRussianStems = {{
    {"сдела", "create"},
    {"созда", "create"},
    {"сгенерир", "create"},
    {"постро", "create"},
    {"откр", "open"},
    {"загруз", "open"},
    {"сохран", "save"},
    {"измен", "edit"},
    {"редактир", "edit"},
    {"правь", "edit"},
    {"нарис", "draw"},
    {"рису", "draw"},
    {"картин", "image"},
    {"изображен", "image"},
    {"фото", "image"},
    {"документ", "document"},
    {"презентац", "presentation"},
    {"слайд", "presentation"},
    {"таблиц", "spreadsheet"},
    {"удал", "delete"},
    {"добав", "add"},
    {"встав", "add"},
    {"найд", "find"},
    {"поиск", "find"},
    {"ищи", "find"},
    {"страниц", "page"},
    {"печат", "print"},
    {"текст", "text"},
}};

bool IsStopWord(std::string_view w) { return std::ranges::find(kStopWords, w) != kStopWords.end(); }

const std::string_view* SynonymOf(std::string_view w) {
  for (const Synonym& s : kSynonyms) {
    if (s.word == w) return &s.concept_word;
  }
  return nullptr;
}

// The search document of one tool.
struct ToolText {
  // Points into the caller's tool list, which must stay alive and unmoved while this document is
  // in use.
  const Tool* tool;
  std::string name;  // full name, lower case
  std::set<std::string, std::less<>> name_set;
  std::set<std::string, std::less<>> desc_set;
  std::string name_word;  // the tool's own name, lower case

  // Gives RankTools its document frequency. The substring test on the name catches parts of joined
  // words: "file" is found in "readfile", which SplitWords keeps whole.
  bool Matches(const std::string& token) const {
    return name_set.contains(token) || name.find(token) != std::string::npos ||
           desc_set.contains(token);
  }
};

ToolText NewToolText(const Tool& tool) {
  return ToolText{&tool, base::ToLowerText(tool.full_name), CanonicalSet(tool.full_name),
                  CanonicalSet(tool.description), base::ToLowerText(tool.name)};
}

}  // namespace

std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  while (!text.empty()) {
    base::DecodedRune d = base::DecodeRune(text);
    text.remove_prefix(d.size);
    if (base::IsLetterOrDigitRune(d.rune)) {
      base::AppendRune(current, base::ToLowerRune(d.rune));
    } else if (!current.empty()) {
      words.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next word.
      current.clear();
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

std::string CanonicalWord(std::string_view w) {
  if (const std::string_view* c = SynonymOf(w)) return std::string(*c);
  for (const Stem& s : kRussianStems) {
    if (w.starts_with(s.stem)) return std::string(s.concept_word);
  }
  // "photos" becomes "photo" and then "image", while "class" stays whole. The result need not be a
  // real word: "status" becomes "statu", but in query and tool text alike.
  if (w.size() >= 5 && w.ends_with('s') && !w.ends_with("ss")) {
    std::string_view shorter = w.substr(0, w.size() - 1);
    if (const std::string_view* c = SynonymOf(shorter)) return std::string(*c);
    return std::string(shorter);
  }
  return std::string(w);
}

std::set<std::string, std::less<>> CanonicalSet(std::string_view text) {
  std::set<std::string, std::less<>> out;
  for (const std::string& w : SplitWords(text)) {
    if (IsStopWord(w)) continue;
    out.insert(CanonicalWord(w));
  }
  return out;
}

std::vector<std::string> QueryTokens(std::string_view query) {
  std::vector<std::string> tokens;
  for (const std::string& w : SplitWords(query)) {
    // Counts runes, not bytes: one Cyrillic letter takes two bytes in UTF-8 and would pass a
    // size() test.
    if (base::CountRunes(w) < 2 || IsStopWord(w)) continue;
    std::string token = CanonicalWord(w);
    if (token.empty() || std::ranges::find(tokens, token) != tokens.end()) continue;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

std::vector<Tool> RankTools(const std::vector<Tool>& candidates,
                            const std::vector<std::string>& tokens, size_t limit) {
  std::vector<ToolText> docs;
  docs.reserve(candidates.size());
  for (const Tool& tool : candidates) docs.push_back(NewToolText(tool));
  const double n = static_cast<double>(docs.size());

  std::vector<double> weights(tokens.size(), 0);
  for (size_t t = 0; t < tokens.size(); ++t) {
    size_t df =
        std::ranges::count_if(docs, [&](const ToolText& d) { return d.Matches(tokens[t]); });
    // Rarer tokens weigh more: among 10 tools, one match gives log2(11), about 3.46, and ten
    // matches give log2(2) = 1. Without a match the weight stays 0, which avoids a division by
    // zero and marks the token to be skipped below.
    if (df > 0) weights[t] = std::log2(n / static_cast<double>(df) + 1);
  }

  struct Scored {
    const Tool* tool;
    double score;
  };
  std::vector<Scored> scored;
  for (const ToolText& doc : docs) {
    double sum = 0;
    size_t matched = 0;
    for (size_t t = 0; t < tokens.size(); ++t) {
      if (weights[t] == 0) continue;
      const std::string& token = tokens[t];
      // Only the best grade counts for a token: a whole word of the name is worth 3 weights, a
      // part of the name 1.5, a description word 1.
      if (token == doc.name_word || doc.name_set.contains(token)) {
        sum += 3 * weights[t];
      } else if (doc.name.find(token) != std::string::npos) {
        sum += 1.5 * weights[t];
      } else if (doc.desc_set.contains(token)) {
        sum += weights[t];
      } else {
        continue;
      }
      ++matched;
    }
    if (matched == 0) continue;
    // Covering more of the query raises the score by up to half: one of two tokens multiplies the
    // sum by 1.25, both by 1.5. tokens can't be empty here, since matched is above zero.
    double score =
        sum * (1 + 0.5 * static_cast<double>(matched) / static_cast<double>(tokens.size()));
    if (score > 0) scored.push_back({doc.tool, score});
  }
  std::ranges::stable_sort(scored, [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.tool->full_name < b.tool->full_name;
  });
  std::vector<Tool> out;
  for (const Scored& s : scored) {
    if (out.size() == limit) break;
    out.push_back(*s.tool);
  }
  return out;
}

// ---- the manager's side: flags, catalogue probe, search ----

void Manager::DeferDiscovery(std::span<const std::string> names) {
  {
    // The inner block releases mu_ before the log call.
    std::lock_guard lock(mu_);
    for (const std::string& name : names) deferred_[name] = true;
  }
  base::Log("mcp", "deferred {} server(s)", names.size());
}

bool Manager::IsDeferred(std::string_view name) const {
  std::lock_guard lock(mu_);
  return deferred_.contains(name);
}

void Manager::SetHot(std::string_view name, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    hot_[std::string(name)] = true;
  } else if (auto it = hot_.find(name); it != hot_.end()) {
    // The entry must go rather than turn false, because IsHot only asks whether the key exists.
    // Switching off an unknown name does nothing.
    hot_.erase(it);
  }
}

bool Manager::IsHot(std::string_view name) const {
  std::lock_guard lock(mu_);
  return hot_.contains(name);
}

std::vector<Tool> Manager::SearchTools(const base::Context& ctx, std::string_view query,
                                       int limit) {
  std::vector<std::string> tokens = QueryTokens(query);
  // A query of stop words alone, such as "please can you", ends here before the catalogue is
  // touched.
  if (tokens.empty()) return {};
  EnsureCatalog(ctx);
  std::vector<Tool> candidates = ListTools();
  if (candidates.empty()) return {};
  // A zero or negative limit means the default of 10, which also keeps a negative value from
  // becoming huge in the cast to size_t.
  return RankTools(candidates, tokens,
                   limit <= 0 ? kDefaultSearchLimit : static_cast<size_t>(limit));
}

}  // namespace quorel::mcp
