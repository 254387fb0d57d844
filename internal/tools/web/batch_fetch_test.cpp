/*
 * Runs the batch download against a local HTTP server and checks the report text, the request
 * counts and the single results. Most tests go through BatchFetchTool with hand-built JSON
 * arguments, one goes through the tool registry, and the threaded ones call BatchFetch directly to
 * look at each slot. The fixture's server keeps atomic counters of overlapping requests, from
 * which the worker limit is checked.
 */
#include "internal/tools/web/batch_fetch.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"
#include "internal/tools/builtin_tools.h"
#include "internal/tools/registry.h"
#include "internal/tools/testing/web_fixtures.h"

namespace quorel::tools {
namespace {

using base::testing::HttpRequest;
using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::WebFixture;

// Nothing is escaped, so the addresses must already be valid inside a JSON string. extra is placed
// after the list and has to bring its own leading comma.
std::string UrlsArgs(const std::vector<std::string>& urls, std::string_view extra = "") {
  std::string out = R"({"urls":[)";
  for (size_t i = 0; i < urls.size(); ++i)
    out += (i ? "," : "") + std::string("\"") + urls[i] + "\"";
  return out + "]" + std::string(extra) + "}";
}

// Answers every path with its own name and counts the requests in flight.
class BatchFetchTest : public ::testing::Test {
 protected:
  BatchFetchTest()
      : server_([this](const HttpRequest& r, ResponseWriter& w) {
          const int now = ++in_flight_;
          int seen = max_in_flight_.load();
          // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
          // once this request's count is stored or another thread has stored one at least as high.
          while (now > seen && !max_in_flight_.compare_exchange_weak(seen, now)) {
          }
          if (r.path.starts_with("/slow")) w.Sleep(std::chrono::milliseconds(50));
          // Lowered before the answer is sent. Otherwise a worker could receive it and send its
          // next request while the old one still counted, and the maximum would come out too high.
          --in_flight_;
          if (r.path == "/missing") {
            w.Respond(404, "no");
          } else {
            w.Respond(200, "page " + r.path);
          }
        }) {}

  size_t RequestsTo(const std::string& path) {
    // Held in a local so that begin and end belong to the same list.
    const auto all = server_.Requests();
    return std::count_if(all.begin(), all.end(),
                         [&](const HttpRequest& r) { return r.path == path; });
  }

