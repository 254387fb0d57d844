#pragma once
// The search sources: their keys and labels, and the choice of three of them
// by the words of a query. Pure functions, thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::websearch {

inline constexpr size_t kMaxSources = 3;
inline constexpr int kResultsPerSource = 5;

// The question-and-answer sites that a query's words can select, in the order
// they are tried.
inline constexpr std::string_view kStackExchangeSites[] = {
    "cooking", "travel", "health", "gardening", "parenting", "music", "money", "chess"};

// Exactly three source keys, "wikipedia" first: code questions add
// "stackoverflow" and "github", science "arxiv", news "gnews" and "hn", a
// question-and-answer site its key, then "gnews", "reddit", "hn", "ddg" fill up.
std::vector<std::string> SelectSources(std::string_view query);

// The question-and-answer site named by a whole word of the query, if any.
std::optional<std::string> StackExchangeSite(std::string_view query);

// The display label of a source key ("Wikipedia", "StackExchange:cooking"); empty
// for a key that names no source.
std::string SourceLabel(std::string_view key);

}  // namespace quorel::websearch
