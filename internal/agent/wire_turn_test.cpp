// Turns through the real Anthropic-wire and OpenAI-wire clients against
// scripted model services on 127.0.0.1, and the snapshot of the user's turn
// in a real git repository.

#include <chrono>
#include <memory>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/testing/agent_fixture.h"
#include "internal/base/file.h"
#include "internal/checkpoint/store.h"
#include "internal/provider/anthropic_compat.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/testing/fake_chat_service.h"
#include "internal/provider/testing/messages_server.h"

namespace quorel::agent {
namespace {

using provider::testing::Data;
using provider::testing::FakeChatService;
using provider::testing::MessagesServer;
using provider::testing::ScriptedReply;
using testing::AgentFixture;
using testing::Finals;
using ::testing::HasSubstr;
using testing::Text;

// Builds the stream of one tool call in wire order: message start, block start, arguments, block
// stop, stop reason, message stop. The id and tool name are formatted into the JSON unescaped, so
// they must hold no quotes or backslashes.
std::string AnthropicToolUse(std::string_view id, std::string_view tool, std::string_view args) {
  // The arguments are JSON text carried inside a JSON string. Building the event as an object lets
  // dump() escape their quotes, as {"path":"a.txt"} needs.
  nlohmann::json piece = {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "input_json_delta"}, {"partial_json", args}}}};
  // Only the block start goes through fmt::format, so only there are literal braces doubled; the
  // other raw strings are sent as they stand.
  return Data(
             R"({"type":"message_start","message":{"model":"claude-x","content":[],"usage":{"input_tokens":12,"output_tokens":1}}})") +
         Data(fmt::format(
             R"({{"type":"content_block_start","index":0,"content_block":{{"type":"tool_use","id":"{}","name":"{}","input":{{}}}}}})",
             id, tool)) +
         Data(piece.dump()) + Data(R"({"type":"content_block_stop","index":0})") +
         Data(
             R"({"type":"message_delta","delta":{"stop_reason":"tool_use"},"usage":{"output_tokens":4}})") +
         Data(R"({"type":"message_stop"})");
}

// Same event order as for a tool call, but with a text block and the stop reason end_turn, so the
// agent has no tool to run and the turn can finish.
std::string AnthropicText(std::string_view text) {
  nlohmann::json delta = {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", text}}}};
  return Data(
             R"({"type":"message_start","message":{"model":"claude-x","content":[],"usage":{"input_tokens":20,"output_tokens":1}}})") +
         Data(
             R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
         Data(delta.dump()) + Data(R"({"type":"content_block_stop","index":0})") +
         Data(
             R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":3}})") +
         Data(R"({"type":"message_stop"})");
}

class WireTurnTest : public AgentFixture {};

TEST_F(WireTurnTest, AnthropicWireTurnWithAToolRound) {
  MessagesServer server;
  std::shared_ptr<provider::Provider> client =
      provider::NewAnthropicCompat("test-key", server.BaseUrl(), "claude-x");
  cfg_.provider = client;
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "a.txt", "alpha\n"));
  // The replies are consumed in order: the first request gets the tool call, the second, sent
  // after the tool has run, gets the closing text. Both are queued before the turn starts.
  server.Push(ScriptedReply::Stream(AnthropicToolUse("tu1", "read", R"({"path":"a.txt"})")));
  server.Push(ScriptedReply::Stream(AnthropicText("Файл прочитан.")));
  // This agent is made directly from the config rather than by Build(), so the fixture's store is
  // set by hand; Stored() below reads the session back from it.
  cfg_.session_store = store_.get();
  auto agent = Agent::New(cfg_);
  ASSERT_TRUE(agent);
  auto out = (*agent)->ChatStream(ctx_, "w1", "прочитай a.txt", "");
  ASSERT_TRUE(out);
  std::vector<StreamResult> r = testing::Drain(**out);
  EXPECT_EQ(Finals(r), 1);
  EXPECT_TRUE(r.back().done) << r.back().error;
  EXPECT_EQ(Text(r), "Файл прочитан.");
  ASSERT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Requests()[0].Header("x-quorel-session"), "w1");
  // The prompt names only a.txt, so "alpha" can reach the second request only through the file
  // contents that the read tool returned.
  nlohmann::json second = nlohmann::json::parse(server.Requests()[1].body);
  EXPECT_THAT(second.dump(), HasSubstr("alpha"));
  EXPECT_THAT(second.dump(), HasSubstr("tool_result"));
  (*agent)->Close();
  session::Session s = Stored("w1");
  // The four messages are the user's prompt, the assistant's tool call, the tool result and the
  // final answer.
  ASSERT_EQ(s.messages.size(), 4u);
  EXPECT_EQ(s.model_actual, "claude-x");
}

TEST_F(WireTurnTest, OpenAIWireTurnWithAToolRound) {
  FakeChatService service;
  cfg_.provider = provider::NewOpenAICompat("test-key", service.BaseURL(), "gpt-x");
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "b.txt", "beta\n"));
  // The arguments field is a string holding JSON, hence the backslashes, which the raw literal
  // keeps. The finish reason and usage come in a chunk of their own, and [DONE] ends the stream.
  service.PushStream(
      {R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call1","type":"function","function":{"name":"read","arguments":"{\"path\":\"b.txt\"}"}}]}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":11,"completion_tokens":2}})",
       "[DONE]"});
  service.PushStream(
      {R"({"choices":[{"index":0,"delta":{"content":"beta it is"}}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":30,"completion_tokens":3}})",
       "[DONE]"});
  cfg_.session_store = store_.get();
  auto agent = Agent::New(cfg_);
  ASSERT_TRUE(agent);
  auto out = (*agent)->ChatStream(ctx_, "w2", "read b.txt", "");
  ASSERT_TRUE(out);
  std::vector<StreamResult> r = testing::Drain(**out);
  EXPECT_TRUE(r.back().done) << r.back().error;
  EXPECT_EQ(Text(r), "beta it is");
  std::vector<nlohmann::json> bodies = service.ChatBodies();
  ASSERT_EQ(bodies.size(), 2u);
  // The word is not in the prompt, and the reply that contains it comes only after this request,
  // so finding it here shows that the tool output was sent back.
  EXPECT_THAT(bodies[1].dump(), HasSubstr("beta"));
  (*agent)->Close();
}

