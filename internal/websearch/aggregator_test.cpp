/*
 * Tests the aggregator end to end over real HTTP against a local server that plays all eight
 * sources. The sources share one address there and are told apart by path, so a test changes one
 * source's behaviour by replacing its route. The fixture registers a canned answer for each path;
 * a test then calls Search or AskSource and checks both the hits and the requests the server
 * recorded. Cache ages are moved by a fake clock instead of waiting. The concurrent test stands
 * outside the fixture, with its own server and the system clock.
 */
#include "internal/websearch/aggregator.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"

namespace quorel::websearch {
namespace {

using base::testing::HttpRequest;
using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Answers shaped like the public services' own.
constexpr std::string_view kWikipediaAnswer = R"json({"batchcomplete":"","continue":{"sroffset":5},
 "query":{"searchinfo":{"totalhits":1234},"search":[
  {"ns":0,"title":"Exception handling","pageid":1,"size":100,
   "snippet":"In <span class=\"searchmatch\">Python</span>, errors are raised","timestamp":"2024-01-01T00:00:00Z"},
  {"ns":0,"title":"Python (programming language)","pageid":2,"snippet":"A language"}]}})json";

// Neither item has body text, so the expected snippets are empty. The second has only a link and a
// title, which is enough for a hit.
constexpr std::string_view kStackOverflowAnswer = R"json({"items":[
  {"tags":["python"],"owner":{"display_name":"x"},"is_answered":true,"score":10,
   "link":"https://stackoverflow.com/questions/1/how-to-catch","title":"How to catch every exception?"},
  {"link":"https://stackoverflow.com/questions/2/raise","title":"When to raise?"}],
 "has_more":true,"quota_max":300,"quota_remaining":299})json";

// The null description of the second repository must read as an empty snippet, not as an error.
constexpr std::string_view kGithubAnswer =
    R"json({"total_count":2,"incomplete_results":false,"items":[
  {"id":1,"full_name":"psf/requests","html_url":"https://github.com/psf/requests",
   "description":"A simple HTTP library","stargazers_count":5},
  {"id":2,"full_name":"x/y","html_url":"https://github.com/x/y","description":null}]})json";

constexpr std::string_view kNewsAnswer = R"json({"articles":[
  {"url":"https://news.example/a","url_mobile":"","title":"Oslo weather warning",
   "seendate":"20240101T000000Z","domain":"news.example","language":"English"}]})json";

// The two items differ in escaping: the CDATA description must come out as it stands, tags and
// `&amp;` included, while the title `Rain &amp; more` must be decoded to `Rain & more`. The
// channel's own title lies outside the items and must not become a hit.
constexpr std::string_view kRedditAnswer = R"json(<?xml version="1.0" encoding="UTF-8"?>
<rss version="2.0"><channel><title>search results</title>
<item><title>Oslo in winter?</title><link>https://www.reddit.com/r/oslo/1</link>
<description><![CDATA[<p>Cold &amp; dark</p>]]></description></item>
<item><title>Rain &amp; more</title><link>https://www.reddit.com/r/oslo/2</link><description>wet</description></item>
</channel></rss>)json";

// The entry's title and summary are padded with white space. The ends must be trimmed, while the
// three spaces inside the title stay. The title of the feed itself must not become a hit.
constexpr std::string_view kArxivAnswer = R"json(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:opensearch="http://a9.com/-/spec/opensearch/1.1/">
  <title type="html">ArXiv Query</title>
  <opensearch:totalResults>1</opensearch:totalResults>
  <entry>
    <id>http://arxiv.org/abs/2401.00001v1</id>
    <title>
      Quantum   research today
    </title>
    <summary>  We study things.  </summary>
    <author><name>A. Author</name></author>
  </entry>
</feed>)json";

// Of these three hits two survive: the one with a null title is dropped, while the one with a null
// url is kept with an empty url.
constexpr std::string_view kHackerNewsAnswer = R"json({"hits":[
  {"objectID":"1","title":"Quantum chip released","url":"https://hn.example/1","points":10},
  {"objectID":"2","title":null,"url":"https://hn.example/comment"},
  {"objectID":"3","title":"Ask HN: quantum?","url":null}],"nbHits":3,"page":0})json";

// The text is in AbstractText while Abstract is empty. The heading differs from the query used in
// the test, which shows that the hit's title comes from the query.
constexpr std::string_view kInstantAnswer = R"json({"Abstract":"","AbstractSource":"Wikipedia",
 "AbstractText":"Oslo is the capital of Norway.","AbstractURL":"https://en.wikipedia.org/wiki/Oslo",
 "Heading":"Oslo","RelatedTopics":[]})json";

