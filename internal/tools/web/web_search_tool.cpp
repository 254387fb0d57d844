/*
 * Turns JSON arguments into a web search and its outcome into text. WebSearchTool decodes the
 * query, looks up an aggregator in the call's context and hands that same context to the search,
 * so a cancellation reaches it. Undecodable arguments leave as an error, while a failed or empty
 * search comes back as an ordinary text value.
 */
#include "internal/tools/web/web_search_tool.h"

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"

namespace quorel::tools {
namespace {

// Private to this file, so the aggregator goes in and out of a context through the two functions
// below.
const base::ContextKey<websearch::Aggregator*> kAggregatorKey;

}  // namespace

std::string FormatSearchResults(std::string_view query,
                                const std::vector<websearch::Result>& hits) {
  std::string out = fmt::format("Search results for {}:\n\n", base::Quote(query));
  for (size_t i = 0; i < hits.size(); ++i) {
    const websearch::Result& hit = hits[i];
    out += fmt::format("{}.", i + 1);
    if (!hit.source.empty()) out += fmt::format(" [{}]", hit.source);
    out += fmt::format(" [{}]({})\n", hit.title, hit.url);
    if (!hit.snippet.empty()) out += fmt::format("   {}\n", hit.snippet);
    out += "\n";
  }
  return out;
}

base::Result<std::string> WebSearchTool(const base::Context& ctx, std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  std::string query;
  QUOREL_RETURN_IF_ERROR(decoder.Get("query", query));
  base::Result<std::vector<websearch::Result>> hits =
      SearchAggregatorFromContext(ctx).Search(ctx, query);
  if (!hits) return fmt::format("web search: {}", hits.error().What());
  if (hits->empty()) {
    return fmt::format("No results for {}. Try web_fetch with a specific URL.", base::Quote(query));
  }
  return FormatSearchResults(query, *hits);
}

base::Context WithSearchAggregator(const base::Context& ctx, websearch::Aggregator* aggregator) {
  return base::WithValue(ctx, kAggregatorKey, aggregator);
}

websearch::Aggregator& SearchAggregatorFromContext(const base::Context& ctx) {
  websearch::Aggregator* const* aggregator = ctx.Value(kAggregatorKey);
  // A context without the key and one holding a null pointer both fall through to the shared
  // aggregator.
  if (aggregator != nullptr && *aggregator != nullptr) return **aggregator;
  // Built once, by the first call that gets here, even if threads race; release() means it is not
  // destroyed at exit.
  static websearch::Aggregator* shared = websearch::New().release();
  return *shared;
}

}  // namespace quorel::tools
