/*
 * Drives the fetch tool and its two routes against a real HTTP server on loopback, with names
 * answered by a scripted resolver. Tests of the combined flow call WebFetchTool, while those about
 * one route call HttpFetch or CurlFetch directly. Besides the output text, the number of requests
 * the server saw is the main evidence: it shows that a refused URL was not sent, or that the
 * second route did or did not run. web_.ctx lets loopback through so that the server can be
 * reached, and StrictContext() does not.
 */
#include "internal/tools/web/web_fetch.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"
#include "internal/tools/testing/web_fixtures.h"
#include "internal/tools/web/curl_fetch.h"

namespace quorel::tools {
namespace {

using base::testing::HttpRequest;
using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using ::testing::HasSubstr;
using testing::RouteRedirectChain;
using ::testing::StartsWith;
using testing::WebFixture;

// Pastes the URL into the JSON without escaping, so it suits only URLs that contain no quote or
// backslash.
std::string Args(const std::string& url) { return R"({"url":")" + url + R"("})"; }

// GoogleTest builds a new fixture for each test, so routes, resolver answers and request counts
// start afresh every time.
class WebFetchTest : public ::testing::Test {
 protected:
  WebFixture web_;
  TestHttpServer server_;
};

TEST_F(WebFetchTest, FetchesThePageRawWithTheBrowserIdentification) {
  server_.Route("GET", "/page", [](const HttpRequest&, ResponseWriter& w) {
    w.Respond(200, "<html><b>Hi</b></html>", {{"Content-Type", "text/html"}});
  });
  const std::string url = server_.Url("/page");
  auto out = WebFetchTool(web_.ctx, Args(url));
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_EQ(*out, "Content from " + url + ":\n<html><b>Hi</b></html>");
  // A single request means the first route succeeded and curl was not started. The assertion also
  // guards the index 0 below.
  ASSERT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(server_.Requests()[0].Header("User-Agent"), std::string(kBrowserUserAgent));
}

TEST_F(WebFetchTest, RefusedAddressesAreNeverAsked) {
  web_.resolver.Answer("intranet.test", {"10.0.0.5"});
  web_.resolver.Answer("home.test", {"127.0.0.1"});
  struct Case {
    std::string url;
    std::string want;
  };
  // The first and fourth rows point at the running server. It would answer if it were asked, which
  // gives the zero count at the end its meaning.
  const Case kCases[] = {
      {server_.Url("/"),
       "web_fetch blocked: address 127.0.0.1 is blocked (private/loopback/link-local)"},
      {"http://[::1]:1/",
       "web_fetch blocked: address ::1 is blocked (private/loopback/link-local)"},
      {"http://intranet.test/",
       "web_fetch blocked: address intranet.test resolves to blocked IP 10.0.0.5 "
       "(private/loopback/link-local)"},
      {"http://home.test:" + std::to_string(server_.port()) + "/",
       "web_fetch blocked: address home.test resolves to blocked IP 127.0.0.1 "
       "(private/loopback/link-local)"},
      {"ftp://example.test/", "web_fetch blocked: scheme \"ftp\" not allowed — only http/https"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.url);
    // The strict context is essential here: under web_.ctx the loopback rows would be fetched.
    auto out = WebFetchTool(web_.StrictContext(), Args(c.url));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().What(), c.want);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(WebFetchTest, NineRedirectsAreFollowedTenFailOnBothPaths) {
  RouteRedirectChain(server_, "nine", 9);
  RouteRedirectChain(server_, "ten", 10);

  auto nine = WebFetchTool(web_.ctx, Args(server_.Url("/nine/0")));
  ASSERT_TRUE(nine.has_value());
  EXPECT_EQ(*nine, "Content from " + server_.Url("/nine/0") + ":\narrived");
  // Nine redirects and the final page make ten requests.
  EXPECT_EQ(server_.RequestCount(), 10u);

  const std::string ten_url = server_.Url("/ten/0");
  auto ten = WebFetchTool(web_.ctx, Args(ten_url));
  ASSERT_TRUE(ten.has_value());  // a result for the model, not an error
  // Each route counts for itself and stops at the same limit, so both lines end in the same words.
  EXPECT_EQ(*ten, "Fetch failed for " + ten_url +
                      ".\nHTTP error: http get: stopped after 10 redirects\n"
                      "Curl error: curl fetch: stopped after 10 redirects");
}

TEST_F(WebFetchTest, RedirectToAPrivateAddressIsBlockedAndCurlIsNotTried) {
  web_.resolver.Answer("intranet.test", {"192.168.1.1"});
  server_.Route("GET", "/to-literal", [](const HttpRequest&, ResponseWriter& w) {
    w.Respond(302, "", {{"Location", "http://10.0.0.5/admin"}});
  });
  server_.Route("GET", "/to-name", [](const HttpRequest&, ResponseWriter& w) {
    w.Respond(301, "", {{"Location", "http://intranet.test/"}});
  });
  // What the HTTP path refused is not asked for again by curl: one request each.
  const std::string literal = server_.Url("/to-literal");
  base::Result<std::string> out = WebFetchTool(web_.ctx, Args(literal));
  ASSERT_FALSE(out.has_value());
  // The prefixes show the path of the error: the redirect check refuses, HttpFetch adds "http get:
  // ", and the tool adds "web_fetch blocked: ". The permission-denied kind has to survive this
  // wrapping, because the tool uses it to decide against curl.
  EXPECT_EQ(out.error().What(),
            "web_fetch blocked: http get: redirect blocked: address 10.0.0.5 is blocked "
            "(private/loopback/link-local)");
  EXPECT_EQ(server_.RequestCount(), 1u);
  const std::string name = server_.Url("/to-name");
  out = WebFetchTool(web_.ctx, Args(name));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().What(),
            "web_fetch blocked: http get: redirect blocked: address intranet.test resolves to "
            "blocked IP 192.168.1.1 (private/loopback/link-local)");
  // The count runs on from the first half of the test: one request for each of the two URLs.
  EXPECT_EQ(server_.RequestCount(), 2u);
}

TEST_F(WebFetchTest, MissingPageGivesTheThreeLineFailure) {
  const std::string url = server_.Url("/missing");
  auto out = WebFetchTool(web_.ctx, Args(url));
  ASSERT_TRUE(out.has_value());
  // A 404 is not a refusal, so the tool goes on to curl. Exit status 22 is what curl returns for
  // an HTTP error status when told to fail on one.
  EXPECT_EQ(*out,
            "Fetch failed for " + url +
                ".\nHTTP error: HTTP 404 404 Not Found\nCurl error: curl exec: exit status 22");
  EXPECT_EQ(server_.RequestCount(), 2u);  // once by each path
}

TEST_F(WebFetchTest, BodyIsCutPastFiveMebibytesWithoutSplittingACharacter) {
  struct Case {
    std::string name;
    std::string body;
    std::string want_body;
    bool truncated;
  };
  const std::string exact(kMaxFetchSize, 'a');
  // The limit itself is still allowed, and one byte more sets the note. In the last row "ё" takes
  // two bytes and starts on the last permitted byte, so a plain cut would leave half a character;
  // the whole character is dropped and the body ends one byte short of the limit.
  const Case kCases[] = {
      {"exact", exact, exact, false},
      {"one-more", exact + "b", exact, true},
      {"character-at-the-edge", std::string(kMaxFetchSize - 1, 'a') + "ё",
       std::string(kMaxFetchSize - 1, 'a'), true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    server_.Route("GET", "/" + c.name,
                  [&c](const HttpRequest&, ResponseWriter& w) { w.Respond(200, c.body); });
    const std::string url = server_.Url("/" + c.name);
    auto out = HttpFetch(web_.ctx, url, web_.client);
    ASSERT_TRUE(out.has_value()) << out.error().What();
    const std::string head =
        "Content from " + url + ":" + (c.truncated ? "\n\n[Response truncated at 5MB]" : "") + "\n";
    ASSERT_THAT(*out, StartsWith(head));
    EXPECT_EQ(out->size() - head.size(), c.want_body.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of several
    // mebibytes.
    EXPECT_TRUE(out->substr(head.size()) == c.want_body);
  }
}

TEST_F(WebFetchTest, AddressIsCheckedAgainWhenConnecting) {
  // The name passes the URL check with one address and resolves to loopback
  // when the connection is made.
  testing::RebindingResolver rebinding("192.0.2.10", 1, "127.0.0.1");
  // The resolver reaches the client through its options, so this test builds a client of its own.
  FetchClient client(FetchClientOptions{.resolver = &rebinding});
  // The background context has no loopback switch, so the second answer is refused although the
  // server is listening on that port.
  auto page = client.Get(base::Context::Background(),
                         "http://rebind.test:" + std::to_string(server_.port()) + "/");
  ASSERT_FALSE(page.has_value());
  EXPECT_EQ(page.error().What(), "ssrf dial to rebind.test blocked (resolves to 127.0.0.1)");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(WebFetchTest, NamesConnectOnlyToTheCheckedAddress) {
  web_.resolver.Answer("site.test", {"127.0.0.1"});
  server_.Route("GET", "/named", [](const HttpRequest& r, ResponseWriter& w) {
    // Sends the Host header back. This shows that the request keeps the name from the URL even
    // though the connection goes to the address it resolved to.
    w.Respond(200, "host " + r.Header("Host").value_or(""));
  });
  const std::string url = "http://site.test:" + std::to_string(server_.port()) + "/named";
  auto http = HttpFetch(web_.ctx, url, web_.client);
  ASSERT_TRUE(http.has_value()) << http.error().What();
  EXPECT_THAT(*http, HasSubstr("host site.test:"));
  auto curl = CurlFetch(web_.ctx, url, web_.client);
  ASSERT_TRUE(curl.has_value()) << curl.error().What();
  EXPECT_EQ(*curl, "Content from " + url + ":\nhost site.test:" + std::to_string(server_.port()));
}

TEST_F(WebFetchTest, TimeLimitsEndSlowAnswers) {
  server_.Route("GET", "/silent", [](const HttpRequest&, ResponseWriter& w) {
    w.Sleep(std::chrono::seconds(30));  // woken when the server stops
  });
  server_.Route("GET", "/slow-body", [](const HttpRequest&, ResponseWriter& w) {
    // The status and the first bytes go out before the pause, so the time limit strikes in the
    // middle of the body and not while waiting for headers.
    w.WriteHead(200);
    w.Write("first part ");
    w.Sleep(std::chrono::seconds(30));
  });
  struct Case {
    std::string path;
    base::Duration response_header_timeout;
    base::Duration request_timeout;
    std::string want;
  };
  // In each row one limit is far shorter than the other, so it is clear which one fired: 200 ms
  // for the headers against 15 s overall, then 300 ms overall against 5 s for the headers.
  const Case kCases[] = {
      {"/silent", std::chrono::milliseconds(200), std::chrono::seconds(15),
       "http get: timeout awaiting response headers"},
      {"/silent", std::chrono::seconds(5), std::chrono::milliseconds(300),
       "http get: request timed out after 300ms"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    FetchClientOptions options;
    options.response_header_timeout = c.response_header_timeout;
    options.request_timeout = c.request_timeout;
    // The limits belong to the client's options, so every row needs its own fixture; the server is
    // shared.
    WebFixture web(options);
    auto out = HttpFetch(web.ctx, server_.Url(c.path), web.client);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().What(), c.want);
  }
  // A body cut short by the time limit is kept as far as it came.
  WebFixture web({.request_timeout = std::chrono::milliseconds(300)});
  // Once headers have arrived, running out of time is not an error: the part received so far is
  // returned as the page.
  auto partial = HttpFetch(web.ctx, server_.Url("/slow-body"), web.client);
  ASSERT_TRUE(partial.has_value()) << partial.error().What();
  EXPECT_THAT(*partial, ::testing::EndsWith("\nfirst part "));
}

TEST_F(WebFetchTest, CancellationEndsAFetchInFlight) {
  server_.Route("GET", "/silent",
                [](const HttpRequest&, ResponseWriter& w) { w.Sleep(std::chrono::seconds(30)); });
  auto [ctx, cancel] = base::WithCancel(web_.ctx);
  // Cancels from a second thread, because HttpFetch blocks this one. The capture copies cancel by
  // name, since a C++17 lambda cannot capture a structured binding directly.
  std::thread canceller([&, cancel = cancel] {
    // Waits until the server has the request. Cancelling sooner could end the fetch before it was
    // sent, which is a different case.
    server_.WaitForRequest(0);
    cancel();
  });
  auto out = HttpFetch(ctx, server_.Url("/silent"), web_.client);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the program.
  canceller.join();
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().Is(base::kCancelled)) << out.error().What();
}

// The url field is a number where a string is required, so decoding fails before any check or
// request.
TEST_F(WebFetchTest, BadArgumentsAreErrors) {
  auto out = WebFetchTool(web_.ctx, R"({"url":5})");
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(out.error().What(), StartsWith("invalid args: "));
}

// ---- curl fallback ----

TEST_F(WebFetchTest, CurlFollowsRedirectsItselfAndCutsAtTwoMebibytes) {
  RouteRedirectChain(server_, "three", 3);
  const std::string url = server_.Url("/three/0");
  EXPECT_EQ(CurlFetch(web_.ctx, url, web_.client).value(), "Content from " + url + ":\narrived");
  // Three redirects and the page they lead to.
  EXPECT_EQ(server_.RequestCount(), 4u);

  server_.Route("GET", "/big", [](const HttpRequest&, ResponseWriter& w) {
    // The two-byte "ж" starts on the last permitted byte, so the curl route must drop it whole, as
    // the other route does at its own limit.
    w.Respond(200, std::string(kMaxCurlBody - 1, 'x') + "ж");
  });
  auto big = CurlFetch(web_.ctx, server_.Url("/big"), web_.client);
  ASSERT_TRUE(big.has_value()) << big.error().What();
  const std::string head =
      "Content from " + server_.Url("/big") + ":\n\n[Response truncated at 2MB]\n";
  ASSERT_THAT(*big, StartsWith(head));
  EXPECT_EQ(big->size(), head.size() + kMaxCurlBody - 1);

  // A 200 with no body counts as a failure on the curl route and not as an empty page.
  server_.Route("GET", "/empty", [](const HttpRequest&, ResponseWriter& w) { w.Respond(200, ""); });
  auto empty = CurlFetch(web_.ctx, server_.Url("/empty"), web_.client);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().What(), "empty response from curl");
}

TEST_F(WebFetchTest, CompressedPagesAreDecodedByBothClients) {
  // {"compressed":"yes"} in gzip; some sites compress whatever was asked.
  static constexpr char kGzip[] =
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\x4a\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d"
      "\x51\xb2\x52\xaa\x4c\x2d\x56\xaa\x05\x00\x51\x0a\x0f\xee\x14\x00\x00\x00";
  server_.Route("GET", "/gz", [](const HttpRequest&, ResponseWriter& w) {
    // The length is given explicitly because the data contains zero bytes, at which a C string
    // would end. The subtraction leaves out the terminator that the literal adds.
    w.Respond(200, std::string(kGzip, sizeof(kGzip) - 1),
              {{"Content-Type", "application/json"}, {"Content-Encoding", "gzip"}});
  });
  const std::string url = server_.Url("/gz");
  const std::string want = "Content from " + url + ":\n{\"compressed\":\"yes\"}";
  auto fetched = WebFetchTool(web_.ctx, Args(url));
  ASSERT_TRUE(fetched.has_value()) << fetched.error().What();
  EXPECT_EQ(*fetched, want);
  // Called directly, because the tool stops at its first success and would not get as far as curl.
  auto curled = CurlFetch(web_.ctx, url, web_.client);
  ASSERT_TRUE(curled.has_value()) << curled.error().What();
  EXPECT_EQ(*curled, want);
}

TEST_F(WebFetchTest, CurlRefusesWhatTheChecksRefuse) {
  web_.resolver.Answer("home.test", {"127.0.0.1"});
  auto blocked = CurlFetch(web_.StrictContext(),
                           "http://home.test:" + std::to_string(server_.port()) + "/", web_.client);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().What(),
            "curl fetch blocked: address home.test resolves to blocked IP 127.0.0.1 "
            "(private/loopback/link-local)");
  server_.Route("GET", "/bad-location", [](const HttpRequest&, ResponseWriter& w) {
    // The closing bracket is missing, so the target cannot be parsed. The error names the page
    // that sent the redirect.
    w.Respond(302, "", {{"Location", "http://[::1"}});
  });
  const std::string url = server_.Url("/bad-location");
  auto bad = CurlFetch(web_.ctx, url, web_.client);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().What(), StartsWith("curl fetch: bad redirect from " + url + ": "));
  // The strict call at the top of the test sent nothing, so the only request is the one for the
  // page with the bad redirect.
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST(CurlResponseTest, SplitsHeadFromBodySkippingInformationalBlocks) {
  // The 100 block is skipped and the next block becomes the head. The split happens at the first
  // blank line after it, so the blank line inside the body stays part of the body.
  auto [head, body] = SplitCurlResponse(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 302 Found\r\nlocation:  /next \r\nX: "
      "y\r\n\r\nbody\r\n\r\nmore");
  EXPECT_EQ(head, "HTTP/1.1 302 Found\r\nlocation:  /next \r\nX: y");
  EXPECT_EQ(body, "body\r\n\r\nmore");
  // The name matches whatever its case, and the spaces around the value are removed.
  EXPECT_EQ(HeaderValue(head, "Location"), "/next");
  // A missing header and an empty one look the same to the caller: both give an empty string.
  EXPECT_EQ(HeaderValue(head, "Missing"), "");

  // Without a blank line the whole input is head and the body is empty.
  auto [only_head, no_body] = SplitCurlResponse("HTTP/1.0 200 OK\nA: b");
  EXPECT_EQ(only_head, "HTTP/1.0 200 OK\nA: b");
  EXPECT_EQ(no_body, "");
  // Bare line feeds separate the head from the body just as CRLF pairs do.
  auto [lf_head, lf_body] = SplitCurlResponse("HTTP/1.0 200 OK\nA: b\n\ntext");
  EXPECT_EQ(lf_body, "text");

  // Only a proper HTTP status line with a 1xx code counts. A line without a code or with another
  // protocol name is not informational, so its block is not skipped.
  EXPECT_TRUE(IsInformationalStatus("HTTP/1.1 103 Early Hints"));
  EXPECT_FALSE(IsInformationalStatus("HTTP/1.1 200 OK"));
  EXPECT_FALSE(IsInformationalStatus("HTTP/1.1"));
  EXPECT_FALSE(IsInformationalStatus("HTTX/1.1 100 Continue"));
  // A line with nothing before the colon does not disturb the search, and a space between the name
  // and the colon is tolerated.
  EXPECT_EQ(HeaderValue(":no name\nName : v", "name"), "v");

  // A relative target replaces the last path segment, so "b" gives way to "c" and the query comes
  // with it.
  EXPECT_EQ(ResolveRedirect("http://h/a/b", "c?x=1").value(), "http://h/a/c?x=1");
}

}  // namespace
}  // namespace quorel::tools
