/*
 * Drives CurlTransport through real sockets against in-process servers and checks what arrives at
 * both ends. A test scripts a handler, calls Send, then pulls the body through ReadAll or
 * ReadAtLeast, while latches and promises order the handler's steps against the reader's. Two
 * hand-made socket servers cover what the scripted one is not used for: a peer that stays silent,
 * and one that serves a single connection. State a handler captures is declared ahead of its
 * server, so it is destroyed after it. The later tests end an exchange early, by cancel, deadline,
 * close or drop, and check which error comes out and that no thread stays behind.
 */
#include "internal/provider/curl_transport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"

namespace quorel::provider {
namespace {

using namespace std::chrono_literals;
using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using ServerRequest = base::testing::HttpRequest;

// Reads the body to its end (or its first error).
base::Result<std::string> ReadAll(const base::Context& ctx, ResponseBody& body) {
  std::string out;
  char buf[8192];
  for (;;) {
    // A failed read returns its error at once and drops the bytes gathered so far, so a caller
    // gets either the whole body or an error, not a partial text.
    QUOREL_ASSIGN_OR_RETURN(size_t n, body.Read(ctx, buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

// Reads until at least `want` bytes arrived.
std::string ReadAtLeast(ResponseBody& body, size_t want) {
  std::string out;
  char buf[8192];
  while (out.size() < want) {
    auto n = body.Read(base::Context::Background(), buf, sizeof buf);
    // An error or an early end just stops the loop. The caller sees a short string, which its
    // comparison then reports. The result can also be longer than `want`, since a read takes up to
    // the full buffer; tests that compare exactly hold the server back after the awaited bytes.
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// A one-shot signal between a handler and the test.
class Latch {
 public:
  // May be called once per Latch: a second set_value on the same promise throws std::future_error.
  void Open() { promise_.set_value(); }
  // False when not opened in time.
  bool Wait(base::Duration timeout = 10s) {
    // Waiting on a shared_future does not consume it, so Wait may be repeated. The limit keeps a
    // handler from blocking forever when the test fails before it reaches Open.
    return future_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::promise<void> promise_;
  // Initialized from promise_, so it must stay declared after it.
  std::shared_future<void> future_ = promise_.get_future().share();
};

// A TCP listener on 127.0.0.1 that never accepts: connections complete in the
// kernel's backlog, and nothing sent to them is read or answered.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port makes bind pick a free one; getsockname below writes it back into the same
    // struct, where port_ is read from.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      // A constructor cannot use the ASSERT macros, which return from the function, so the failure
      // is recorded and construction goes on with port 0.
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Counts the threads of this process through Linux's procfs, which holds one directory per thread.
// Names starting with a dot are the "." and ".." entries. Gives -1 when the directory cannot be
// opened.
int ThreadCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

HttpRequest Post(std::string url, std::string body = "{}") {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

TEST(CurlTransportTest, SendsTheRequestAndReadsTheResponse) {
  TestHttpServer server;
  server.Route("POST", "/v1/messages", [](const ServerRequest&, ResponseWriter& w) {
    w.Respond(201, "{\"id\":\"msg_1\"}",
              {{"Content-Type", "application/json"}, {"X-Trace", "t 1"}});
  });
  CurlTransport transport;
  HttpRequest request = Post(server.Url("/v1/messages?beta=true"), "{\"model\":\"m\"}");
  request.headers.emplace_back("x-api-key", "k-123");
  // libcurl reads a header line with nothing after the colon as an order to leave that header out,
  // and needs another form to send an empty one. The check on "x-empty" below tells the two apart:
  // it expects an empty value, not a missing header.
  request.headers.emplace_back("X-Empty", "");
  request.headers.emplace_back("Content-Length", "999");  // the transport's own

  auto response = transport.Send(base::Context::Background(), request);
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->Header("x-trace"), "t 1");
  EXPECT_EQ(response->Header("content-type"), "application/json");
  EXPECT_EQ(ReadAll(base::Context::Background(), *response->body), "{\"id\":\"msg_1\"}");

  ServerRequest seen = server.WaitForRequest(0);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/v1/messages");
  EXPECT_EQ(seen.query, "beta=true");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.body, "{\"model\":\"m\"}");
  EXPECT_EQ(seen.Header("x-api-key"), "k-123");
  EXPECT_EQ(seen.Header("x-empty"), "");
  EXPECT_EQ(seen.Header("content-type"), "application/json");
  // 13 is the length of {"model":"m"}, so the caller's 999 did not get through. Had it been sent,
  // the server would have waited for 986 more bytes.
  EXPECT_EQ(seen.Header("content-length"), "13");
  EXPECT_EQ(seen.Header("expect"), std::nullopt);
}

TEST(CurlTransportTest, MethodsAndBodies) {
  struct Case {
    std::string method;
    std::string body;
  };
  const Case kCases[] = {{"GET", ""}, {"POST", ""}, {"PUT", "x=1"}, {"DELETE", ""}};
  TestHttpServer server(
      [](const ServerRequest& r, ResponseWriter& w) { w.Respond(200, r.method + ":" + r.body); });
  CurlTransport transport;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    HttpRequest request{.method = c.method, .url = server.Url("/m"), .headers = {}, .body = c.body};
    auto response = transport.Send(base::Context::Background(), request);
    ASSERT_TRUE(response) << response.error().What();
    EXPECT_EQ(ReadAll(base::Context::Background(), *response->body), c.method + ":" + c.body);
  }
  // No form content type is made up for a body sent without one.
  std::vector<ServerRequest> seen = server.Requests();
  // Fatal because seen[2] is indexed next. The requests were sent one after another, so index 2 is
  // the PUT, the one case with a body.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2].Header("content-type"), std::nullopt);
}

TEST(CurlTransportTest, InterimContinueIsSkipped) {
  TestHttpServer server([](const ServerRequest&, ResponseWriter& w) {
    // Both heads go out in one write, so the transport may find the final response in the same
    // bytes as the interim one. Headers gathered for the 100 have to be discarded when the 200
    // starts, or X-Interim would show up in the result.
    w.WriteRaw(
        "HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n"
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-Final: yes\r\n\r\nok");
  });
  CurlTransport transport;
  auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->Header("X-Final"), "yes");
  EXPECT_EQ(response->Header("X-Interim"), std::nullopt);
  EXPECT_EQ(ReadAll(base::Context::Background(), *response->body), "ok");
}

TEST(CurlTransportTest, RedirectIsReturnedNotFollowed) {
  TestHttpServer server([](const ServerRequest&, ResponseWriter& w) {
    // The target is a different port, so a followed redirect would not raise this server's request
    // count. The 307 status is what shows that it was handed back; the count rules out a repeat to
    // the same server.
    w.Respond(307, "", {{"Location", "http://127.0.0.1:1/elsewhere"}});
  });
  CurlTransport transport;
  auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->status, 307);
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST(CurlTransportTest, LineBreakInAHeaderIsRefusedBeforeSending) {
  TestHttpServer server([](const ServerRequest&, ResponseWriter& w) { w.Respond(200, "ok"); });
  CurlTransport transport;
  // Covers a CRLF that would start a second header, a bare LF at the very end of a value, and a
  // space inside a name.
  const std::pair<std::string, std::string> kBad[] = {
      {"X-Session", "abc\r\nX-Injected: 1"},
      {"X-Session", "abc\n"},
      {"X-Bad Name", "v"},
  };
  for (const auto& [name, value] : kBad) {
    SCOPED_TRACE(name);
    HttpRequest request = Post(server.Url("/"));
    request.headers.emplace_back(name, value);
    auto response = transport.Send(base::Context::Background(), request);
    ASSERT_FALSE(response);
    EXPECT_TRUE(response.error().Is(base::kInvalidArgument)) << response.error().What();
  }
  HttpRequest bad_method = Post(server.Url("/"));
  bad_method.method = "POST /x HTTP/1.1\r\n";
  EXPECT_FALSE(transport.Send(base::Context::Background(), bad_method));
  HttpRequest bad_url = Post(server.Url("/a\r\nX: 1"));
  EXPECT_FALSE(transport.Send(base::Context::Background(), bad_url));
  // One count covers all five refusals above: three headers, the method and the URL. None may have
  // reached the server, not even in part as a request.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(CurlTransportTest, RefusedConnectionIsATransportError) {
  std::string url;
  {
    // The server lives only in this block. Once it is destroyed its port has no listener, so the
    // URL kept from it leads to a refused connection.
    TestHttpServer gone;
    url = gone.Url("/v1/messages?key=secret-in-query");
  }
  CurlTransport transport;
  auto response = transport.Send(base::Context::Background(), Post(url));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(base::kUnavailable)) << response.error().What();
  EXPECT_TRUE(IsConnectRefused(response.error())) << response.error().What();
  // The message must name the path, to be useful, but not the query string, where a key may
  // travel.
  EXPECT_NE(response.error().What().find("/v1/messages"), std::string::npos);
  EXPECT_EQ(response.error().What().find("secret-in-query"), std::string::npos);
}

TEST(CurlTransportTest, OnlyHttpAndHttpsAreSpoken) {
  CurlTransport transport;
  // libcurl can itself read local files through this scheme, so the refusal has to come from
  // limiting the protocols it may use.
  auto response = transport.Send(base::Context::Background(), Post("file:///etc/passwd"));
  EXPECT_FALSE(response);
}

TEST(CurlTransportTest, ResetMidBodyFailsTheRead) {
  Latch first_read;
  TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.WriteEvent("ping", "1");
    // A reset can discard data the client has not read yet. Waiting until the event was read keeps
    // the first part of the test independent of timing.
    first_read.Wait();
    w.Reset();
  });
  CurlTransport transport;
  auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  // 21 bytes is the whole event: 12 for the event line, 8 for the data line and 1 for the blank
  // line.
  EXPECT_EQ(ReadAtLeast(*response->body, 21), "event: ping\ndata: 1\n\n");
  first_read.Open();
  auto rest = ReadAll(base::Context::Background(), *response->body);
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().Is(base::kUnavailable)) << rest.error().What();
  // The connection had been established, so the failure must not carry the mark of a refused one,
  // although both are kUnavailable.
  EXPECT_FALSE(IsConnectRefused(rest.error()));
}

TEST(CurlTransportTest, BodyCutShortFailsTheRead) {
  TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200);
    w.Write("partial");
    // The connection closes before the body was properly ended. Treating that as a normal end
    // would pass "partial" off as a complete response.
    w.Close();
  });
  CurlTransport transport;
  auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  auto all = ReadAll(base::Context::Background(), *response->body);
  EXPECT_FALSE(all);
}