// Gives each test a server on which every source answers well, plus a clock that moves only when
// told. Both are members, so they outlive an Aggregator created in the test body, which borrows
// the clock.
class AggregatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Answer("/w/api.php", kWikipediaAnswer);
    Answer("/2.3/search/advanced", kStackOverflowAnswer);
    Answer("/search/repositories", kGithubAnswer);
    Answer("/api/v2/doc/doc", kNewsAnswer);
    Answer("/search.rss", kRedditAnswer);
    Answer("/api/query", kArxivAnswer);
    Answer("/api/v1/search", kHackerNewsAnswer);
    Answer("/", kInstantAnswer);
  }

  // Registers a 200 answer for `path`; calling it again later lets a source recover in the middle
  // of a test. The handler keeps only a view of `body`, so the text must outlive the server, as
  // the constants above do. The XML answers are sent as JSON too, which does no harm because Get
  // ignores the content type.
  void Answer(const std::string& path, std::string_view body) {
    server_.Route("GET", path, [body](const HttpRequest&, ResponseWriter& w) {
      w.Respond(200, body, {{"Content-Type", "application/json"}});
    });
  }

  AggregatorSettings Settings() {
    AggregatorSettings s;
    const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
    // One address for all eight hosts, so the order of the fields does not matter here.
    s.hosts = SourceHosts{base, base, base, base, base, base, base, base};
    s.clock = &clock_;
    return s;
  }

  // Selects by path because a search asks its sources in parallel, so the position of a request in
  // the server's list is not predictable.
  std::vector<HttpRequest> RequestsTo(std::string_view path) {
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : server_.Requests()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }

  base::testing::FakeClock clock_;
  TestHttpServer server_;
};

std::vector<std::string> Titles(const std::vector<Result>& results) {
  std::vector<std::string> out;
  for (const Result& r : results) out.push_back(r.title);
  return out;
}

TEST_F(AggregatorTest, CodeQuestionAsksEncyclopediaQuestionsAndRepositories) {
  Aggregator aggregator(Settings());
  auto results = aggregator.Search(base::Context::Background(), "python error handling");
  ASSERT_TRUE(results.has_value()) << results.error().What();

  const std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  // Three sources with two hits each, none of them duplicates.
  ASSERT_EQ(results->size(), 6u);
  // One hit of each source in turn; the order of the sources is the order
  // their answers arrived, so compare per source.
  std::map<std::string, std::vector<Result>> by_source;
  for (const Result& r : *results) by_source[r.source].push_back(r);
  // The links are built from the titles: spaces become underscores and the parentheses are escaped
  // as %28 and %29. The highlighting tags are gone from the first snippet.
  EXPECT_THAT(by_source["Wikipedia"],
              ElementsAre(Result{"Exception handling", base + "/wiki/Exception_handling",
                                 "In Python, errors are raised", "Wikipedia"},
                          Result{"Python (programming language)",
                                 base + "/wiki/Python_%28programming_language%29", "A language",
                                 "Wikipedia"}));
  EXPECT_THAT(
      by_source["StackOverflow"],
      ElementsAre(Result{"How to catch every exception?",
                         "https://stackoverflow.com/questions/1/how-to-catch", "", "StackOverflow"},
                  Result{"When to raise?", "https://stackoverflow.com/questions/2/raise", "",
                         "StackOverflow"}));
  EXPECT_THAT(by_source["GitHub"],
              ElementsAre(Result{"psf/requests", "https://github.com/psf/requests",
                                 "A simple HTTP library", "GitHub"},
                          Result{"x/y", "https://github.com/x/y", "", "GitHub"}));
  // Compares the pairs 0-1, 1-2 and 2-0, so the first three hits must come from three different
  // sources, whatever their order.
  for (size_t i = 0; i < 3; ++i) EXPECT_NE((*results)[i].source, (*results)[(i + 1) % 3].source);

  auto wiki = RequestsTo("/w/api.php");
  ASSERT_EQ(wiki.size(), 1u);
  // Spaces are sent as `+`, and the limit of 5 hits appears under a different parameter name for
  // each source.
  EXPECT_EQ(wiki[0].query,
            "action=query&list=search&srsearch=python+error+handling&format=json&srlimit=5");
  EXPECT_EQ(wiki[0].Header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) quorel-agent");
  auto so = RequestsTo("/2.3/search/advanced");
  ASSERT_EQ(so.size(), 1u);
  EXPECT_EQ(so[0].query,
            "order=desc&sort=relevance&q=python+error+handling&site=stackoverflow&pagesize=5");
  auto gh = RequestsTo("/search/repositories");
  ASSERT_EQ(gh.size(), 1u);
  EXPECT_EQ(gh[0].query, "q=python+error+handling&sort=stars&per_page=5");
}

