#include "internal/provider/rate_limited_client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"
#include "internal/provider/curl_transport.h"
#include "internal/provider/error_body.h"
#include "internal/provider/http_error.h"
#include "internal/provider/testing/fake_transport.h"

namespace quorel::provider {
namespace {

using namespace std::chrono_literals;
using base::testing::FakeClock;
using base::testing::LogCapture;
using testing::FakeTransport;

// Time that jumps ahead by whatever is slept, so retries run without waiting;
// records every sleep.
class JumpClock final : public base::Clock {
 public:
  base::WallTime Now() override { return fake_.Now(); }
  base::SteadyTime Steady() override { return fake_.Steady(); }
  base::Result<> Sleep(const base::Context& ctx, base::Duration d) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
    }
    QUOREL_RETURN_IF_ERROR(ctx.Err());
    fake_.Advance(d);
    return base::Ok();
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  FakeClock fake_;
  std::mutex mu_;
  std::vector<base::Duration> sleeps_;
};

HttpRequest MessagesRequest(std::string url = "https://api.example.test/v1/messages?beta=true") {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = {{"content-type", "application/json"}};
  request.body = R"({"model":"m","messages":[]})";
  return request;
}

TEST(RateLimitedClientTest, FourTooManyRequestsGiveUpWithHttpError) {
  JumpClock clock;
  FakeTransport transport(&clock);
  for (int i = 0; i < 4; ++i) transport.AddResponse(429, "{\"error\":\"slow down\"}");
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  LogCapture log;

  auto response = client.Do(base::Context::Background(), MessagesRequest());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().What(), "request failed after retries");
  EXPECT_EQ(HttpErrorStatus(response.error()), 429);
  EXPECT_TRUE(IsRetryable(response.error()));

  EXPECT_EQ(transport.Calls(), 4u);
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{1s, 2s, 4s}));
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "[ratelimit] POST /v1/messages -> 429, retry 1/3 (delay 1s)",
                             "[ratelimit] POST /v1/messages -> 429, retry 2/3 (delay 2s)",
                             "[ratelimit] POST /v1/messages -> 429, retry 3/3 (delay 4s)",
                         }));
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(transport.BodyUse(i).reached_end);
    EXPECT_TRUE(transport.BodyUse(i).closed);
  }
  // Every attempt carries the whole request.
  for (const HttpRequest& sent : transport.Requests()) {
    EXPECT_EQ(sent.body, MessagesRequest().body);
    EXPECT_EQ(sent.headers, MessagesRequest().headers);
  }
}

TEST(RateLimitedClientTest, RetryAfterSetsTheDelay) {
  struct Case {
    const char* name;
    std::string retry_after;
    base::Duration want;
    const char* log_delay;
  };
  const Case kCases[] = {
      {"seconds", "120", 120s, "2m0s"},
      {"zero seconds", "0", 1s, "1s"},
      {"date ahead", "Fri, 02 Jan 2026 03:06:05 GMT", 120s, "2m0s"},
      {"date in the past", "Thu, 01 Jan 2026 03:04:05 GMT", 1s, "1s"},
      {"unreadable", "later", 1s, "1s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    JumpClock clock;  // starts at 2026-01-02T03:04:05Z
    FakeTransport transport(&clock);
    transport.AddResponse(503, "busy", {{"Retry-After", c.retry_after}});
    transport.AddResponse(200, "ok");
    RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
    LogCapture log;

    auto response = client.Do(base::Context::Background(), MessagesRequest());
    ASSERT_TRUE(response) << response.error().What();
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>{c.want});
    EXPECT_EQ(log.Text(), fmt::format("[ratelimit] POST /v1/messages -> 503, retry 1/3 (delay {})",
                                      c.log_delay));
    response->body->Close();
  }
}

TEST(RateLimitedClientTest, ClientErrorsReturnAtOnceWithBodyUnread) {
  for (int status : {400, 401, 404, 302, 100}) {
    SCOPED_TRACE(status);
    JumpClock clock;
    FakeTransport transport(&clock);
    transport.AddResponse(status, "{\"error\":\"bad\"}");
    RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
    LogCapture log;

    auto response = client.Do(base::Context::Background(), MessagesRequest());
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, status);
    EXPECT_EQ(transport.Calls(), 1u);
    EXPECT_TRUE(clock.Sleeps().empty());
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(transport.BodyUse(0).bytes_read, 0u);
    EXPECT_FALSE(transport.BodyUse(0).closed);
  }
}

