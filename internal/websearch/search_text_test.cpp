/*
 * Checks the text side of web search on fixed inputs, without a network: which sources a query
 * selects, how hit addresses are normalised, how duplicates go and sources interleave, and how
 * URLs, snippets and source answers are read. The two table-driven tests loop over their cases
 * under SCOPED_TRACE, so a failure names the input that caused it. Hit builds the merge tests'
 * input and Titles flattens their output, which lets those tests state the expected order as a
 * plain list.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/websearch/merge.h"
#include "internal/websearch/source_answers.h"
#include "internal/websearch/sources.h"
#include "internal/websearch/url_text.h"

namespace quorel::websearch {
namespace {

using ::testing::ElementsAre;

TEST(SelectSourcesTest, ChoosesThreeByKeywords) {
  struct Case {
    std::string_view query;
    std::vector<std::string> want;
  };
  // The order of the wanted keys is compared too, not just the set. "latest quantum research"
  // shows the limit at work: science adds arxiv, news adds gnews, and hn then finds all three
  // places taken. The empty query matches no keyword and shows the plain fill.
  const Case kCases[] = {
      {"weather in Oslo", {"wikipedia", "gnews", "reddit"}},
      {"python error handling", {"wikipedia", "stackoverflow", "github"}},
      {"latest quantum research", {"wikipedia", "arxiv", "gnews"}},
      {"best coffee recipe", {"wikipedia", "cooking", "gnews"}},
      {"rapid transit", {"wikipedia", "stackoverflow", "github"}},  // contains "api"
      {"what was reported", {"wikipedia", "gnews", "hn"}},          // contains "report"
      {"cookbook ideas", {"wikipedia", "gnews", "reddit"}},         // not the word "cook"
      {"CHESS Openings", {"wikipedia", "chess", "gnews"}},
      {"", {"wikipedia", "gnews", "reddit"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(SelectSources(c.query), c.want);
  }
}

TEST(SelectSourcesTest, SiteKeywordsAreWholeWords) {
  EXPECT_EQ(StackExchangeSite("how to bake bread"), "cooking");
  // The hyphen separates words, so the query yields "back" and "pain", both health keywords.
  EXPECT_EQ(StackExchangeSite("my back-pain"), "health");
  EXPECT_EQ(StackExchangeSite("cookbook"), std::nullopt);
  EXPECT_EQ(StackExchangeSite("garden tea"), "cooking");  // the table's order decides
  EXPECT_EQ(SourceLabel("music"), "StackExchange:music");
  EXPECT_EQ(SourceLabel("hn"), "Hacker News");
  // An unknown key is answered with an empty label, not with an error.
  EXPECT_EQ(SourceLabel("bing"), "");
}

TEST(NormalizeUrlTest, DropsNoiseThatDoesNotChangeThePage) {
  struct Case {
    std::string_view url;
    std::string_view want;
  };
  // The wanted values also pin what must survive: the http scheme is not turned into https, id=3
  // stays while its three neighbours go, and the remaining parameters keep their order, so b=2&a=1
  // and a=1&b=2 are different keys.
  const Case kCases[] = {
      {"https://Example.com/Page/", "https://example.com/page"},
      {"https://www.example.com/page", "https://example.com/page"},
      {"http://www.example.com//", "http://example.com"},
      {"https://example.com/p?utm_source=x&id=3&fbclid=abc&ref=home", "https://example.com/p?id=3"},
      {"https://example.com/p?utm_medium=a&&", "https://example.com/p"},
      {"https://example.com/p?b=2&a=1", "https://example.com/p?b=2&a=1"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(NormalizeURL(c.url), c.want);
  }
}

Result Hit(std::string title, std::string url, std::string source) {
  return Result{
      .title = std::move(title), .url = std::move(url), .snippet = "", .source = std::move(source)};
}

std::vector<std::string> Titles(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const Result& r : results) out.push_back(r.title);
  return out;
}

TEST(DedupeAndInterleaveTest, InterleavesSourcesInOrderOfFirstAppearance) {
  std::vector<Result> in;
  for (int i = 1; i <= 3; ++i)
    in.push_back(Hit(fmt::format("A{}", i), fmt::format("a/{}", i), "A"));
  for (int i = 1; i <= 5; ++i)
    in.push_back(Hit(fmt::format("B{}", i), fmt::format("b/{}", i), "B"));
  in.push_back(Hit("C1", "c/1", "C"));
  // Round one takes A1, B1 and C1, which uses up C. Round two gives A2 and B2, round three A3 and
  // B3, and B alone supplies the rest.
  EXPECT_THAT(Titles(DedupeAndInterleave(in)),
              ElementsAre("A1", "B1", "C1", "A2", "B2", "A3", "B3", "B4", "B5"));
}

TEST(DedupeAndInterleaveTest, RemovesDuplicatesByAddressAndTitle) {
  std::vector<Result> in = {
      Hit("Go errors", "https://www.site.com/go?utm_source=feed", "A"),
      Hit("Other", "https://site.com/GO/", "B"),                // same address as the first
      Hit("go  <b>Errors</b>", "https://site.com/other", "A"),  // same title, same source
      Hit("Go errors", "https://elsewhere.com/x", "B"),         // same title, other source: kept
      Hit("No address", "", "A"),
      Hit("no   ADDRESS", "", "C"),  // keyed by title whatever the source
      Hit("", "", "C"),              // neither address nor title
  };
  std::vector<Result> out = DedupeAndInterleave(in);
  // A keeps "Go errors" and "No address" and B keeps its own "Go errors"; interleaving then puts
  // B's hit between the two of A.
  EXPECT_THAT(Titles(out), ElementsAre("Go errors", "Go errors", "No address"));
  EXPECT_EQ(out[0].url, "https://www.site.com/go?utm_source=feed");  // the first one met stays
  EXPECT_EQ(out[1].source, "B");
}

TEST(StripTagsTest, DropsTagsAndTrims) {
  // Only the outer spaces are trimmed; those next to the removed tags stay, so the words do not
  // run together.
  EXPECT_EQ(StripTags(" a <span class=\"searchmatch\">b</span> c "), "a b c");
  EXPECT_EQ(StripTags("x <unclosed"), "x");
}

TEST(UrlTextTest, EscapesAndResolves) {
  EXPECT_EQ(QueryEscape("c++ & go/rust?"), "c%2B%2B+%26+go%2Frust%3F");
  EXPECT_EQ(PathEscape("Go_(programming language)/x"), "Go_%28programming%20language%29%2Fx");
  EXPECT_EQ(PathEscape("AT&T:1=2@$+"), "AT&T:1=2@$+");
  // The last segment and the query of the base are dropped, leaving /a/, and ".." climbs from
  // there to the root. The leading space of the reference is trimmed first.
  EXPECT_EQ(ResolveReference("http://h/a/b?q=1", " ../c ").value(), "http://h/c");
  EXPECT_EQ(ResolveReference("http://h/a/b", "https://other/x").value(), "https://other/x");
  EXPECT_EQ(UrlHost("http://127.0.0.1:8080/x"), "127.0.0.1:8080");
  EXPECT_EQ(UrlHost("https://api.github.com/x"), "api.github.com");
  EXPECT_FALSE(ResolveReference("not a url", "/x").has_value());
}

TEST(CutWithEllipsisTest, NeverSplitsACharacter) {
  EXPECT_EQ(CutWithEllipsis("short", 200), "short");
  // With 199 one-byte letters in front, a limit of 200 falls in the middle of the two-byte "ё".
  // The cut has to step back to 199, and the ellipsis is added on top of the limit.
  std::string text(199, 'a');
  text += "ёж";  // "ё" takes bytes 200 and 201
  EXPECT_EQ(CutWithEllipsis(text, 200), std::string(199, 'a') + "…");
}

TEST(SourceAnswersTest, UndecodableAnswersFail) {
  // Failures cover a body that is not JSON, a list of the wrong type, a field of the wrong type
  // and broken XML. A missing list or an empty abstract is a valid answer with no hits, so callers
  // can tell "nothing found" from "not understood".
  EXPECT_FALSE(ReadNewsAnswer("<html>rate limited</html>").has_value());
  EXPECT_FALSE(ReadGithubAnswer(R"({"items":{"a":1}})").has_value());
  EXPECT_FALSE(ReadGithubAnswer(R"({"items":[{"full_name":5}]})").has_value());
  EXPECT_FALSE(ReadArxivAnswer("not xml <").has_value());
  EXPECT_TRUE(ReadGithubAnswer(R"({"total_count":0})").value().empty());
  EXPECT_TRUE(ReadInstantAnswer(R"({"AbstractText":"","AbstractURL":"u"})", "q").value().empty());
}

}  // namespace
}  // namespace quorel::websearch
