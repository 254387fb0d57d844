// A whole chat turn through the built graph: the service, the real agent and
// an OpenAI-compatible model service on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/app/build.h"
#include "internal/app/service.h"
#include "internal/app/testing/scoped_env.h"
#include "internal/base/base64.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/cron/scheduler.h"
#include "internal/persist/queue.h"
#include "internal/protocol/convert.h"
#include "internal/provider/testing/fake_chat_service.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/sqlite_session_store.h"

namespace quorel::app {
namespace {

using base::Context;
using base::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using testing::ScopedEnv;

// Builds the payloads of one streamed reply: a text delta, an empty delta with finish_reason
// "stop", a usage chunk without choices, and the "[DONE]" marker. The text goes into the JSON as
// it is, so it must hold no quotes, backslashes or control characters.
std::vector<std::string> Answer(std::string_view text) {
  return {
      fmt::format(
          R"({{"model":"m1","choices":[{{"index":0,"delta":{{"role":"assistant","content":"{}"}}}}]}})",
          text),
      R"({"model":"m1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
      R"({"model":"m1","choices":[],"usage":{"prompt_tokens":120,"completion_tokens":4}})",
      "[DONE]"};
}

// Gives each test its own environment, directories, database and fake model service, since gtest
// makes a new fixture object for each test.
class ChatTest : public ::testing::Test {
 protected:
  // The environment and the workspace config must be in place before Build is called, because the
  // graph is made from them.
  void SetUp() override {
    env_.Clean();
    env_.Set("XDG_CONFIG_HOME", (user_ / "config").string());
    // The extra brace level makes "providers" an array of one object. The entry has no "name", and
    // BuildConfigProvider makes an OpenAI-compatible provider of whatever is not called
    // "deepseek", which is the protocol the fake service speaks.
    ws_.Write(
        ".quorel/config.json",
        nlohmann::json{{"providers",
                        {{{"base_url", model_.BaseURL()}, {"api_key", "k-test"}, {"model", "m1"}}}}}
            .dump());
    // The tags address is loopback port 1, where normally nothing listens, so an Ollama running on
    // the test machine cannot change the outcome.
    auto built =
        Build(Context::Background(), BuildConfig{.db_path = (user_ / "quorel.db").string(),
                                                 .workspace = ws_.path().string(),
                                                 .ollama_tags_url = "http://127.0.0.1:1/api/tags",
                                                 .secret_box = &box_});
    ASSERT_TRUE(built.has_value()) << built.error().What();
    built_ = std::move(*built);
    ASSERT_NE(built_->agent(), nullptr);
  }
  // gtest runs TearDown even after a fatal failure in SetUp, so built_ may still be null here.
  void TearDown() override {
    if (built_) built_->Close();
  }