TEST(CurlTransportTest, BodyArrivesBeforeTheResponseEnds) {
  Latch got_first;
  TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200);
    w.Write("first;");
    // If the transport held back "first;" until the body was complete, this wait would run out
    // after 10 seconds, "second" would not be sent, and the last comparison would fail.
    if (got_first.Wait()) w.Write("second");
  });
  CurlTransport transport;
  auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(ReadAtLeast(*response->body, 6), "first;");
  got_first.Open();
  EXPECT_EQ(ReadAll(base::Context::Background(), *response->body), "second");
}

TEST(CurlTransportTest, HandlesAreReusedAcrossRequests) {
  TestHttpServer server([](const ServerRequest&, ResponseWriter& w) { w.Respond(200, "ok"); });
  CurlTransport transport;
  for (int i = 0; i < 3; ++i) {
    auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
    ASSERT_TRUE(response) << response.error().What();
    EXPECT_EQ(ReadAll(base::Context::Background(), *response->body), "ok");
    response->body->Close();
    // Exactly one in every round: 0 would mean the handle was not given back, and a count growing
    // to 2 and 3 would mean that each request made a new one.
    EXPECT_EQ(transport.IdleHandles(), 1u);
  }
}

// Answers every request on the first connection it accepts, keeping it open,
// and accepts no other: a second request arrives only if the connection was
// reused.
class KeepAliveServer {
 public:
  KeepAliveServer() : thread_([this] { Serve(); }) {}
  // The shutdown wakes a Serve still blocked in accept. A Serve that already holds a connection
  // leaves recv only when the client closes it, so the transport must be destroyed first, as it is
  // when declared after the server.
  ~KeepAliveServer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return listener_.port(); }
  int served() const { return served_.load(); }

 private:
  void Serve() {
    int conn = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) return;
    std::string in;
    char buf[4096];
    for (;;) {
      // Works on whatever has piled up in `in`. A request is complete once its head, the 4 bytes
      // of the blank line and the body are there. With "Content-Length: 2" and the head ending at
      // 100, that takes 106 bytes.
      size_t head_end = in.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t length = 0;
        // The position must lie before the end of the head, so that a match in a body or in a
        // following request is not taken. 16 is the length of "Content-Length: "; without the
        // header the length stays 0.
        if (size_t at = in.find("Content-Length: "); at != std::string::npos && at < head_end) {
          length = std::stoul(in.substr(at + 16));
        }
        if (in.size() >= head_end + 4 + length) {
          in.erase(0, head_end + 4 + length);
          const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
          ++served_;  // before the reply, which may end the test
          if (::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
          // Looks at the leftover bytes before receiving again, since they may already hold the
          // next request.
          continue;
        }
      }
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    ::close(conn);
  }

  SilentListener listener_;
  std::atomic<int> served_{0};
  // Declared last: the thread starts in the constructor and uses listener_ and served_ at once, so
  // both must be built before it.
  std::thread thread_;
};