// Calls AskSource directly, so each reader is tested without depending on which sources a query
// would select. Each row gives the exact query string the source must receive and the hits its
// canned answer must yield.
TEST_F(AggregatorTest, EachSourceReadsItsOwnAnswerForm) {
  // An empty `path` marks a key that must lead to no request at all.
  struct Case {
    std::string_view key;
    std::string_view query;
    std::string_view path;
    std::string_view want_query;
    std::vector<Result> want;
  };
  const std::vector<Case> cases = {
      {"gnews",
       "oslo",
       "/api/v2/doc/doc",
       "query=oslo&mode=artlist&maxrecords=5&format=json",
       {{"Oslo weather warning", "https://news.example/a", "", "News"}}},
      {"reddit",
       "oslo",
       "/search.rss",
       "q=oslo&sort=relevance&limit=5",
       {{"Oslo in winter?", "https://www.reddit.com/r/oslo/1", "<p>Cold &amp; dark</p>", "Reddit"},
        {"Rain & more", "https://www.reddit.com/r/oslo/2", "wet", "Reddit"}}},
      {"arxiv",
       "quantum",
       "/api/query",
       "search_query=all:quantum&start=0&max_results=5",
       {{"Quantum   research today", "http://arxiv.org/abs/2401.00001v1", "We study things.",
         "arXiv"}}},
      {"hn",
       "quantum",
       "/api/v1/search",
       "query=quantum&hitsPerPage=5",
       {{"Quantum chip released", "https://hn.example/1", "", "Hacker News"},
        {"Ask HN: quantum?", "", "", "Hacker News"}}},
      {"ddg",
       "Oslo Norway",
       "/",
       "q=Oslo+Norway&format=json&no_html=1&skip_disambig=1",
       {{"Oslo Norway", "https://en.wikipedia.org/wiki/Oslo", "Oslo is the capital of Norway.",
         "DuckDuckGo"}}},
      {"cooking",
       "tea",
       "/2.3/search/advanced",
       "order=desc&sort=relevance&q=tea&site=cooking&pagesize=5",
       {{"How to catch every exception?", "https://stackoverflow.com/questions/1/how-to-catch", "",
         "StackExchange:cooking"},
        {"When to raise?", "https://stackoverflow.com/questions/2/raise", "",
         "StackExchange:cooking"}}},
      {"bing", "x", "", "", {}},
  };
  Aggregator aggregator(Settings());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The count before the call picks out the request this row causes, as all rows share one
    // server and its list of requests.
    const size_t before = server_.RequestCount();
    auto got = aggregator.AskSource(base::Context::Background(), c.key, c.query);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(*got, c.want);
    if (c.path.empty()) {
      // An unknown key is a success with no hits, and nothing may reach the server.
      EXPECT_EQ(server_.RequestCount(), before);
      continue;
    }
    HttpRequest request = server_.WaitForRequest(before);
    EXPECT_EQ(request.path, c.path);
    EXPECT_EQ(request.query, c.want_query);
  }
}

// Of the three sources asked, one answers 503, one hangs and one works. The search must still
// succeed with the hits of the working one.
TEST_F(AggregatorTest, FailingAndSlowSourcesGiveNoHitsAndAreLogged) {
  server_.Route("GET", "/search/repositories", [](const HttpRequest&, ResponseWriter& w) {
    w.Respond(503, "{\"message\":\"busy\"}");
  });
  server_.Route("GET", "/2.3/search/advanced", [](const HttpRequest&, ResponseWriter& w) {
    w.Sleep(std::chrono::seconds(30));  // woken when the server stops
  });
  AggregatorSettings settings = Settings();
  // Cuts off the hanging source after 300 ms, far below its 30 second sleep and the 20 second
  // search limit.
  settings.request_timeout = std::chrono::milliseconds(300);
  Aggregator aggregator(settings);
  base::testing::LogCapture logs;

  auto results = aggregator.Search(base::Context::Background(), "python error handling");
  ASSERT_TRUE(results.has_value());
  // With a single source left there is nothing to interleave, so the hits keep that source's own
  // order.
  EXPECT_THAT(Titles(*results), ElementsAre("Exception handling", "Python (programming language)"));
  const std::string host = "127.0.0.1:" + std::to_string(server_.port());
  EXPECT_TRUE(logs.Contains("[search] source github failed: HTTP 503 from " + host)) << logs.Text();
  // The reason is left open here, since this test does not fix the wording of a timeout.
  EXPECT_TRUE(logs.Contains("[search] source stackoverflow failed: ")) << logs.Text();
  EXPECT_EQ(aggregator.CacheSize(), 1u);  // one source answered: the answer is kept
}

