#pragma once
// Reading of each search source's answer into hits. Pure functions,
// thread-safe; an answer that does not decode is an error.

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/websearch/result.h"

namespace quorel::websearch {

// Encyclopedia search: query.search[] {title, snippet}; each hit's address is
// `site` + "/wiki/" + the title with "_" for spaces, escaped as a path segment.
base::Result<std::vector<Result>> ReadWikipediaAnswer(std::string_view body, std::string_view site);
// News index: articles[] {title, url}.
base::Result<std::vector<Result>> ReadNewsAnswer(std::string_view body);
// Forum feed (RSS): channel/item {title, link, description}.
base::Result<std::vector<Result>> ReadRedditAnswer(std::string_view body);
// Repository search: items[] {full_name, html_url, description}.
base::Result<std::vector<Result>> ReadGithubAnswer(std::string_view body);
// Question-and-answer search: items[] {title, link}, labelled `label`.
base::Result<std::vector<Result>> ReadStackExchangeAnswer(std::string_view body,
                                                          std::string_view label);
// Preprint feed (Atom): entry {title, id, summary}.
base::Result<std::vector<Result>> ReadArxivAnswer(std::string_view body);
// News aggregator search: hits[] {title, url}; hits without a title are skipped.
base::Result<std::vector<Result>> ReadHackerNewsAnswer(std::string_view body);
// Instant answer: {AbstractText, AbstractURL}, titled with the query; none
// when the text is empty.
base::Result<std::vector<Result>> ReadInstantAnswer(std::string_view body, std::string_view query);

// The first `max_bytes` bytes of `s` without splitting a character, followed
// by "…" when `s` was longer.
std::string CutWithEllipsis(std::string_view s, size_t max_bytes);

}  // namespace quorel::websearch