TEST(CurlTransportTest, FinishedExchangeLeavesItsConnectionForTheNext) {
  KeepAliveServer server;
  CurlTransport transport;
  const std::string url = fmt::format("http://127.0.0.1:{}/v1/messages", server.port());
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    // A transport that opened a second connection would sit in the backlog unanswered. The
    // deadline turns that into a failed Send instead of a hang.
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 10s);
    base::ScopedCancel scoped(cancel);
    auto response = transport.Send(ctx, Post(url));
    ASSERT_TRUE(response) << response.error().What();
    EXPECT_EQ(ReadAll(ctx, *response->body), "ok");
  }
  EXPECT_EQ(server.served(), 3);
}

TEST(CurlTransportTest, SlowTlsHandshakeTimesOut) {
  SilentListener listener;
  CurlTransportOptions options;
  // The kernel completes the TCP connection but no handshake reply comes. 300ms is far below the
  // default connect_timeout of 30s, so this limit is the one that fires.
  options.tls_handshake_timeout = 300ms;
  CurlTransport transport(options);
  auto response =
      transport.Send(base::Context::Background(),
                     Post(fmt::format("https://127.0.0.1:{}/v1/messages", listener.port())));
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(base::kUnavailable)) << response.error().What();
  EXPECT_NE(response.error().What().find("TLS handshake timeout"), std::string::npos)
      << response.error().What();
  EXPECT_FALSE(IsConnectRefused(response.error()));
}