TEST(RateLimitedClientTest, TransportErrorThenSuccess) {
  JumpClock clock;
  FakeTransport transport(&clock);
  transport.AddError(base::Error(base::kUnavailable, "connection reset by peer"));
  transport.AddResponse(200, "ok");
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  LogCapture log;

  auto response = client.Do(base::Context::Background(), MessagesRequest());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>{1s});
  EXPECT_TRUE(log.Lines().empty());
  EXPECT_EQ(transport.Requests().at(1).body, MessagesRequest().body);
}

TEST(RateLimitedClientTest, TransportErrorEveryTimeReturnsTheLastOne) {
  JumpClock clock;
  FakeTransport transport(&clock);
  for (int i = 1; i <= 4; ++i) {
    transport.AddError(base::MakeError(base::kUnavailable, "connection refused #{}", i));
  }
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  LogCapture log;

  auto response = client.Do(base::Context::Background(), MessagesRequest());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().What(), "connection refused #4");
  EXPECT_TRUE(IsRetryable(response.error()));
  EXPECT_EQ(clock.Sleeps(), (std::vector<base::Duration>{1s, 2s, 4s}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RateLimitedClientTest, ServerErrorThenClientErrorReturnsTheClientError) {
  JumpClock clock;
  FakeTransport transport(&clock);
  transport.AddResponse(500, "oops");
  transport.AddResponse(401, "who are you");
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  LogCapture log;

  auto response = client.Do(base::Context::Background(), MessagesRequest());
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 401);
  EXPECT_EQ(log.Lines().size(), 1u);
}

TEST(RateLimitedClientTest, NoRetriesMeansOneAttempt) {
  JumpClock clock;
  FakeTransport transport(&clock);
  transport.AddResponse(502, "");
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, 0, clock);
  LogCapture log;

  auto response = client.Do(base::Context::Background(), MessagesRequest());
  ASSERT_FALSE(response);
  EXPECT_EQ(HttpErrorStatus(response.error()), 502);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(log.Lines().empty());
}

TEST(RateLimitedClientTest, CancelDuringBackoffReturnsTheContextError) {
  FakeClock clock;
  FakeTransport transport(&clock);
  transport.AddError(base::Error(base::kUnavailable, "connection refused"));
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  std::optional<base::Result<HttpResponse>> result;
  std::thread caller([&, ctx = ctx] { result.emplace(client.Do(ctx, MessagesRequest())); });
  clock.AwaitSleepers(1);
  cancel();
  caller.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(base::kCancelled));
  EXPECT_EQ(transport.Calls(), 1u);
}

TEST(RateLimitedClientTest, CancelWhileWaitingForATokenReturnsTheContextError) {
  FakeClock clock;
  FakeTransport transport(&clock);
  transport.AddResponse(200, "ok");
  transport.AddResponse(200, "ok");
  RateLimitedClient client(transport, kProviderRate, 1, kProviderRetries, clock);
  ASSERT_TRUE(client.Do(base::Context::Background(), MessagesRequest()));

  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::optional<base::Result<HttpResponse>> result;
  std::thread caller([&, ctx = ctx] { result.emplace(client.Do(ctx, MessagesRequest())); });
  clock.AwaitSleepers(1);
  cancel();
  caller.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(base::kCancelled));
  EXPECT_EQ(transport.Calls(), 1u);
}

TEST(RateLimitedClientTest, ManyThreadsShareOneClient) {
  JumpClock clock;
  FakeTransport transport(&clock);
  for (int i = 0; i < 40; ++i) transport.AddResponse(200, "ok");
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto response = client.Do(base::Context::Background(), MessagesRequest());
        ASSERT_TRUE(response);
        response->body->Close();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(transport.Calls(), 40u);
}

// The same rules against a real server through CurlTransport.

TEST(RateLimitedClientLoopbackTest, ResetAfterSendingIsRetriedWithTheWholeBody) {
  base::testing::TestHttpServer server;
  int calls = 0;
  std::mutex mu;
  server.Route("POST", "/v1/messages",
               [&](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
                 std::lock_guard lock(mu);
                 if (++calls == 1) {
                   w.Reset();
                   return;
                 }
                 w.Respond(200, "{\"ok\":true}", {{"Content-Type", "application/json"}});
               });
  CurlTransport transport;
  JumpClock clock;
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  HttpRequest request = MessagesRequest(server.Url("/v1/messages"));
  request.body = std::string(3 * 1024 * 1024, 'b');

  auto response = client.Do(base::Context::Background(), request);
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(ReadErrBody(base::Context::Background(), *response->body), "{\"ok\":true}");
  EXPECT_EQ(clock.Sleeps(), std::vector<base::Duration>{1s});
  std::vector<base::testing::HttpRequest> seen = server.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, request.body);
  EXPECT_EQ(seen[1].body, request.body);
}

