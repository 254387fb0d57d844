/*
 * Drives LocalSummarizer over real HTTP against a loopback server, so the request body, the reply
 * parsing and the cache are tested together. Each test owns a fresh FakeOllama, sets its answer or
 * failure flag, and then judges by the returned text and the number of calls that reached the
 * server.
 */
#include "internal/agent/local_lane.h"

#include <atomic>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/testing/http_server.h"

namespace quorel::agent {
namespace {

// A loopback stand-in for Ollama's OpenAI-compatible chat call.
class FakeOllama {
 public:
  FakeOllama() {
    server_.Route("POST", "/v1/chat/completions",
                  [this](const base::testing::HttpRequest& req, base::testing::ResponseWriter& w) {
                    // Counted before the failure branch, so refused calls show up in calls_ as
                    // well.
                    ++calls_;
                    // The third argument turns parse exceptions off: a malformed body becomes a
                    // discarded value instead of throwing inside the handler.
                    last_ = nlohmann::json::parse(req.body, nullptr, false);
                    if (fail_) {
                      w.Respond(400, R"({"error":{"message":"model not found"}})");
                      return;
                    }
                    nlohmann::json reply = {
                        {"id", "x"},
                        {"model", "small"},
                        {"choices",
                         {{{"index", 0},
                           {"message", {{"role", "assistant"}, {"content", answer_}}},
                           {"finish_reason", "stop"}}}},
                        {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}};
                    w.Respond(200, reply.dump(), {{"Content-Type", "application/json"}});
                  });
  }
  std::string BaseUrl() const { return server_.Url("/v1"); }

  base::testing::TestHttpServer server_;
  std::atomic<int> calls_{0};
  std::atomic<bool> fail_{false};
  // The surrounding spaces are deliberate test data; the expected summaries lack them, which shows
  // the trimming.
  std::string answer_ = "  - build failed: 3 errors in parser.cpp  ";
  nlohmann::json last_;
};

TEST(LocalSummarizerTest, SummarisesOnceAndServesRepeatsFromTheCache) {
  FakeOllama ollama;
  // The empty timeout and the two zeros select the defaults, which the last expectations check as
  // 800 and 2.
  auto lane = LocalSummarizer::New("small", ollama.BaseUrl(), {}, 0, 0);
  const std::string output(2'000, 'o');
  EXPECT_EQ(lane->Summarize(output), "- build failed: 3 errors in parser.cpp");
  EXPECT_EQ(lane->Summarize(output), "- build failed: 3 errors in parser.cpp");
  // Two equal summaries alone would not prove caching; a single server call does.
  EXPECT_EQ(ollama.calls_.load(), 1);
  EXPECT_EQ(ollama.last_["model"], "small");
  EXPECT_EQ(ollama.last_["max_tokens"], 180);
  ASSERT_EQ(ollama.last_["messages"].size(), 2u);
  EXPECT_EQ(ollama.last_["messages"][0]["role"], "system");
  // 2,000 bytes is below the 16,000-byte bound, so the text must arrive unchanged.
  EXPECT_EQ(ollama.last_["messages"][1]["content"], output);
  EXPECT_FALSE(ollama.last_.contains("tools"));
  EXPECT_EQ(lane->MinChars(), 800);
  EXPECT_EQ(lane->MaxPerCompaction(), 2);
  EXPECT_EQ(lane->SummaryPrefix(), "[tool summary] ");
}

TEST(LocalSummarizerTest, FailuresAreNotCached) {
  FakeOllama ollama;
  ollama.fail_ = true;
  auto lane = LocalSummarizer::New("small", ollama.BaseUrl(), {}, 0, 0);
  EXPECT_EQ(lane->Summarize("output"), "");
  // The count is read rather than assumed to be 1, so the test does not depend on how often the
  // client tries a failing call.
  const int failed_calls = ollama.calls_.load();
  ollama.fail_ = false;
  EXPECT_EQ(lane->Summarize("output"), "- build failed: 3 errors in parser.cpp");
  // The same text must reach the server exactly once more, which it would not if the empty result
  // had been cached.
  EXPECT_EQ(ollama.calls_.load(), failed_calls + 1);
}

TEST(LocalSummarizerTest, LongSummariesAreCutAndLongInputsTrimmed) {
  FakeOllama ollama;
  ollama.answer_ = std::string(1'000, 's');
  auto lane = LocalSummarizer::New("small", ollama.BaseUrl(), {}, 0, 0);
  // The 1,000-byte answer is cut to kLocalLaneSummaryMaxBytes, 400.
  EXPECT_EQ(lane->Summarize("x"), std::string(400, 's'));
  EXPECT_EQ(TrimForLocalLane(std::string(16'000, 'a')), std::string(16'000, 'a'));
  // 8,000 + 1 + 8,000 bytes is the smallest input that gets trimmed, and "m" is the one byte that
  // must vanish.
  const std::string big = std::string(8'000, 'h') + "m" + std::string(8'000, 't');
  EXPECT_EQ(
      TrimForLocalLane(big),
      std::string(8'000, 'h') + "\n...[середина опущена, см. tail]...\n" + std::string(8'000, 't'));
}

}  // namespace
}  // namespace quorel::agent
