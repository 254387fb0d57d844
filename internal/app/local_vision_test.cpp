/*
 * Runs the local vision code against HTTP servers inside the test process. FakeOllama serves a
 * settable model list and a queue of chat replies, and the requests its server recorded show what
 * was sent and how often. The first tests cover the ranking of models and servers that give no
 * usable list. The later ones cover the request itself, the single retry, and the log lines of
 * failures. The tests fix QUOREL_VISION_MODEL first, because a value from the surrounding
 * environment would change which models are chosen.
 */
#include "internal/app/local_vision.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>
#include <nlohmann/json.hpp>

#include "internal/app/testing/scoped_env.h"
#include "internal/base/base64.h"
#include "internal/base/testing/http_server.h"
#include "internal/base/testing/log_capture.h"

namespace quorel::app {
namespace {

using base::testing::HttpRequest;
using base::testing::ResponseWriter;
using base::testing::TestHttpServer;
using ::testing::ElementsAre;

// Builds the body of a /api/tags reply from pairs of model name and capabilities, in the order
// given, which stands for the server's order in the ranking tests.
nlohmann::json Tags(std::vector<std::pair<std::string, std::vector<std::string>>> models) {
  nlohmann::json list = nlohmann::json::array();
  for (auto& [name, caps] : models) list.push_back({{"name", name}, {"capabilities", caps}});
  return {{"models", list}};
}

// Builds the body of a chat reply. Thinking is present even when empty, so a second such reply
// overwrites the thinking text of the first.
std::string ChatAnswer(std::string content, std::string thinking = "") {
  return nlohmann::json{
      {"message", {{"role", "assistant"}, {"content", content}, {"thinking", thinking}}}}
      .dump();
}

// Write callback for stb, which may hand over the JPEG in several pieces; each is added to the
// string behind context.
void Append(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data),
                                             static_cast<size_t>(size));
}

// A plain grey picture: every byte of the three channels is 200. Only its size matters to the
// tests.
std::string Jpeg(int w, int h) {
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * h * 3, 200);
  std::string out;
  stbi_write_jpg_to_func(Append, &out, w, h, 3, rgb.data(), 90);
  return out;
}

class FakeOllama {
 public:
  FakeOllama() {
    server.Route("GET", "/api/tags", [this](const HttpRequest&, ResponseWriter& w) {
      w.Respond(200, tags.dump(), {{"Content-Type", "application/json"}});
    });
    server.Route("POST", "/api/chat", [this](const HttpRequest&, ResponseWriter& w) {
      std::string body;
      int status = 200;
      {
        // Held while a reply is taken and removed, so two requests cannot get the same one; the
        // response is written after the lock is released.
        std::lock_guard lock(mu);
        if (!answers.empty()) {
          status = answers.front().first;
          body = answers.front().second;
          answers.erase(answers.begin());
        }
      }
      w.Respond(status, body, {{"Content-Type", "application/json"}});
    });
  }
  // The port is known only once the server exists, so the address is built here; the timeouts keep
  // their defaults.
  LocalVisionOptions Options() const {
    return {.base_url = "http://127.0.0.1:" + std::to_string(server.port())};
  }
  // Leaves out the model list requests, so the size of the result is the number of chat calls.
  std::vector<HttpRequest> Chats() const {
    std::vector<HttpRequest> out;
    for (const HttpRequest& r : server.Requests()) {
      if (r.path == "/api/chat") out.push_back(r);
    }
    return out;
  }

  nlohmann::json tags = Tags({});
  std::mutex mu;
  std::vector<std::pair<int, std::string>> answers;
  // Declared last and so destroyed first, before the list, mutex and queue that its handlers use.
  TestHttpServer server;
};

TEST(OllamaVisionModelsTest, PreferredPrefixesFirstEachModelOnce) {
  testing::ScopedEnv env;
  env.Unset("QUOREL_VISION_MODEL");
  FakeOllama fake;
  // llama3:8b lacks the vision capability and the repeated minicpm-v:8b counts once. The prefix
  // "qwen3-vl:2b" comes before "minicpm-v", and llava:7b matches no prefix, so it ends up last
  // although the server lists it first.
  fake.tags = Tags({{"llava:7b", {"completion", "vision"}},
                    {"llama3:8b", {"completion"}},
                    {"minicpm-v:8b", {"completion", "vision"}},
                    {"minicpm-v:8b", {"completion", "vision"}},
                    {"qwen3-vl:2b-q4", {"vision"}}});
  EXPECT_THAT(OllamaVisionModels(base::Context::Background(), fake.Options()),
              ElementsAre("qwen3-vl:2b-q4", "minicpm-v:8b", "llava:7b"));
}

