/*
 * Checks the web search tool from JSON arguments to finished text, using an actual aggregator
 * pointed at a local HTTP server. The routes play the sources' answers, and the context carries
 * the aggregator into the tool. That context holds a bare pointer, so server and aggregator are
 * declared first and outlive the calls. The formatter is also tested directly, without a server.
 */
#include "internal/tools/web/web_search_tool.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"

namespace quorel::tools {
namespace {

using base::testing::HttpRequest;
using base::testing::ResponseWriter;
using base::testing::TestHttpServer;

// The eight hosts share one address, so the request path alone decides which canned answer a
// source gets.
websearch::AggregatorSettings LoopbackSettings(const TestHttpServer& server) {
  websearch::AggregatorSettings s;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  s.hosts = websearch::SourceHosts{base, base, base, base, base, base, base, base};
  return s;
}

TEST(WebSearchToolTest, ListsHitsAsNumberedLinks) {
  TestHttpServer server;
  server.Route("GET", "/w/api.php", [](const HttpRequest&, ResponseWriter& w) {
    w.Respond(200,
              R"({"query":{"search":[{"title":"Oslo","snippet":"<b>Capital</b> of Norway"}]}})");
  });
  server.Route("GET", "/api/v2/doc/doc", [](const HttpRequest&, ResponseWriter& w) {
    w.Respond(200, R"({"articles":[{"title":"Snow in Oslo","url":"https://news.example/1"}]})");
  });
  // This source fails, yet the hits of the other two must still be listed, with no error text.
  server.Route("GET", "/search.rss",
               [](const HttpRequest&, ResponseWriter& w) { w.Respond(500, ""); });
  websearch::Aggregator aggregator(LoopbackSettings(server));
  const base::Context ctx = WithSearchAggregator(base::Context::Background(), &aggregator);

  auto out = WebSearchTool(ctx, R"({"query":"weather in Oslo"})");
  ASSERT_TRUE(out.has_value()) << out.error().What();
  const std::string wiki = "http://127.0.0.1:" + std::to_string(server.port()) + "/wiki/Oslo";
  const std::string a = "1. [Wikipedia] [Oslo](" + wiki + ")\n   Capital of Norway\n\n";
  const std::string b = "1. [News] [Snow in Oslo](https://news.example/1)\n\n";
  // The sources' order is the order their answers arrived.
  EXPECT_TRUE(*out == "Search results for \"weather in Oslo\":\n\n" + a +
                          "2. [News] [Snow in Oslo](https://news.example/1)\n\n" ||
              *out == "Search results for \"weather in Oslo\":\n\n" + b + "2. [Wikipedia] [Oslo](" +
                          wiki + ")\n   Capital of Norway\n\n")
      << *out;
}

TEST(WebSearchToolTest, NoHitsAndFailuresAreResults) {
  TestHttpServer server([](const HttpRequest&, ResponseWriter& w) { w.Respond(503, ""); });
  websearch::Aggregator aggregator(LoopbackSettings(server));
  const base::Context ctx = WithSearchAggregator(base::Context::Background(), &aggregator);
  // Sources answering 503 end as "no hits" here, not as a failed search. The quotes inside the
  // query come back escaped.
  EXPECT_EQ(WebSearchTool(ctx, R"({"query":"say \"hi\""})").value(),
            "No results for \"say \\\"hi\\\"\". Try web_fetch with a specific URL.");

  auto [ended, cancel] = base::WithCancel(ctx);
  cancel();
  // With the context cancelled beforehand the search itself fails, and the reason arrives as a
  // value.
  EXPECT_EQ(WebSearchTool(ended, R"({"query":"x"})").value(), "web search: context canceled");
  // A number where a string is expected fails in the decoder, before the search, and is an error
  // rather than a text.
  EXPECT_FALSE(WebSearchTool(ctx, R"({"query":1})").has_value());
}

TEST(WebSearchToolTest, HitWithoutSourceOrSnippet) {
  // The braces fill title, url, snippet and source in that order; an empty source leaves no
  // brackets and an empty snippet no indented line.
  EXPECT_EQ(
      FormatSearchResults("q", {{"T", "https://t", "", ""}, {"U", "https://u", "s", "GitHub"}}),
      "Search results for \"q\":\n\n1. [T](https://t)\n\n2. [GitHub] [U](https://u)\n   s\n\n");
}

}  // namespace
}  // namespace quorel::tools