TEST(RateLimitedClientLoopbackTest, UnauthorizedBodyNeverShowsTheKey) {
  const std::string kKey = "sk-ant-api03-Zq7Hx2Lm9Pw4Rt6Yv8Bn1Cd3";
  base::testing::TestHttpServer server;
  server.Route("POST", "/v1/messages",
               [&](const base::testing::HttpRequest& r, base::testing::ResponseWriter& w) {
                 w.Respond(401, fmt::format(R"({{"error":"invalid x-api-key {}"}})",
                                            r.Header("x-api-key").value_or("")));
               });
  CurlTransport transport;
  JumpClock clock;
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  HttpRequest request = MessagesRequest(server.Url("/v1/messages"));
  request.headers.emplace_back("x-api-key", kKey);
  LogCapture log;

  auto response = client.Do(base::Context::Background(), request);
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->status, 401);
  std::string raw = ReadErrBody(base::Context::Background(), *response->body);
  ASSERT_NE(raw.find(kKey), std::string::npos);  // the server did echo it
  std::string text = ErrBodyText(raw);
  EXPECT_EQ(text.find(kKey.substr(0, kKey.size() - 4)), std::string::npos) << text;
  EXPECT_EQ(text.find("Zq7Hx2Lm9Pw4"), std::string::npos) << text;
  EXPECT_FALSE(log.Contains("Zq7Hx2Lm9Pw4"));
}

TEST(RateLimitedClientLoopbackTest, CancelDuringTheExchangeEndsWithTheContextError) {
  base::testing::TestHttpServer server;
  server.Route("POST", "/v1/messages",
               [&](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
                 w.WaitForClientClose(30s);
               });
  CurlTransport transport;
  FakeClock clock;
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());

  std::optional<base::Result<HttpResponse>> result;
  std::thread caller([&, ctx = ctx] {
    result.emplace(client.Do(ctx, MessagesRequest(server.Url("/v1/messages"))));
  });
  server.WaitForRequest(0);
  cancel();
  caller.join();
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().Is(base::kCancelled)) << result->error().What();
  EXPECT_EQ(server.RequestCount(), 1u);
}

// A loopback port that is taken but not listened on: every connection to it is
// refused, and nothing else can take the port while the socket stands.
class ClosedPort {
 public:
  ClosedPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no loopback port";
    }
    port_ = ntohs(addr.sin_port);
  }
  ~ClosedPort() { ::close(fd_); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Counts the exchanges it passes on.
class CountingTransport final : public HttpTransport {
 public:
  explicit CountingTransport(HttpTransport& inner) : inner_(inner) {}
  base::Result<HttpResponse> Send(const base::Context& ctx, const HttpRequest& request) override {
    ++sends_;
    return inner_.Send(ctx, request);
  }
  int sends() const { return sends_.load(); }

 private:
  HttpTransport& inner_;
  std::atomic<int> sends_{0};
};

TEST(RateLimitedClientLoopbackTest, RefusedConnectionFailsAtOnceWithoutRetries) {
  ClosedPort closed;
  CurlTransport curl;
  CountingTransport transport(curl);
  JumpClock clock;
  RateLimitedClient client(transport, kProviderRate, kProviderBurst, kProviderRetries, clock);
  LogCapture log;

  auto response = client.Do(
      base::Context::Background(),
      MessagesRequest(fmt::format("http://127.0.0.1:{}/v1/chat/completions", closed.port())));
  ASSERT_FALSE(response);
  EXPECT_TRUE(IsConnectRefused(response.error())) << response.error().What();
  EXPECT_TRUE(response.error().Is(base::kUnavailable));
  EXPECT_NE(response.error().What().find("/v1/chat/completions"), std::string::npos);
  // The fallback chain may still try another provider.
  EXPECT_TRUE(IsRetryable(response.error()));
  EXPECT_EQ(transport.sends(), 1);
  EXPECT_TRUE(clock.Sleeps().empty());
  EXPECT_TRUE(log.Lines().empty());
}

}  // namespace
}  // namespace quorel::provider
