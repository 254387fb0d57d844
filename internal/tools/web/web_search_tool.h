#pragma once
// The web_search tool: a query through the search aggregator, hits listed as
// numbered Markdown links. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/websearch/aggregator.h"

namespace quorel::tools {

// web_search {query}. Errors: "invalid args: ...". A failed search is the
// result "web search: ..."; no hits: "No results for \"q\". Try web_fetch with
// a specific URL."
base::Result<std::string> WebSearchTool(const base::Context& ctx, std::string_view args);

// "Search results for \"q\":", an empty line, then per hit
// "1. [Source] [title](url)" with the snippet on an indented line, and an empty line.
std::string FormatSearchResults(std::string_view query, const std::vector<websearch::Result>& hits);

// Puts the aggregator web_search uses into a call's context (borrowed: it
// must outlive the call). Without one, one aggregator with the default
// settings serves the whole process, so its cache answers repeated queries.
base::Context WithSearchAggregator(const base::Context& ctx, websearch::Aggregator* aggregator);
websearch::Aggregator& SearchAggregatorFromContext(const base::Context& ctx);

}  // namespace quorel::tools
