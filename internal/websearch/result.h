#pragma once
// Result: one web search hit as the aggregator gives it to its callers.

#include <string>

namespace quorel::websearch {

struct Result {
  std::string title;
  std::string url;
  std::string snippet;  // empty when the source gives none
  std::string source;   // display label of the source ("Wikipedia", "StackExchange:cooking")

  friend bool operator==(const Result&, const Result&) = default;
};

// {"title":...,"url":...,"snippet":...,"source":...}; "snippet" is left out when empty.
std::string ToJson(const Result& r);

}  // namespace quorel::websearch
