#pragma once
// Ranking of MCP tools for a plain-language query in English or Russian:
// word splitting, stop words, synonyms and Russian stems mapped to concept
// words, and an IDF-weighted score that favours the tool's own name.
// Pure functions; thread-safe.

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/mcp/manager.h"

namespace quorel::mcp {

// Lower-cased maximal runs of letters and digits of any script.
std::vector<std::string> SplitWords(std::string_view text);

// The concept a word stands for ("make" -> "create", "картинку" -> "image",
// "documents" -> "document"); the word itself when none applies.
std::string CanonicalWord(std::string_view word);

// The canonical words of the text's words that are not stop words.
std::set<std::string, std::less<>> CanonicalSet(std::string_view text);

// The query's distinct canonical tokens in query order, without stop words
// and one-character words.
std::vector<std::string> QueryTokens(std::string_view query);

// The candidates that match the tokens, best first (ties by full name), at most `limit`.
std::vector<Tool> RankTools(const std::vector<Tool>& candidates,
                            const std::vector<std::string>& tokens, size_t limit);

}  // namespace quorel::mcp
