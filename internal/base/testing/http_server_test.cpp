/*
 * Runs TestHttpServer over real loopback connections and checks both ends of each exchange: what
 * the client received and what the server recorded. Fetch drives libcurl for ordinary traffic,
 * while RawExchange sends exact bytes where a request is malformed or the reply must be compared
 * byte for byte. The tests construct a server, give it a handler or routes, make requests, then
 * read the recorded ones back. Handlers run on another thread than the client, so data they share
 * with a test goes through a mutex, a Signal, or is read once the exchange or the server has
 * ended.
 */
#include "internal/base/testing/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <gtest/gtest.h>

namespace quorel::base::testing {
namespace {

using namespace std::chrono_literals;

// The With methods change the object and return it, so options can be chained on a temporary in
// the call to Fetch; the temporary lives until that full expression ends, which covers the whole
// transfer.
struct FetchOptions {
  std::string method;  // empty: GET, or POST when there is a body
  std::optional<std::string> body;
  // Sends the body through a read callback as chunks, without announcing its length.
  bool chunked_upload = false;
  std::vector<std::string> headers;
  // Sees each piece of the body as it arrives; false aborts the transfer.
  std::function<bool(std::string_view)> on_data;

  FetchOptions& WithMethod(std::string m) {
    method = std::move(m);
    return *this;
  }
  FetchOptions& WithBody(std::string b, bool chunked = false) {
    body = std::move(b);
    chunked_upload = chunked;
    return *this;
  }
  FetchOptions& WithHeader(std::string h) {
    headers.push_back(std::move(h));
    return *this;
  }
  FetchOptions& WithOnData(std::function<bool(std::string_view)> f) {
    on_data = std::move(f);
    return *this;
  }
};

// The transfer result and the HTTP status are separate: a connection reset in the middle of a body
// leaves status 200 beside an error code. Status stays 0 when no response came.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;  // every header line received, 1xx responses included
  std::string body;
};

// The part of the upload not yet handed to libcurl. It is a view into the options' body, which
// must outlive the transfer.
struct UploadState {
  std::string_view rest;
};

// One request with libcurl, never through a proxy.
Fetched Fetch(const std::string& url, const FetchOptions& options = {}) {
  // A local static is initialized once even when threads call at the same time, and Fetch is also
  // called from a second thread below.
  static const bool curl_ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  EXPECT_TRUE(curl_ready);
  Fetched out;
  // A libcurl callback gets a single user pointer, so the write callback's two needs are bundled
  // here.
  struct Sink {
    Fetched* out;
    const FetchOptions* options;
  } sink{&out, &options};
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A response that never ends becomes a failed transfer after a minute rather than a hung test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is variadic
  // and would not convert it by itself.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        s->out->body.append(data, n);
        // The piece is already in the body when on_data sees it, so a piece that aborts the
        // transfer is kept. Returning 0 for a non-empty piece makes libcurl stop with
        // CURLE_WRITE_ERROR.
        if (s->options->on_data && !s->options->on_data(std::string_view(data, n))) return 0;
        return n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t, size_t n, void* user) -> size_t {
        static_cast<Fetched*>(user)->headers.append(data, n);
        return n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out);
  UploadState upload{options.body ? std::string_view(*options.body) : std::string_view()};
  if (options.body) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    if (options.chunked_upload) {
      // Small pieces, so the body goes out as many chunks.
      curl_easy_setopt(
          curl, CURLOPT_READFUNCTION, +[](char* buf, size_t, size_t n, void* user) -> size_t {
            auto* u = static_cast<UploadState*>(user);
            // Returning 0 tells libcurl the upload is complete, which happens once the rest is
            // empty. With a buffer of at least 1000 bytes, a body of 100000 goes out in 100 calls,
            // and the next one returns 0.
            size_t take = std::min({n, u->rest.size(), size_t{1000}});
            std::copy_n(u->rest.data(), take, buf);
            u->rest.remove_prefix(take);
            return take;
          });
      curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    } else {
      // libcurl keeps this pointer and does not copy the data, so the body must stay unchanged
      // until the transfer is done. The explicit size lets it hold zero bytes.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, options.body->data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(options.body->size()));
    }
  }
  // This replaces only the word in the request line, not how libcurl treats the exchange. That is
  // why HEAD also needs CURLOPT_NOBODY: without it libcurl would wait for the body that
  // Content-Length announces.
  if (!options.method.empty())
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, options.method.c_str());
  if (options.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_slist* headers = nullptr;
  for (const std::string& h : options.headers) headers = curl_slist_append(headers, h.c_str());
  if (options.chunked_upload) headers = curl_slist_append(headers, "Transfer-Encoding: chunked");
  // The list is not copied, so it may be freed only after the transfer.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  out.code = curl_easy_perform(curl);
  // Also asked after a failed transfer, since the status line may have arrived before the failure.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return out;
}

