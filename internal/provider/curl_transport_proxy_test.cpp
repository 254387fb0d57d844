// CurlTransport takes its proxy from the standard environment variables.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/provider/curl_transport.h"

namespace quorel::provider {
namespace {

// Sets an environment variable for the life of the object, then restores it.
using ScopedEnv = base::testing::ScopedEnvVar;

TEST(CurlTransportProxyTest, ProxyComesFromTheEnvironment) {
  base::testing::TestHttpServer proxy(
      [](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
        w.Respond(200, "via proxy");
      });
  ScopedEnv http_proxy("http_proxy", proxy.Url("/").c_str());
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  CurlTransport transport;
  // A name only the proxy can resolve (".invalid" never resolves): only the
  // proxy can answer, and nothing leaves the machine.
  HttpRequest request{.method = "POST",
                      .url = "http://models.example.invalid:9/v1/messages",
                      .headers = {},
                      .body = "{}"};
  base::Result<HttpResponse> response = transport.Send(base::Context::Background(), request);
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->status, 200);
  base::testing::HttpRequest seen = proxy.WaitForRequest(0);
  EXPECT_EQ(seen.target, "http://models.example.invalid:9/v1/messages");
  EXPECT_EQ(seen.body, "{}");
  response->body->Close();
}

TEST(CurlTransportProxyTest, LoopbackNeverGoesThroughTheProxy) {
  base::testing::TestHttpServer local(
      [](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
        w.Respond(200, "direct");
      });
  struct Case {
    const char* no_proxy;  // nullptr: unset
    std::string url;
  };
  const std::string port = std::to_string(local.port());
  const Case cases[] = {
      {nullptr, "http://127.0.0.1:" + port + "/"},
      {nullptr, "http://localhost:" + port + "/"},
      {"example.com,.corp", "http://127.0.0.1:" + port + "/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " no_proxy=" + (c.no_proxy ? c.no_proxy : "unset"));
    // A proxy on a closed port: a request that went to it would fail.
    ScopedEnv http_proxy("http_proxy", "http://127.0.0.1:9");
    ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
    ScopedEnv no_proxy("no_proxy", c.no_proxy != nullptr
                                       ? std::optional<std::string_view>(c.no_proxy)
                                       : std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    CurlTransport transport;
    base::Result<HttpResponse> response =
        transport.Send(base::Context::Background(),
                       HttpRequest{.method = "GET", .url = c.url, .headers = {}, .body = ""});
    ASSERT_TRUE(response) << response.error().What();
    EXPECT_EQ(response->status, 200);
    response->body->Close();
  }
}

}  // namespace
}  // namespace quorel::provider