TEST_F(AggregatorTest, AnswersFromTheCacheForTwelveHours) {
  Aggregator aggregator(Settings());
  const auto ctx = base::Context::Background();
  ASSERT_TRUE(aggregator.Search(ctx, "weather in Oslo").has_value());
  const size_t asked = server_.RequestCount();
  EXPECT_EQ(asked, 3u);

  // The entry is now one second short of its 12 hours. Upper case, extra spaces and tags in the
  // next query must still lead to the same cache key.
  clock_.Advance(std::chrono::hours(12) - std::chrono::seconds(1));
  auto cached = aggregator.Search(ctx, "  WEATHER in <b>oslo</b>");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(server_.RequestCount(), asked);
  // Two encyclopedia hits, one news hit and two from Reddit.
  EXPECT_THAT(*cached, ::testing::SizeIs(5));

  // The age is now exactly 12 hours, which already counts as expired, so all three sources are
  // asked again and the total goes from 3 to 6.
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(aggregator.Search(ctx, "weather in oslo").has_value());
  EXPECT_EQ(server_.RequestCount(), 2 * asked);
}

// Covers the one outcome that is returned but not stored: the search succeeds with no hits, and
// the next one must ask again.
TEST_F(AggregatorTest, AnswerWithEverySourceFailingIsNotCached) {
  server_.SetHandler([](const HttpRequest&, ResponseWriter& w) { w.Respond(500, "down"); });
  // SetUp gave these three paths good answers, so their routes have to be replaced one by one.
  for (const char* path : {"/w/api.php", "/api/v2/doc/doc", "/search.rss"}) {
    server_.Route("GET", path, [](const HttpRequest&, ResponseWriter& w) { w.Respond(500, ""); });
  }
  Aggregator aggregator(Settings());
  base::testing::LogCapture logs;
  auto first = aggregator.Search(base::Context::Background(), "weather in Oslo");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->empty());
  EXPECT_EQ(aggregator.CacheSize(), 0u);
  EXPECT_TRUE(logs.Contains("[search] source reddit failed: HTTP 500 from ")) << logs.Text();

  // One source recovers while the other two keep failing. Had the empty answer been cached, the
  // same query would again give no hits instead of these two.
  Answer("/w/api.php", kWikipediaAnswer);
  auto second = aggregator.Search(base::Context::Background(), "weather in Oslo");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 2u);
  EXPECT_EQ(aggregator.CacheSize(), 1u);
}

TEST_F(AggregatorTest, FollowsRedirectsOfASource) {
  server_.Route("GET", "/api/v1/search", [](const HttpRequest& r, ResponseWriter& w) {
    // The Location has no host, so this also covers resolving it against the URL just asked. It
    // carries the query string on to the new path.
    w.Respond(301, "", {{"Location", "/moved?" + r.query}});
  });
  Answer("/moved", kHackerNewsAnswer);
  Aggregator aggregator(Settings());
  auto got = aggregator.AskSource(base::Context::Background(), "hn", "quantum");
  ASSERT_TRUE(got.has_value()) << got.error().What();
  // Two of the three canned hits, as the one with a null title is dropped.
  EXPECT_EQ(got->size(), 2u);
}

// The context has ended before the search starts. Search must report that instead of an empty
// success, and must return before it stores anything.
TEST_F(AggregatorTest, EndedContextIsAnError) {
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  Aggregator aggregator(Settings());
  auto got = aggregator.Search(ctx, "weather in Oslo");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(base::kCancelled));
  EXPECT_EQ(aggregator.CacheSize(), 0u);
}

TEST_F(AggregatorTest, ToJsonLeavesOutAnEmptySnippet) {
  EXPECT_EQ(ToJson(Result{"T<1>", "https://x", "", "Reddit"}),
            R"({"title":"T\u003c1\u003e","url":"https://x","source":"Reddit"})");
  EXPECT_EQ(ToJson(Result{"T", "u", "s", "GitHub"}),
            R"({"title":"T","url":"u","snippet":"s","source":"GitHub"})");
}

// Eight threads search for four different topics, so each topic is asked by two threads that may
// run at the same time.
TEST(AggregatorConcurrentTest, ParallelSearchesShareTheCache) {
  TestHttpServer server([](const HttpRequest&, ResponseWriter& w) {
    // One body serves every path, holding the lists that several readers look for. Only the
    // `search` list has an entry, so each search must end with exactly one hit.
    w.Respond(200, R"({"query":{"search":[{"title":"T","snippet":"s"}]},"articles":[],"hits":[]})");
  });
  AggregatorSettings settings;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  settings.hosts = SourceHosts{base, base, base, base, base, base, base, base};
  Aggregator aggregator(settings);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is copied because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto got = aggregator.Search(base::Context::Background(), fmt::format("topic {}", i % 4));
      if (got && got->size() == 1) ++ok;
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  // Whether the second search for a topic finds the entry or overwrites it, each topic leaves one
  // entry.
  EXPECT_EQ(aggregator.CacheSize(), 4u);
}

}  // namespace
}  // namespace quorel::websearch