// Sends `request` as raw bytes and returns everything the server answers until it closes.
std::string RawExchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  while (!request.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    // A server may refuse a request and close before all of it is sent. Sending then stops, and
    // the loop below still collects whatever answer can be read.
    if (n <= 0) break;
    request.remove_prefix(static_cast<size_t>(n));
  }
  // The sending side is not shut down, so the server has to find the end of the request from its
  // bytes alone.
  std::string response;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    response.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return response;
}

// A flag one thread raises and another waits for, with a bound.
class Signal {
 public:
  // The flag is never lowered again, so a wait that starts after Raise returns at once.
  void Raise() {
    std::lock_guard lock(mu_);
    raised_ = true;
    cv_.notify_all();
  }
  bool WaitFor(Duration timeout) {
    std::unique_lock lock(mu_);
    // The predicate handles both a wakeup without cause and a flag raised before the wait began.
    // The result is false only if the flag is still down when the time is up.
    return cv_.wait_for(lock, timeout, [&] { return raised_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

TEST(TestHttpServerTest, AnswersWithStatusHeadersAndBodyAndRecordsTheRequest) {
  TestHttpServer server;
  server.Route("GET", "/hello", [](const HttpRequest&, ResponseWriter& w) {
    w.Respond(201, "hello body", {{"X-Server", "on"}, {"Content-Type", "text/plain"}});
  });
  Fetched got = Fetch(server.Url("/hello?x=1&y=two"), FetchOptions().WithHeader("X-Client: yes"));

  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.status, 201);
  EXPECT_EQ(got.body, "hello body");
  EXPECT_NE(got.headers.find("X-Server: on\r\n"), std::string::npos) << got.headers;
  // The handler set neither this header nor Connection: the server adds both, with the length
  // counted from the 10 bytes of "hello body".
  EXPECT_NE(got.headers.find("Content-Length: 10\r\n"), std::string::npos) << got.headers;
  EXPECT_NE(got.headers.find("Connection: close\r\n"), std::string::npos) << got.headers;

  HttpRequest req = server.WaitForRequest(0);
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/hello?x=1&y=two");
  EXPECT_EQ(req.path, "/hello");
  EXPECT_EQ(req.query, "x=1&y=two");
  EXPECT_EQ(req.version, "HTTP/1.1");
  // Looked up in another case than it was sent in, because header names ignore case.
  EXPECT_EQ(req.Header("x-CLIENT"), "yes");
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  // An absent header is nullopt, which keeps it apart from one that is present but empty.
  EXPECT_EQ(req.Header("X-Absent"), std::nullopt);
  EXPECT_EQ(req.body, "");
}

TEST(TestHttpServerTest, CapturesRequestBodiesWhateverTheirFraming) {
  struct Case {
    std::string name;
    std::string body;
    bool chunked;
    bool expect_continue;
  };
  std::string big(2 << 20, '\0');
  // A repeating alphabet rather than one letter, so that lost or swapped pieces change the content
  // and not just the length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  const std::vector<Case> cases = {
      {"content length", R"({"model":"m","messages":[]})", false, false},
      {"empty", "", false, false},
      {"large with 100-continue", big, false, true},
      {"chunked", big.substr(0, 100000), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer server([](const HttpRequest& r, ResponseWriter& w) {
      // The reply is the body's size as the handler saw it, which shows that the body was read in
      // full before the handler ran.
      w.Respond(200, std::to_string(r.body.size()));
    });
    FetchOptions options = FetchOptions().WithBody(c.body, c.chunked);
    if (c.expect_continue) options.WithHeader("Expect: 100-continue");
    Fetched got = Fetch(server.Url("/v1/chat"), options);
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_EQ(got.body, std::to_string(c.body.size()));
    // The interim response is visible because the header callback also receives the lines of 1xx
    // responses.
    if (c.expect_continue) {
      EXPECT_NE(got.headers.find("HTTP/1.1 100 Continue"), std::string::npos);
    }

    HttpRequest req = server.WaitForRequest(0);
    EXPECT_EQ(req.method, "POST");
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not two megabytes of text.
    EXPECT_TRUE(req.body == c.body) << "got " << req.body.size() << " bytes";
    if (c.chunked) {
      EXPECT_EQ(req.Header("Transfer-Encoding"), "chunked");
    }
  }
}

// Handler and client move in lockstep: after each event the handler waits until the client's
// callback has stored it. If the server buffered its output, the wait would run out and leave
// false in seen_before_next.
TEST(TestHttpServerTest, EventsArriveInOrderAsEachIsWritten) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::string received;
  } shared;
  constexpr int kEvents = 5;
  std::vector<bool> seen_before_next(kEvents, false);
  TestHttpServer server([&](const HttpRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    for (int i = 0; i < kEvents; ++i) {
      std::string data = "part " + std::to_string(i);
      // The line break in the value must come out as a second data line of the same event. A
      // failed ASSERT_TRUE returns from the handler only, not from the test.
      ASSERT_TRUE(w.WriteEvent("delta", data + "\nsecond line"));
      // The next event goes out only once the client has this one: proof it was not held back.
      std::unique_lock lock(shared.mu);
      seen_before_next[i] = shared.cv.wait_for(
          lock, 10s, [&] { return shared.received.find(data) != std::string::npos; });
    }
    w.WriteEvent("", "[DONE]");
  });
  Fetched got = Fetch(server.Url("/stream"), FetchOptions().WithOnData([&](std::string_view piece) {
    // This callback runs inside Fetch on the test's thread, while the handler waits on the same
    // mutex and condition on its own.
    std::lock_guard lock(shared.mu);
    shared.received.append(piece);
    shared.cv.notify_all();
    return true;
  }));
  ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
  EXPECT_NE(got.headers.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  std::string want;
  for (int i = 0; i < kEvents; ++i) {
    want += "event: delta\ndata: part " + std::to_string(i) + "\ndata: second line\n\n";
    EXPECT_TRUE(seen_before_next[i]) << "event " << i;
  }
  want += "data: [DONE]\n\n";
  EXPECT_EQ(got.body, want);
}

TEST(TestHttpServerTest, DestructionCutsASleepingHandlerShort) {
  auto server = std::make_unique<TestHttpServer>();
  Signal sleeping;
  std::optional<bool> slept_fully;
  server->SetHandler([&](const HttpRequest&, ResponseWriter& w) {
    w.WriteHead(200);
    w.Write("first");
    sleeping.Raise();
    // The value ends up false only if the sleep was cut short and the write after it failed too.
    // It stays nullopt if the handler never gets this far, which the check below would also catch.
    slept_fully = w.Sleep(1h);
    slept_fully = *slept_fully || w.Write("never");
  });
  Fetched got;
  // The URL is computed on the test's thread, before the client thread starts, so the client never
  // touches the server pointer that is reset below.
  std::thread client([&, url = server->Url("/slow")] { got = Fetch(url); });
  ASSERT_TRUE(sleeping.WaitFor(10s));
  server.reset();  // must return without waiting out the hour
  client.join();
  // Read without a lock, which relies on the server's destructor having waited for the handler to
  // finish.
  EXPECT_EQ(slept_fully, false);
  // The response was cut before its end, so the client must not take it for a complete one.
  EXPECT_NE(got.code, CURLE_OK);
  EXPECT_EQ(got.body, "first");
}

TEST(TestHttpServerTest, ResetIsAnErrorForTheClientMidBody) {
  TestHttpServer server([](const HttpRequest&, ResponseWriter& w) {
    // Announces 100 bytes, of which only the 7 of "partial" are sent before the reset.
    w.WriteHead(200, {{"Content-Length", "100"}});
    w.Write("partial");
    w.Reset();
    EXPECT_FALSE(w.Write("after reset"));
  });
  Fetched got = Fetch(server.Url());
  // A reset shows up as a receive error, where the orderly close in the next test gives
  // CURLE_PARTIAL_FILE.
  EXPECT_EQ(got.code, CURLE_RECV_ERROR) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "partial");
}

TEST(TestHttpServerTest, CloseEndsTheBodyEarlyWithoutAReset) {
  TestHttpServer server([](const HttpRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.WriteEvent("delta", "only");
    // Closing here leaves out the end of the chunked body, so the client can tell that it was cut.
    // A handler that simply returns gets its body completed, as the event stream test shows.
    w.Close();
  });
  Fetched got = Fetch(server.Url());
  EXPECT_EQ(got.code, CURLE_PARTIAL_FILE) << curl_easy_strerror(got.code);
  EXPECT_EQ(got.body, "event: delta\ndata: only\n\n");
}

TEST(TestHttpServerTest, RoutesFallBackToTheHandlerThenTo404AndRequestsAreKeptInOrder) {
  TestHttpServer server;
  server.Route("POST", "/a", [](const HttpRequest&, ResponseWriter& w) { w.Respond(200, "a"); });
  server.Route("", "/any",
               [](const HttpRequest& r, ResponseWriter& w) { w.Respond(200, r.method); });

  EXPECT_EQ(Fetch(server.Url("/a"), FetchOptions().WithBody("x")).body, "a");
  // The path has a route, but only for POST, so the method takes part in the match.
  EXPECT_EQ(Fetch(server.Url("/a")).status, 404);  // GET: no route, no handler
  EXPECT_EQ(Fetch(server.Url("/any"), FetchOptions().WithMethod("DELETE")).body, "DELETE");
  server.SetHandler([](const HttpRequest& r, ResponseWriter& w) { w.Respond(202, r.path); });
  // Given without a leading slash; the request must still arrive as /elsewhere.
  Fetched fallback = Fetch(server.Url("elsewhere"));
  EXPECT_EQ(fallback.status, 202);
  EXPECT_EQ(fallback.body, "/elsewhere");
  // A handler that writes nothing still gives a complete, empty 200.
  server.SetHandler([](const HttpRequest&, ResponseWriter&) {});
  Fetched empty = Fetch(server.Url("/empty"));
  EXPECT_EQ(empty.code, CURLE_OK);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");

  // The request answered with 404 counts as well: recording does not depend on a handler being
  // found.
  ASSERT_EQ(server.RequestCount(), 5u);
  std::vector<HttpRequest> requests = server.Requests();
  std::vector<std::string> seen;
  for (const HttpRequest& r : requests) seen.push_back(r.method + " " + r.path);
  EXPECT_EQ(seen, (std::vector<std::string>{"POST /a", "GET /a", "DELETE /any", "GET /elsewhere",
                                            "GET /empty"}));
  EXPECT_EQ(requests[0].body, "x");
}

TEST(TestHttpServerTest, LargeWritesArriveWholeInEitherFraming) {
  // One line of 11 MiB, with and without chunking.
  const std::string line = std::string(11 << 20, 'x') + "\n";
  for (bool chunked : {true, false}) {
    SCOPED_TRACE(chunked ? "chunked" : "content length");
    TestHttpServer server([&](const HttpRequest&, ResponseWriter& w) {
      HttpHeaders headers;
      // The handler picks the framing: with a Content-Length the body goes out as it is, without
      // one the server chunks it.
      if (!chunked) headers.emplace_back("Content-Length", std::to_string(line.size()));
      w.WriteHead(200, headers);
      EXPECT_TRUE(w.Write(line));
    });
    Fetched got = Fetch(server.Url());
    ASSERT_EQ(got.code, CURLE_OK) << curl_easy_strerror(got.code);
    EXPECT_TRUE(got.body == line) << "got " << got.body.size() << " bytes";
    EXPECT_EQ(got.headers.find("chunked") != std::string::npos, chunked);
  }
}

TEST(TestHttpServerTest, HandlerSeesTheClientGoAway) {
  // Declared before the server, like the two flags, and so destroyed after it: the handler holds
  // references to all three.
  Signal done;
  bool saw_close = false;
  bool write_failed = false;
  TestHttpServer server([&](const HttpRequest&, ResponseWriter& w) {
    w.WriteHead(200);
    w.Write("first");
    saw_close = w.WaitForClientClose(10s);
    // The first writes after the client has gone can still succeed, because the kernel accepts
    // them before it learns of the close. The loop writes until one fails, at most 1000 times.
    for (int i = 0; i < 1000 && !write_failed; ++i) write_failed = !w.Write("more");
    done.Raise();
  });
  // The client stops at the first piece of body and hangs up.
  Fetched got =
      Fetch(server.Url(), FetchOptions().WithOnData([](std::string_view) { return false; }));
  EXPECT_EQ(got.code, CURLE_WRITE_ERROR);
  // The flags are plain bools; they may be read after this wait because the handler sets them
  // before Raise, and the Signal's mutex orders the two threads.
  ASSERT_TRUE(done.WaitFor(10s));
  EXPECT_TRUE(saw_close);
  EXPECT_TRUE(write_failed);
}

TEST(TestHttpServerTest, HeadRequestsAndBodylessStatusesGetNoBody) {
  TestHttpServer server([](const HttpRequest& r, ResponseWriter& w) {
    if (r.path == "/none") return w.Respond(204, "");
    w.Respond(200, "twelve bytes");
  });
  Fetched head = Fetch(server.Url("/"), FetchOptions().WithMethod("HEAD"));
  EXPECT_EQ(head.code, CURLE_OK) << curl_easy_strerror(head.code);
  // HEAD announces the length a GET would have had, the 12 bytes of the text, and sends none of
  // them.
  EXPECT_NE(head.headers.find("Content-Length: 12\r\n"), std::string::npos) << head.headers;
  EXPECT_EQ(head.body, "");

  std::string raw = RawExchange(server.port(), "GET /none HTTP/1.1\r\nHost: x\r\n\r\n");
  // The whole reply is compared, which shows that a 204 carries neither a Content-Length nor a
  // chunked body.
  EXPECT_EQ(raw, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
}

// Fills just the fields that the test below compares; version and headers keep their defaults.
HttpRequest Want(std::string method, std::string target, std::string path, std::string query,
                 std::string body) {
  HttpRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = std::move(path);
  r.query = std::move(query);
  r.body = std::move(body);
  return r;
}

TEST(TestHttpServerTest, ParsesRawRequestsAndRejectsMalformedOnes) {
  struct Case {
    std::string name;
    std::string request;
    std::string want_status_line;
    std::optional<HttpRequest> want;  // what was recorded; nullopt: nothing
  };
  // The value alone is 1048586 bytes long, enough to draw the 431 expected in the last case.
  const std::string huge_header = "X-Big: " + std::string((1 << 20) + 10, 'h') + "\r\n";
  // The accepted cases fix what is recorded. The chunks "abc" and "de" join to "abcde", with the
  // extension and the trailer kept out of the body. In the absolute form the target stays as sent,
  // while path and query are taken from behind the host.
  const std::vector<Case> cases = {
      {"bare line feeds", "POST /x HTTP/1.1\nHost: a\nContent-Length: 3\n\nabc", "HTTP/1.1 200 OK",
       Want("POST", "/x", "/x", "", "abc")},
      {"chunked with extension and trailer",
       "POST /x?q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\n"
       "X-Trailer: t\r\n\r\n",
       "HTTP/1.1 200 OK", Want("POST", "/x?q", "/x", "q", "abcde")},
      {"absolute form", "GET http://example.test/p?q=1 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK",
       Want("GET", "http://example.test/p?q=1", "/p", "q=1", "")},
      {"leading blank line and HTTP/1.0", "\r\nGET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK",
       Want("GET", "/", "/", "", "")},
      {"no version", "GET /\r\n\r\n", "HTTP/1.1 400 Bad Request", std::nullopt},
      {"header without colon", "GET / HTTP/1.1\r\nnonsense\r\n\r\n", "HTTP/1.1 400 Bad Request",
       std::nullopt},
      {"bad length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\na", "HTTP/1.1 400 Bad Request",
       std::nullopt},
      {"conflicting lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 Bad Request", std::nullopt},
      {"bad chunk size", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 Bad Request", std::nullopt},
      {"unknown coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 400 Bad Request", std::nullopt},
      {"head too large", "GET / HTTP/1.1\r\n" + huge_header + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The handler answers 200 to everything, so any other status comes from the server's own
    // parsing.
    TestHttpServer server([](const HttpRequest&, ResponseWriter& w) { w.Respond(200, "ok"); });
    std::string response = RawExchange(server.port(), c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.want_status_line) << response;
    if (!c.want) {
      // A refused request must leave no record, so waiting for one here would be pointless.
      EXPECT_EQ(server.RequestCount(), 0u);
      continue;
    }
    HttpRequest got = server.WaitForRequest(0);
    EXPECT_EQ(got.method, c.want->method);
    EXPECT_EQ(got.target, c.want->target);
    EXPECT_EQ(got.path, c.want->path);
    EXPECT_EQ(got.query, c.want->query);
    EXPECT_EQ(got.body, c.want->body);
  }
}

TEST(TestHttpServerTest, FoldedHeadersAndTrailersAreKept) {
  // No handler is set: the request is recorded all the same, and the reply is ignored.
  TestHttpServer server;
  RawExchange(server.port(),
              "POST / HTTP/1.1\r\nX-Long: one\r\n\ttwo\r\nTransfer-Encoding: chunked\r\n\r\n"
              "1\r\na\r\n0\r\nX-Trailer: t\r\n\r\n");
  HttpRequest got = server.WaitForRequest(0);
  // A folded line continues the value before it; the line break and tab become one space.
  EXPECT_EQ(got.Header("X-Long"), "one two");
  // Trailer fields sent after the last chunk are found in the same way as ordinary headers.
  EXPECT_EQ(got.Header("X-Trailer"), "t");
  EXPECT_EQ(got.body, "a");
}

}  // namespace
}  // namespace quorel::base::testing