  ScopedEnv env_;
  TempDir ws_;
  TempDir user_;
  // Uses user_ in its initialiser, so it must stay declared after it.
  secrets::SecretBox box_{secrets::NewKeyFile(user_ / "secret.key")};
  provider::testing::FakeChatService model_;
  // Declared last and so destroyed first, while the box it was given by pointer and the model
  // service still exist.
  std::unique_ptr<Built> built_;
};

TEST_F(ChatTest, TurnWithAnImageStreamsWireEventsInOrder) {
  model_.PushStream(Answer("Hello"));
  Service* svc = built_->service();
  auto session = svc->CreateSession(Context::Background(), "");
  ASSERT_TRUE(session.has_value());
  // The eight-byte PNG signature and 16 zero bytes. The length is explicit for the signature, and
  // the 24 bytes encode to 32 base64 characters without padding.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(16, '\0');
  std::vector<FileInfo> files = {
      {"shot.png", "image/png", "data:image/png;base64," + base::EncodeBase64(png)}};
  auto stream =
      svc->ChatStreamWithFiles(Context::Background(), session->id, "what is this?", "", files,
                               svc->BuildStreamOptions(session->id, "plain", "discuss"));
  ASSERT_TRUE(stream.has_value()) << stream.error().What();
  std::vector<std::string> types;
  std::string text;
  std::string notices;
  // Reads until Recv yields no value. One stream result can become several wire events, hence the
  // inner loop.
  for (;;) {
    auto r = (*stream)->Recv(Context::Background());
    if (!r) break;
    for (const auto& e : protocol::FromStreamResult(*r)) {
      types.push_back(e.type);
      text += e.delta;
      notices += e.message;
    }
  }
  // Deltas of all event types are joined, so this also shows that no event but the answer carries
  // one.
  EXPECT_EQ(text, "Hello");
  // The model does not list itself as seeing images: the agent keeps the
  // picture back and says so; the message names the attachment.
  EXPECT_THAT(notices, HasSubstr("Картинка не отправлена модели"));
  EXPECT_THAT(types, Contains("thinking"));
  EXPECT_THAT(types, Contains("usage"));
  ASSERT_FALSE(types.empty());
  EXPECT_EQ(types.back(), "done");

  // Exactly one request: the withheld picture costs no second call. It also guards the [0]
  // accesses below.
  ASSERT_EQ(model_.ChatCount(), 1u);
  const std::string body = model_.ChatBodies()[0].dump();
  // dump() escapes line breaks, so the expected text holds a backslash and an "n" instead of a
  // real newline.
  EXPECT_THAT(body, HasSubstr("--- Attached images ---\\nshot.png (image/png)"));
  EXPECT_EQ(model_.ChatRequests()[0].Header("Authorization"), "Bearer k-test");
}

// The first scripted reply asks for a bash call that would sleep 30 seconds; the second is what
// the model says once the step has been skipped.
TEST_F(ChatTest, SkippingARunningStepCancelsItAtOnce) {
  model_.PushStream(
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_s","type":"function","function":{"name":"bash","arguments":"{\"command\":\"sleep 30\"}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})", "[DONE]"});
  model_.PushStream(Answer("skipped it"));
  Service* svc = built_->service();
  auto session = svc->CreateSession(Context::Background(), "");
  ASSERT_TRUE(session.has_value());
  auto stream = svc->ChatStreamWithFiles(Context::Background(), session->id, "wait a while", "",
                                         {}, svc->BuildStreamOptions(session->id, "plain", ""));
  ASSERT_TRUE(stream.has_value()) << stream.error().What();
  // Nothing has been read from the stream yet, so the step starts on its own time. Skipping before
  // it runs would test a different case.
  while (!svc->StepRunning(session->id, "call_s")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(svc->SkipStep(session->id, "call_s", ""), "cancelled");
  EXPECT_TRUE(svc->DrainSkips(session->id).empty());  // nothing was queued
  std::vector<std::string> runs;
  std::string text;
  for (;;) {
    auto r = (*stream)->Recv(Context::Background());
    if (!r) break;
    // Status and reason are joined by a colon, so a report without a reason ends in one, as in
    // "running:".
    if (r->tool_run) runs.push_back(r->tool_run->status + ":" + r->tool_run->reason);
    text += r->delta;
  }
  // The match is exact and ordered: a further report, such as one of normal completion, would fail
  // it.
  EXPECT_THAT(runs, ::testing::ElementsAre("running:", "skipped:остановлен человеком"));
  EXPECT_EQ(text, "skipped it");
  // The step is over: a later skip of it only marks it.
  EXPECT_EQ(svc->SkipStep(session->id, "call_s", ""), "no_turn");
}

TEST_F(ChatTest, ScheduledPromptRunsInACronSession) {
  model_.PushStream(Answer("report ready"));
  // The schedule means nine o'clock each day; RunNow below starts the job without waiting for
  // that.
  auto job = built_->cron()->Add("write the report", "0 9 * * *", true);
  ASSERT_TRUE(job.has_value()) << job.error().What();
  built_->cron()->Start(Context::Background());
  ASSERT_TRUE(built_->cron()->RunNow(job->id).has_value());
  // One 30-second limit covers both waits below, so a stuck run fails the test instead of hanging
  // it.
  auto [ctx, cancel] = base::WithTimeout(Context::Background(), std::chrono::seconds(30));
  base::ScopedCancel release(cancel);
  ASSERT_TRUE(built_->cron()->WaitIdle(ctx).has_value());
  // An idle scheduler only means the run is over. The barrier then waits for the queued writes,
  // without which the stored messages read below could be incomplete.
  ASSERT_TRUE(built_->agent()->Persist()->Barrier(ctx).has_value());
  auto sessions = built_->service()->ListSessions(Context::Background(), false);
  ASSERT_TRUE(sessions.has_value());
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].name, "cron #" + job->id);
  // Only the prefix can be checked, as the tail is the real clock's milliseconds in base 36.
  EXPECT_TRUE((*sessions)[0].id.starts_with("cron-" + job->id + "-"));
  auto stored = built_->service()->GetSession(Context::Background(), (*sessions)[0].id);
  ASSERT_TRUE(stored.has_value());
  // The prompt and the answer at least; it also keeps back() off an empty list.
  ASSERT_GE(stored->messages.size(), 2u);
  EXPECT_EQ(stored->messages.back().content, "report ready");
  auto listed = built_->cron()->Get(job->id);
  EXPECT_EQ(listed->last_status, "ok");
}

}  // namespace
}  // namespace quorel::app