TEST(CurlTransportTest, BodyIsNotReadAheadOfItsConsumer) {
  // More than the kernel's socket buffers and ours together can hold.
  constexpr size_t kTotal = 64 * 1024 * 1024;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "content length");
    std::atomic<size_t> sent{0};
    TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
      if (chunked) {
        w.WriteHead(200);
      } else {
        w.WriteHead(200, {{"Content-Length", std::to_string(kTotal)}});
      }
      std::string piece(64 * 1024, '\0');
      for (size_t offset = 0; offset < kTotal; offset += piece.size()) {
        for (size_t i = 0; i < piece.size(); ++i) {
          // 251 does not divide the piece size, so pieces differ in where the pattern starts: the
          // second begins at 65536 % 251 = 25. A lost, repeated or swapped piece therefore breaks
          // the sequence.
          piece[i] = static_cast<char>((offset + i) % 251);
        }
        if (!w.Write(piece)) return;
        sent += piece.size();
      }
    });
    CurlTransportOptions options;
    options.body_buffer_bytes = 64 * 1024;
    CurlTransport transport(options);
    auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
    ASSERT_TRUE(response) << response.error().What();
    char first[10];
    ASSERT_TRUE(response->body->Read(base::Context::Background(), first, sizeof first));

    // Wait until the server can send no more, then check that it stalled early.
    size_t last = 0;
    // Samples every 50ms and takes five unchanged counts in a row as a stall; 200 rounds, about 10
    // seconds, is the upper limit.
    for (int stable = 0, rounds = 0; stable < 5 && rounds < 200; ++rounds) {
      std::this_thread::sleep_for(50ms);
      size_t now = sent.load();
      stable = now == last ? stable + 1 : 0;
      last = now;
    }
    EXPECT_LT(sent.load(), kTotal);

    // Everything still arrives, in order, through the small buffer.
    std::vector<char> buf(100'003);
    size_t offset = 0;
    bool in_order = true;
    for (size_t i = 0; i < sizeof first && in_order; ++i)
      in_order = first[i] == static_cast<char>(i);
    offset = sizeof first;
    for (;;) {
      auto n = response->body->Read(base::Context::Background(), buf.data(), buf.size());
      ASSERT_TRUE(n) << n.error().What();
      if (*n == 0) break;
      // One flag instead of an expectation per byte: after the first mismatch the comparing stops,
      // while the loop still reads on to count the total.
      for (size_t i = 0; i < *n && in_order; ++i) {
        in_order = buf[i] == static_cast<char>((offset + i) % 251);
      }
      offset += *n;
    }
    EXPECT_TRUE(in_order);
    EXPECT_EQ(offset, kTotal);
  }
}