TEST(OllamaVisionModelsTest, VariableReplacesThePrefixesAndAddsNothingElse) {
  testing::ScopedEnv env;
  FakeOllama fake;
  fake.tags = Tags(
      {{"llava:7b", {"vision"}}, {"textonly:1b", {"completion"}}, {"bakllava:7b", {"vision"}}});
  // The spaces and the blank part are dropped, leaving "bak" and "llava". Their order beats the
  // server's, and bakllava:7b matches only "bak", because a prefix has to match from the start of
  // the name.
  env.Set("QUOREL_VISION_MODEL", " bak , ,llava");
  EXPECT_THAT(OllamaVisionModels(base::Context::Background(), fake.Options()),
              ElementsAre("bakllava:7b", "llava:7b"));
  // A prefix that matches only a model without vision: nothing at all.
  env.Set("QUOREL_VISION_MODEL", "textonly");
  EXPECT_TRUE(OllamaVisionModels(base::Context::Background(), fake.Options()).empty());
}

TEST(OllamaVisionModelsTest, UnreachableSlowOrOddServersGiveNothing) {
  testing::ScopedEnv env;
  env.Unset("QUOREL_VISION_MODEL");
  EXPECT_TRUE(
      OllamaVisionModels(base::Context::Background(), {.base_url = "http://127.0.0.1:1"}).empty());
  // Valid JSON with status 200, but an array where an object with a model list is expected.
  TestHttpServer odd([](const HttpRequest&, ResponseWriter& w) { w.Respond(200, "[1,2]"); });
  EXPECT_TRUE(OllamaVisionModels(base::Context::Background(),
                                 {.base_url = "http://127.0.0.1:" + std::to_string(odd.port())})
                  .empty());
  // Accepts the connection and never answers: the list request is bounded.
  TestHttpServer silent(
      [](const HttpRequest&, ResponseWriter& w) { w.Sleep(std::chrono::seconds(30)); });
  // The 200 ms bound is far below the server's 30 second sleep, so an empty result shows that the
  // bound ended the wait.
  LocalVisionOptions opts{.base_url = "http://127.0.0.1:" + std::to_string(silent.port()),
                          .list_timeout = std::chrono::milliseconds(200)};
  EXPECT_TRUE(OllamaVisionModels(base::Context::Background(), opts).empty());
}

TEST(TryLocalVisionTest, SendsTheShrunkImageAndReadsTheAnswer) {
  testing::ScopedEnv env;
  env.Unset("QUOREL_VISION_MODEL");
  FakeOllama fake;
  fake.tags = Tags({{"minicpm-v:8b", {"vision"}}});
  // The spaces and the line break around the number check that the answer is trimmed.
  fake.answers = {{200, ChatAnswer("  7391 \n")}};
  LocalVisionAnswer got = TryLocalVision(
      base::Context::Background(), base::EncodeBase64(Jpeg(2200, 1000)), "read", fake.Options());
  ASSERT_TRUE(got.answered);
  EXPECT_EQ(got.text, "7391");
  EXPECT_EQ(got.model, "minicpm-v:8b");
  const std::vector<HttpRequest> chats = fake.Chats();
  // An answer with content must not cause a second call.
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Header("Content-Type"), "application/json");
  const nlohmann::json req = nlohmann::json::parse(chats[0].body);
  EXPECT_EQ(req["model"], "minicpm-v:8b");
  EXPECT_EQ(req["stream"], false);
  EXPECT_EQ(req["think"], false);
  EXPECT_EQ(req["keep_alive"], "5m");
  EXPECT_EQ(req["options"]["num_predict"], 4096);
  EXPECT_EQ(req["messages"][0]["role"], "user");
  EXPECT_EQ(req["messages"][0]["content"], "read");
  const std::string sent = *base::DecodeBase64(req["messages"][0]["images"][0].get<std::string>());
  int w = 0, h = 0, comp = 0;
  // Reads only the size from the image header and returns 1 on success. 2200 by 1000 is halved to
  // 1100 by 500, so the longer side meets the limit and the proportions hold.
  ASSERT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(sent.data()),
                                  static_cast<int>(sent.size()), &w, &h, &comp),
            1);
  EXPECT_EQ(w, 1100);
  EXPECT_EQ(h, 500);
  EXPECT_EQ(static_cast<unsigned char>(sent[0]), 0xFF);  // still a JPEG
}