TEST_F(WireTurnTest, AnthropicStreamCutEndsWithTheStreamCutCode) {
  MessagesServer server;
  cfg_.provider = provider::NewAnthropicCompat("test-key", server.BaseUrl(), "claude-x");
  nlohmann::json delta = {{"type", "content_block_delta"},
                          {"index", 0},
                          {"delta", {{"type", "text_delta"}, {"text", "half"}}}};
  // The stream stops after one text delta, with no block stop, stop reason or message stop, and
  // the connection is reset. The turn must still give exactly one final result, carrying an error
  // code instead of hanging or passing "half" off as a complete answer.
  server.Push(ScriptedReply::Stream(
      Data(
          R"({"type":"message_start","message":{"model":"claude-x","content":[],"usage":{"input_tokens":5,"output_tokens":1}}})") +
          Data(delta.dump()),
      ScriptedReply::End::kReset));
  cfg_.session_store = store_.get();
  auto agent = Agent::New(cfg_);
  ASSERT_TRUE(agent);
  auto out = (*agent)->ChatStream(ctx_, "w3", "hi", "");
  ASSERT_TRUE(out);
  std::vector<StreamResult> r = testing::Drain(**out);
  EXPECT_EQ(Finals(r), 1);
  EXPECT_EQ(r.back().code, "stream_cut");
  (*agent)->Close();
}

TEST_F(WireTurnTest, FirstToolRoundWaitsForTheSnapshotOfTheTurn) {
  std::unique_ptr<checkpoint::Store> snapshots = checkpoint::Store::New(
      workspace_.string(), {checkpoint::WithBaseDir((dir_ / "checkpoints").string())});
  ASSERT_FALSE(snapshots->Disabled()) << snapshots->Reason();
  // This file exists before the turn, so it belongs to the snapshot and must not appear among the
  // changed files later.
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "old.txt", "old\n"));
  // The config holds a plain pointer while the test owns the store, so the store has to live until
  // the agent is closed; the end of the test closes them in that order.
  cfg_.checkpoints = snapshots.get();
  Build();
  provider_->Push(testing::ToolScript("c1", "write", R"({"path":"new.txt","content":"fresh"})"));
  provider_->Push(testing::TextScript("written"));
  std::vector<StreamResult> r = Turn("g1", "make a file");
  EXPECT_TRUE(r.back().done) << r.back().error;
  auto points = snapshots->List(ctx_, "g1");
  ASSERT_TRUE(points);
  ASSERT_EQ(points->size(), 1u);
  // The session is new, so the user's message that the checkpoint belongs to has index 0.
  EXPECT_EQ((*points)[0].message_idx, 0);
  EXPECT_TRUE((*points)[0].has_snapshot);
  // The snapshot holds the workspace before the write: the new file shows as changed.
  auto changed = snapshots->ChangedFilesSinceTurn(ctx_, "g1");
  ASSERT_TRUE(changed) << changed.error().What();
  // Had the write run before the snapshot was taken, new.txt would already be part of it and this
  // list would be empty.
  EXPECT_THAT(*changed, ::testing::ElementsAre("new.txt"));
  agent_->Close();
  snapshots->Close();
}

// A quick answer ends its turn while the snapshot of the workspace is still
// being taken; the snapshot goes on, so rolling back to that message also
// brings the files back.
TEST_F(WireTurnTest, ASnapshotOutlivesATurnThatEndsBeforeIt) {
  std::unique_ptr<checkpoint::Store> snapshots = checkpoint::Store::New(
      workspace_.string(), {checkpoint::WithBaseDir((dir_ / "checkpoints").string())});
  ASSERT_FALSE(snapshots->Disabled()) << snapshots->Reason();
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "plan.txt", "old\n"));
  cfg_.checkpoints = snapshots.get();
  Build();
  // With no tool call in the answer, nothing makes the turn wait for the snapshot, so it may still
  // be running when Turn() returns.
  provider_->Push(testing::TextScript("no tools needed"));
  std::vector<StreamResult> r = Turn("q1", "just answer");
  EXPECT_TRUE(r.back().done) << r.back().error;
  std::vector<checkpoint::Checkpoint> points;
  // Polls until the checkpoint appears, for at most about 30 seconds of sleep (600 tries of 50
  // ms). A failed listing ends the test at once, while an empty one just means trying again.
  for (int i = 0; i < 600 && points.empty(); ++i) {
    auto listed = snapshots->List(ctx_, "q1");
    ASSERT_TRUE(listed);
    points = std::move(*listed);
    if (points.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(points.size(), 1u);
  EXPECT_TRUE(points[0].has_snapshot);
  // A listed checkpoint alone would not prove that files can be restored; the flag and the commit
  // id show that the snapshot itself was finished.
  EXPECT_FALSE(points[0].commit.empty());
  agent_->Close();
  snapshots->Close();
}

}  // namespace
}  // namespace quorel::agent