// Cancellation and threads.

TEST(CurlTransportStreamTest, CancelMidBodyWakesTheBlockedRead) {
  std::promise<bool> client_closed;
  TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200, {{"Content-Type", "text/event-stream"}});
    w.WriteEvent("", "one");
    // Blocks the handler with the response unfinished, so the client's next read has nothing to
    // return, and passes on whether the client closed within 30 seconds.
    client_closed.set_value(w.WaitForClientClose(30s));
  });
  CurlTransport transport;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  auto response = transport.Send(ctx, Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(ReadAtLeast(*response->body, 11), "data: one\n\n");

  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(50ms);  // lets the read below block first
    cancel();
  });
  char buf[64];
  auto n = response->body->Read(ctx, buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::kCancelled)) << n.error().What();
  // The transfer itself was abandoned: the server sees the connection go.
  EXPECT_TRUE(client_closed.get_future().get());
  // A read with another context still reports the cancelled exchange.
  auto again = response->body->Read(base::Context::Background(), buf, sizeof buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(base::kCancelled));
}

TEST(CurlTransportStreamTest, DeadlineMidBodyEndsTheRead) {
  TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200);
    w.Write("x");
    w.WaitForClientClose(30s);
  });
  CurlTransport transport;
  // The one deadline covers Send and the reads after it. The headers and "x" arrive early, then
  // the handler goes silent, so the time runs out inside ReadAll.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 300ms);
  base::ScopedCancel scoped(cancel);
  auto response = transport.Send(ctx, Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  auto all = ReadAll(ctx, *response->body);
  ASSERT_FALSE(all);
  EXPECT_TRUE(all.error().Is(base::kDeadlineExceeded)) << all.error().What();
}

TEST(CurlTransportStreamTest, CancelWhileWaitingForHeaders) {
  std::promise<bool> client_closed;
  TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
    client_closed.set_value(w.WaitForClientClose(30s));
  });
  CurlTransport transport;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([&, cancel = cancel] {
    // Cancels only after the server has the request, so Send is past connecting and uploading. The
    // handler writes no head, which leaves the cancel as the way out.
    server.WaitForRequest(0);
    cancel();
  });
  auto response = transport.Send(ctx, Post(server.Url("/")));
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(base::kCancelled)) << response.error().What();
  EXPECT_TRUE(client_closed.get_future().get());
}

TEST(CurlTransportStreamTest, CancelWhileSendingTheBody) {
  SilentListener listener;
  CurlTransport transport;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);  // lets the upload fill the socket buffers
    cancel();
  });
  // 64 MiB is more than the socket buffers take, and the listener reads nothing, so Send is stuck
  // in the upload when the cancel comes.
  auto response =
      transport.Send(ctx, Post(fmt::format("http://127.0.0.1:{}/v1/messages", listener.port()),
                               std::string(64 * 1024 * 1024, 'z')));
  canceller.join();
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().Is(base::kCancelled)) << response.error().What();
}

