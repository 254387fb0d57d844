/*
 * Checks the model choice as a pure function, then the whole detection against a local test HTTP
 * server or a port that refuses connections. LocalModelEnv fixes the override variable for each
 * detection test, so a value set on the developer's machine cannot change the outcome. The server
 * tests pass their own address, and the failure test also a shorter timeout, through the options.
 */
#include "internal/provider/ollama_detect.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/http_server.h"

namespace quorel::provider {
namespace {

using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using HttpReq = base::testing::HttpRequest;

// Unsets QUOREL_LOCAL_MODEL for a test, or sets it, and restores it after.
class LocalModelEnv {
 public:
  explicit LocalModelEnv(const char* value) {
    // The old value is copied before the variable changes, because the pointer from getenv may be
    // invalid after setenv or unsetenv.
    if (const char* old = std::getenv("QUOREL_LOCAL_MODEL")) old_ = old;
    if (value == nullptr) {
      unsetenv("QUOREL_LOCAL_MODEL");
    } else {
      setenv("QUOREL_LOCAL_MODEL", value, 1);
    }
  }
  ~LocalModelEnv() {
    if (old_) {
      setenv("QUOREL_LOCAL_MODEL", old_->c_str(), 1);
    } else {
      unsetenv("QUOREL_LOCAL_MODEL");
    }
  }

 private:
  // Empty optional when the variable was not set at all, which the destructor restores by
  // unsetting it; a variable set to "" is put back as "".
  std::optional<std::string> old_;
};

// A loopback port nobody listens on.
uint16_t ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves the port at 0, which asks the kernel to pick a free one; getsockname
  // then reads back which it chose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // The socket was bound but never put into listening state, and closing it releases the port, so
  // a connection attempt there is refused.
  close(fd);
  return ntohs(addr.sin_port);
}

TEST(OllamaDetectTest, ChoiceTable) {
  struct Case {
    std::string name;
    std::vector<OllamaModel> models;
    std::string want;
  };
  // The blank-named entry in the third group has "completion" and would win if names were not
  // checked first. In the fourth, "Completion" does not match, so "a" is only the fallback and "b"
  // is chosen.
  const std::vector<Case> cases = {
      {"a text model after a vision model",
       {{"llava", {"completion", "vision"}}, {"qwen3", {"completion", "tools"}}},
       "qwen3"},
      {"only vision models: the first with completion",
       {{"embed", {"embedding"}},
        {"llava", {"completion", "vision"}},
        {"bak", {"completion", "vision"}}},
       "llava"},
      {"no capabilities: the first named model",
       {{"  ", {"completion"}}, {" first ", {}}, {"second", {}}},
       "first"},
      {"capability names compare exactly", {{"a", {"Completion"}}, {"b", {"completion"}}}, "b"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChooseOllamaChatModel(c.models), c.want);
  }
}

TEST(OllamaDetectTest, AsksTheServerForItsModels) {
  LocalModelEnv env(nullptr);
  TestHttpServer server;
  // Three entries exercise three rules at once: the vision model is listed but not chosen, the
  // padded name is trimmed in both results, and the unnamed entry is left out of the names.
  server.Route("GET", "/api/tags", [](const HttpReq&, ResponseWriter& w) {
    w.Respond(200, R"({"models":[{"name":"llava:7b","capabilities":["completion","vision"]},)"
                   R"({"name":" qwen3:8b ","capabilities":["completion"]},{"name":""}]})");
  });
  OllamaDetection got =
      DetectOllama(base::Context::Background(), {.tags_url = server.Url("/api/tags")});
  EXPECT_EQ(got.choice, "qwen3:8b");
  EXPECT_EQ(got.names, (std::vector<std::string>{"llava:7b", "qwen3:8b"}));
  EXPECT_EQ(
      DetectOllamaChatModel(base::Context::Background(), {.tags_url = server.Url("/api/tags")}),
      "qwen3:8b");
}

TEST(OllamaDetectTest, NoModelWhenTheServerFails) {
  LocalModelEnv env(nullptr);
  TestHttpServer server;
  server.Route("GET", "/500", [](const HttpReq&, ResponseWriter& w) { w.Respond(500, "{}"); });
  server.Route("GET", "/bad", [](const HttpReq&, ResponseWriter& w) { w.Respond(200, "[1,2"); });
  // Sends a good status and the start of a list, then stalls for 30 seconds. Only a bound that
  // also covers reading the body ends this case at 300 ms.
  server.Route("GET", "/slow", [](const HttpReq&, ResponseWriter& w) {
    w.WriteHead(200);
    w.Write(R"({"models":[)");
    w.Sleep(std::chrono::seconds(30));
  });
  const std::vector<std::string> urls = {server.Url("/500"), server.Url("/bad"),
                                         server.Url("/slow"),
                                         fmt::format("http://127.0.0.1:{}/api/tags", ClosedPort())};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    OllamaDetection got = DetectOllama(
        base::Context::Background(), {.tags_url = url, .timeout = std::chrono::milliseconds(300)});
    EXPECT_EQ(got.choice, "");
    EXPECT_TRUE(got.names.empty());
  }
}

TEST(OllamaDetectTest, EnvironmentOverrideSkipsTheServer) {
  LocalModelEnv env("  my-model:3b ");
  // No route is registered, and the request count of 0 below proves that the override was used
  // without contacting the server.
  TestHttpServer server;
  OllamaDetection got =
      DetectOllama(base::Context::Background(), {.tags_url = server.Url("/api/tags")});
  EXPECT_EQ(got.choice, "my-model:3b");
  EXPECT_EQ(got.names, (std::vector<std::string>{"my-model:3b"}));
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST(OllamaDetectTest, BlankOverrideAsksTheServer) {
  LocalModelEnv env("   ");
  TestHttpServer server;
  server.Route("GET", "/api/tags", [](const HttpReq&, ResponseWriter& w) {
    // The model lists no capabilities, so it is chosen as the first named one, which also shows
    // that a missing field is accepted.
    w.Respond(200, R"({"models":[{"name":"m1"}]})");
  });
  EXPECT_EQ(
      DetectOllamaChatModel(base::Context::Background(), {.tags_url = server.Url("/api/tags")}),
      "m1");
}

}  // namespace
}  // namespace quorel::provider
