// CurlTransport takes its proxy from the standard environment variables.

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"
#include "internal/provider/curl_transport.h"

namespace quorel::provider {
namespace {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(CurlTransportProxyTest, ProxyComesFromTheEnvironment) {
  base::testing::TestHttpServer proxy(
      [](const base::testing::HttpRequest&, base::testing::ResponseWriter& w) {
        w.Respond(200, "via proxy");
      });
  ScopedEnv http_proxy("http_proxy", proxy.Url("/").c_str());
  ScopedEnv no_proxy("no_proxy", nullptr);
  ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
  CurlTransport transport;
  // A port nothing listens on: only the proxy can answer.
  HttpRequest request{
      .method = "POST", .url = "http://127.0.0.1:9/v1/messages", .headers = {}, .body = "{}"};
  base::Result<HttpResponse> response = transport.Send(base::Context::Background(), request);
  ASSERT_TRUE(response) << response.error().What();
  EXPECT_EQ(response->status, 200);
  base::testing::HttpRequest seen = proxy.WaitForRequest(0);
  EXPECT_EQ(seen.target, "http://127.0.0.1:9/v1/messages");
  EXPECT_EQ(seen.body, "{}");
  response->body->Close();
}

}  // namespace
}  // namespace quorel::provider
