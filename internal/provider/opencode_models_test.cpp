/*
 * Exercises the fetch over real loopback sockets, passing no transport so that the function
 * creates its own. One test has a local server give canned replies and checks both the result and
 * the request that arrived; the other aims at a port where nobody listens.
 */
#include "internal/provider/opencode_models.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"
#include "internal/provider/session_fallback.h"

namespace quorel::provider {
namespace {

using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using HttpReq = base::testing::HttpRequest;

TEST(OpenCodeGoModelsTest, KindsOfAnswers) {
  struct Case {
    int status;
    std::string body;
    OpenCodeGoModelsKind want_kind;
    std::vector<std::string> want_models;
  };
  // The first row covers trimming, dropping and ordering at once: " b" becomes "b", the empty id
  // goes, and both "a" entries stay, giving a, a, b. The 502 row has a decodable body, so its
  // status alone must decide the kind.
  const std::vector<Case> cases = {
      {200,
       R"({"data":[{"id":" b"},{"id":"a"},{"id":""},{"id":"a"}]})",
       OpenCodeGoModelsKind::kOk,
       {"a", "a", "b"}},
      {200, R"({"data":[{"id":""},{"id":"  "}]})", OpenCodeGoModelsKind::kUpstreamError, {}},
      {200, R"({"data":"nope"})", OpenCodeGoModelsKind::kUpstreamError, {}},
      {200, "not json", OpenCodeGoModelsKind::kUpstreamError, {}},
      {502, R"({"data":[{"id":"a"}]})", OpenCodeGoModelsKind::kUpstreamError, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // A new server for each case makes request 0 below the one this case sent.
    TestHttpServer server([&](const HttpReq&, ResponseWriter& w) { w.Respond(c.status, c.body); });
    OpenCodeGoModelsResult got =
        FetchOpenCodeGoModels(base::Context::Background(), "key-1", server.Url("/models"));
    EXPECT_EQ(got.kind, c.want_kind);
    EXPECT_EQ(got.models, c.want_models);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.err, "");
    HttpReq sent = server.WaitForRequest(0);
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.Header("Authorization"), "Bearer key-1");
    EXPECT_EQ(sent.Header("User-Agent"), "quorel");
    // Holds only while the fallback id stays the same between calls in one process.
    EXPECT_EQ(sent.Header("x-opencode-session"), NewSessionFallback());
  }
}

TEST(OpenCodeGoModelsTest, NetworkError) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays zero, so bind picks a free one and getsockname reads it back. The socket never
  // listens and is closed before the fetch, so the connection should be refused.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  OpenCodeGoModelsResult got =
      FetchOpenCodeGoModels(base::Context::Background(), "",
                            fmt::format("http://127.0.0.1:{}/models", ntohs(addr.sin_port)));
  EXPECT_EQ(got.kind, OpenCodeGoModelsKind::kNetworkError);
  EXPECT_EQ(got.status, 0);
  EXPECT_NE(got.err, "");
  EXPECT_EQ(ToString(got.kind), "network_error");
  EXPECT_EQ(ToString(OpenCodeGoModelsKind::kOk), "ok");
  EXPECT_EQ(ToString(OpenCodeGoModelsKind::kUpstreamError), "upstream_error");
}

}  // namespace
}  // namespace quorel::provider