TEST(CurlTransportStreamTest, CloseFromAnotherThreadWakesTheRead) {
  TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200);
    w.Write("x");
    w.WaitForClientClose(30s);
  });
  CurlTransport transport;
  auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(ReadAtLeast(*response->body, 1), "x");
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    // Runs while the main thread is inside Read on the same body, so Close has to be callable
    // concurrently and has to wake that reader with kClosed.
    response->body->Close();
  });
  char buf[16];
  auto n = response->body->Read(base::Context::Background(), buf, sizeof buf);
  closer.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::kClosed)) << n.error().What();
  response->body->Close();  // idempotent
}

TEST(CurlTransportStreamTest, ReadContextBoundsOnlyThatRead) {
  Latch more;
  TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
    w.WriteHead(200);
    w.Write("a");
    if (more.Wait()) w.Write("b");
  });
  CurlTransport transport;
  auto response = transport.Send(base::Context::Background(), Post(server.Url("/")));
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(ReadAtLeast(*response->body, 1), "a");
  auto [short_ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  base::ScopedCancel scoped(cancel);
  char buf[16];
  // The exchange itself was started with the background context; only this read has the 50ms
  // limit. Its expiry must leave the transfer intact, unlike the end of the context given to Send.
  auto n = response->body->Read(short_ctx, buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Is(base::kDeadlineExceeded));
  // Opened only after the short read failed, so "b" cannot arrive in time to satisfy it.
  more.Open();
  EXPECT_EQ(ReadAll(base::Context::Background(), *response->body), "b");
}

TEST(CurlTransportStreamTest, DroppingAResponseMidBodyLeavesNoThread) {
  // Contexts with deadlines start a process-wide timer thread; start it now.
  {
    auto [warm, cancel] = base::WithTimeout(base::Context::Background(), 1h);
    cancel();
  }
  const int before = ThreadCount();
  {
    std::promise<void> handler_done;
    TestHttpServer server([&](const ServerRequest&, ResponseWriter& w) {
      w.WriteHead(200);
      std::string piece(16 * 1024, 'e');
      // Writes until the client is gone. A full buffer merely blocks it, so the loop ends only if
      // dropping the response really closes the connection.
      while (w.Write(piece)) {
      }
      handler_done.set_value();
    });
    CurlTransport transport;
    {
      auto [ctx, cancel] = base::WithCancel(base::Context::Background());
      auto response = transport.Send(ctx, Post(server.Url("/")));
      ASSERT_TRUE(response) << response.error().What();
      EXPECT_FALSE(ReadAtLeast(*response->body, 100000).empty());
      // Dropped here, unread and not closed by hand.
    }
    // Waits for the handler to notice the drop before the transport goes, so that the transport's
    // own destruction cannot be what closed the connection.
    handler_done.get_future().wait();
  }
  // Counted after the inner block, when server and transport are both destroyed and their threads
  // should be gone.
  EXPECT_EQ(ThreadCount(), before);
}

TEST(CurlTransportStreamTest, ManyConcurrentExchanges) {
  TestHttpServer server([](const ServerRequest& r, ResponseWriter& w) {
    w.WriteHead(200);
    for (int i = 0; i < 20; ++i) w.WriteEvent("n", r.body);
  });
  CurlTransport transport;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // `t` is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string id = fmt::format("{}-{}", t, i);
        auto response = transport.Send(base::Context::Background(), Post(server.Url("/"), id));
        // Inside a thread's lambda a fatal assertion returns from that lambda only; the other
        // threads carry on.
        ASSERT_TRUE(response) << response.error().What();
        auto all = ReadAll(base::Context::Background(), *response->body);
        ASSERT_TRUE(all) << all.error().What();
        std::string one = fmt::format("event: n\ndata: {}\n\n", id);
        // The server echoes the id in 20 events, so a mix-up between exchanges changes the text or
        // the size. For id "3-2" one event is 20 bytes and the body 400.
        EXPECT_EQ(all->size(), 20 * one.size());
        EXPECT_TRUE(all->starts_with(one));
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

}  // namespace
}  // namespace quorel::provider