TEST(TryLocalVisionTest, EmptyContentIsRetriedOnceThenThinkingStandsIn) {
  testing::ScopedEnv env;
  env.Unset("QUOREL_VISION_MODEL");
  // Each row queues the replies to the first call and the retry. Thinking counts only when content
  // stays empty: "retry thinks" takes the newer text, while a 500 or a reply without fields leaves
  // the first text in place.
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> answers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"retry answers", {{200, ChatAnswer("", "hmm")}, {200, ChatAnswer("7391")}}, "7391"},
      {"retry thinks", {{200, ChatAnswer("", "first")}, {200, ChatAnswer("", "second")}}, "second"},
      {"retry fails", {{200, ChatAnswer("", "first")}, {500, "oops"}}, "first"},
      {"retry lacks fields", {{200, ChatAnswer("", "first")}, {200, "{}"}}, "first"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOllama fake;
    fake.tags = Tags({{"qwen3-vl:2b", {"vision"}}});
    fake.answers = c.answers;
    base::testing::LogCapture logs;
    LocalVisionAnswer got =
        TryLocalVision(base::Context::Background(), base::EncodeBase64("x"), "p", fake.Options());
    EXPECT_TRUE(got.answered);
    EXPECT_EQ(got.text, c.want);
    // Exactly two calls, also when the second brings no content: there is no third attempt.
    EXPECT_EQ(fake.Chats().size(), 2u);
    EXPECT_TRUE(logs.Contains("[vision] local empty content, retrying once (model=qwen3-vl:2b)"));
    // Not an image: sent as it came.
    EXPECT_TRUE(logs.Contains("[vision] resize skipped (decode image: "));
  }
}

TEST(TryLocalVisionTest, FailuresAreUnansweredWithTheirLogLines) {
  testing::ScopedEnv env;
  env.Unset("QUOREL_VISION_MODEL");
  // "calls" separates the two kinds of failure: a bad status or an undecodable body ends after one
  // request, while blank content costs a second.
  struct Case {
    std::string name;
    std::vector<std::pair<int, std::string>> answers;
    std::string log;
    size_t calls;
  };
  const std::vector<Case> cases = {
      {"404", {{404, "no such model"}}, "[vision] local ollama HTTP 404", 1},
      {"garbage", {{200, std::string(200, 'g')}}, "[vision] local decode err: ", 1},
      {"empty twice",
       {{200, ChatAnswer("")}, {200, ChatAnswer(" ")}},
       "[vision] local empty content (model=qwen3-vl:2b)",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each row, so unused replies and recorded requests do not carry over.
    FakeOllama fake;
    fake.tags = Tags({{"qwen3-vl:2b", {"vision"}}});
    fake.answers = c.answers;
    base::testing::LogCapture logs;
    LocalVisionAnswer got =
        TryLocalVision(base::Context::Background(), base::EncodeBase64("x"), "p", fake.Options());
    EXPECT_FALSE(got.answered);
    EXPECT_EQ(fake.Chats().size(), c.calls);
    EXPECT_TRUE(logs.Contains(c.log)) << logs.Text();
  }
  // The decode error shows the first 120 bytes of the body and "...".
  FakeOllama fake;
  fake.tags = Tags({{"qwen3-vl:2b", {"vision"}}});
  // 200 bytes that are not JSON: the log line must show 120 of them and cut the other 80.
  fake.answers = {{200, std::string(200, 'g')}};
  base::testing::LogCapture logs;
  (void)TryLocalVision(base::Context::Background(), base::EncodeBase64("x"), "p", fake.Options());
  EXPECT_TRUE(logs.Contains("(body=" + std::string(120, 'g') + "...)")) << logs.Text();
}

TEST(TryLocalVisionTest, NoVisionModelMeansNoCall) {
  testing::ScopedEnv env;
  env.Unset("QUOREL_VISION_MODEL");
  FakeOllama fake;
  // The server answers, but its only model has no vision capability. That is an ordinary outcome,
  // so there is neither a chat call nor a log line.
  fake.tags = Tags({{"llama3:8b", {"completion"}}});
  base::testing::LogCapture logs;
  EXPECT_FALSE(TryLocalVision(base::Context::Background(), "eA==", "p", fake.Options()).answered);
  EXPECT_TRUE(fake.Chats().empty());
  EXPECT_EQ(logs.Text(), "");
}

}  // namespace
}  // namespace quorel::app