  WebFixture web_;
  // The counters are declared before the server, so they exist before its handler can run and are
  // destroyed after it.
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_in_flight_{0};
  TestHttpServer server_;
};

TEST_F(BatchFetchTest, RepeatsAndBlanksAreFetchedOnce) {
  const std::string a = server_.Url("/a");
  const std::string b = server_.Url("/b");
  // Six entries shrink to two. "\\t" reaches the decoder as the JSON escape for a tab, which trims
  // to nothing. Two addresses also pull the default of 4 workers down to 2.
  auto out = BatchFetchTool(web_.ctx, UrlsArgs({"  " + a + " ", a, "", "\\t", b, b}));
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_THAT(*out, StartsWith("Fetched 2 URLs with 2 workers in "));
  EXPECT_THAT(*out, ContainsRegex("\nOK " + a + " \\([0-9.]+[µnm]?s\\)\nContent from " + a +
                                  ":\npage /a\n\n"));
  EXPECT_THAT(*out, HasSubstr("OK " + b + " ("));
  EXPECT_THAT(*out, ContainsRegex("--- 2 ok, 0 failed, [0-9.]+[µnm]?s total ---\n$"));
  EXPECT_EQ(RequestsTo("/a"), 1u);
  EXPECT_EQ(RequestsTo("/b"), 1u);
  // Input order, whatever finished first.
  EXPECT_LT(out->find("OK " + a), out->find("OK " + b));
}

TEST_F(BatchFetchTest, KeepsTheFirstTwentyOfTwentyFive) {
  std::vector<std::string> urls;
  for (int i = 0; i < 25; ++i) urls.push_back(server_.Url("/p" + std::to_string(i)));
  auto out = BatchFetchTool(web_.ctx, UrlsArgs(urls));
  ASSERT_TRUE(out.has_value());
  EXPECT_THAT(*out, StartsWith("Fetched 20 URLs with 4 workers in "));
  // The five surplus addresses are dropped before any request is sent, not just left out of the
  // report.
  EXPECT_EQ(server_.RequestCount(), 20u);
  EXPECT_THAT(*out, HasSubstr("OK " + urls[19] + " ("));
  EXPECT_THAT(*out, ::testing::Not(HasSubstr(urls[20])));
}

TEST_F(BatchFetchTest, WorkerCountIsBounded) {
  struct Case {
    int urls;
    std::string workers;
    int want;
  };
  // 0 and -1 both mean the default of 4, which three addresses lower to 3; 50 is cut to 8, and 2
  // is within the bounds and stays.
  const Case kCases[] = {{3, "0", 3}, {20, "50", 8}, {20, "-1", 4}, {5, "2", 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.workers);
    // The maximum only ever rises, so it is reset for each case.
    max_in_flight_ = 0;
    std::vector<std::string> urls;
    for (int i = 0; i < c.urls; ++i) urls.push_back(server_.Url("/slow" + std::to_string(i)));
    auto out = BatchFetchTool(web_.ctx, UrlsArgs(urls, R"(,"workers":)" + c.workers));
    ASSERT_TRUE(out.has_value());
    EXPECT_THAT(*out,
                StartsWith(fmt::format("Fetched {} URLs with {} workers in ", c.urls, c.want)));
    // An upper bound only: how many requests really overlap depends on scheduling.
    EXPECT_LE(max_in_flight_.load(), c.want);
  }
}

TEST_F(BatchFetchTest, MaxCharsCutsEachTextIncludingItsFirstLine) {
  // The address alone is over 200 bytes, so a limit of 100 cuts inside the "Content from" line,
  // before any page text. It is plain ASCII, so bytes and characters agree.
  const std::string url = server_.Url("/" + std::string(200, 'x'));
  auto out = BatchFetchTool(web_.ctx, UrlsArgs({url}, R"(,"max_chars":100)"));
  ASSERT_TRUE(out.has_value());
  const std::string text = "Content from " + url + ":\npage /" + std::string(200, 'x');
  EXPECT_THAT(*out, HasSubstr(")\n" + text.substr(0, 100) + "\n[truncated]\n\n"));
}

TEST_F(BatchFetchTest, FailedUrlsAreReportedBesideTheOthers) {
  const std::string ok = server_.Url("/fine");
  const std::string missing = server_.Url("/missing");
  auto out = BatchFetchTool(web_.ctx, UrlsArgs({missing, ok}));
  ASSERT_TRUE(out.has_value());
  // The failure comes first in the input and keeps that place, directly after the header.
  EXPECT_THAT(*out, HasSubstr(":\n\nERROR " + missing + " — HTTP 404 404 Not Found\n\nOK " + ok));
  EXPECT_THAT(*out, HasSubstr("--- 1 ok, 1 failed, "));
}

TEST_F(BatchFetchTest, BadArgumentsAreErrors) {
  struct Case {
    std::string args;
    std::string want;
  };
  // A missing list, an empty one and one of blanks all end in the same error, while values of the
  // wrong type are refused by the decoder before that check.
  const Case kCases[] = {
      {R"({"urls":[]})", "batch_fetch: 'urls' must not be empty"},
      {R"({"urls":[" ",""]})", "batch_fetch: 'urls' must not be empty"},
      {R"({})", "batch_fetch: 'urls' must not be empty"},
      {R"({"urls":["http://x"],"workers":1.5})",
       "invalid args: field \"workers\": cannot use 1.5 as an integer"},
      {R"({"urls":"http://x"})", "invalid args: "},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args);
    auto out = BatchFetchTool(web_.ctx, c.args);
    ASSERT_FALSE(out.has_value());
    EXPECT_THAT(out.error().What(), StartsWith(c.want));
  }
}

TEST_F(BatchFetchTest, HandlersAreWiredIntoTheCatalogue) {
  Registry registry;
  RegisterBuiltinTools(registry, "");
  // The strict context refuses the loopback address on which the server listens. The batch call
  // still succeeds and carries the refusal in its text, whereas web_fetch below fails as a whole.
  ToolOutput out =
      registry.Execute(web_.StrictContext(), "batch_fetch", UrlsArgs({server_.Url("/a")}));
  ASSERT_TRUE(out.ok());
  EXPECT_THAT(out.text, HasSubstr("ERROR " + server_.Url("/a") +
                                  " — fetch blocked: address 127.0.0.1 is blocked"));
  out = registry.Execute(web_.StrictContext(), "web_fetch", R"({"url":"http://10.1.2.3/"})");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.error->What(), StartsWith("web_fetch blocked: "));
  // The refusal comes before any request is sent.
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST(BatchFetchConcurrentTest, CancellationReportsTheUrlsNeverStarted) {
  WebFixture web;
  std::atomic<bool> release{false};
  TestHttpServer server([&](const HttpRequest&, ResponseWriter& w) {
    // Holds the answer back until the test releases it or Sleep returns false, so the first fetch
    // is still open when the context is cancelled.
    while (!release && w.Sleep(std::chrono::milliseconds(5))) {
    }
    w.Respond(200, "late");
  });
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) urls.push_back(server.Url("/u" + std::to_string(i)));
  auto [ctx, cancel] = base::WithCancel(web.ctx);
  std::thread canceller([&, cancel = cancel] {
    // Waits until the first request has arrived. With one worker, that leaves one fetch in
    // progress and four never started at the moment of the cancel.
    server.WaitForRequest(0);
    cancel();
  });
  std::vector<BatchResult> results = BatchFetch(ctx, urls, 1, 2000, web.client);
  canceller.join();
  // Set only after BatchFetch has returned, so the call cannot have ended through a normal answer.
  release = true;
  ASSERT_EQ(results.size(), 5u);
  for (size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].url, urls[i]);
    ASSERT_TRUE(results[i].err.has_value());
    EXPECT_TRUE(results[i].err->Is(base::kCancelled)) << results[i].err->What();
  }
  // This address was never started, so it carries the context's own error text. The first one
  // failed during its fetch, which is why the loop compares only the error kind.
  EXPECT_EQ(results[4].err->What(), "context canceled");
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(BatchFetchConcurrentTest, ManyWorkersFillEverySlot) {
  WebFixture web;
  TestHttpServer server([](const HttpRequest& r, ResponseWriter& w) { w.Respond(200, r.path); });
  std::vector<std::string> urls;
  for (int i = 0; i < 20; ++i) urls.push_back(server.Url("/n" + std::to_string(i)));
  // Eight threads compete for twenty indexes. Each page answers with its own path, so a result
  // stored in the wrong slot would show up below.
  std::vector<BatchResult> results = BatchFetch(web.ctx, urls, 8, 2000, web.client);
  ASSERT_EQ(results.size(), 20u);
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_FALSE(results[i].err.has_value());
    EXPECT_EQ(results[i].content, "Content from " + urls[i] + ":\n/n" + std::to_string(i));
  }
}

TEST(DedupeUrlsTest, TrimsAndKeepsFirstPlaces) {
  // "b" comes first because its padded form is first in the input, and the later "b" and "a" add
  // nothing.
  EXPECT_THAT(DedupeURLs({" b", "a ", "b", "", "  ", "a", "c"}),
              ::testing::ElementsAre("b", "a", "c"));
}

}  // namespace
}  // namespace quorel::tools
