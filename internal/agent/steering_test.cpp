/*
 * Pins down how steering texts enter an outgoing message list and how running tool calls are
 * registered for cancelling. A list that ends in a user message gets the note added to that
 * message, while one that ends in a tool result gets a new user message. The registry keys a call
 * by session and call id together.
 */
#include "internal/agent/steering.h"

#include <atomic>

#include <gtest/gtest.h>

#include "internal/agent/step_registry.h"

namespace quorel::agent {
namespace {

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

TEST(SteeringTest, NoteJoinsTrimmedTextsUnderTheHeader) {
  const std::vector<provider::Message> in = {Msg("user", "do it")};
  std::vector<provider::Message> out = AppendSteerNote(in, {"alpha", "  beta \n"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "do it\n\n" + std::string(kSteerNoteHeader) + "alpha\nbeta");
  EXPECT_EQ(in[0].content, "do it");  // the caller's list is not changed
}

TEST(SteeringTest, AfterAToolResultTheNoteIsANewUserMessage) {
  std::vector<provider::Message> out =
      AppendSteerNote({Msg("user", "q"), Msg("tool", "result")}, {"use tabs"});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].role, "user");
  EXPECT_EQ(out[2].content, std::string(kSteerNoteHeader) + "use tabs");
}

TEST(SteeringTest, BlankTextsAddNothing) {
  // Both texts trim to nothing, so not even the header is added.
  std::vector<provider::Message> out = AppendSteerNote({Msg("tool", "r")}, {"  ", "\n\t"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].content, "r");
}

TEST(StepRegistryTest, RegistersCancelsAndForgetsRunningCalls) {
  StepRegistry steps;
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  // An empty session or call id is refused.
  EXPECT_FALSE(steps.Begin("", "c1", [] {}));
  EXPECT_FALSE(steps.Begin("s", "", [] {}));
  EXPECT_TRUE(steps.Begin("s", "c1", [&] { ++first; }));
  // A second registration of the same call leaves the first in place.
  EXPECT_FALSE(steps.Begin("s", "c1", [&] { ++second; }));
  EXPECT_TRUE(steps.Running("s", "c1"));
  EXPECT_FALSE(steps.Running("other", "c1"));

  EXPECT_TRUE(steps.Cancel("s", "c1"));
  // The callback of the first Begin ran once; the refused one did not replace it.
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 0);

  steps.End("s", "c1");
  EXPECT_FALSE(steps.Running("s", "c1"));
  EXPECT_FALSE(steps.Cancel("s", "c1"));  // finished: nothing to stop
  EXPECT_FALSE(steps.Cancel("", ""));
}

}  // namespace
}  // namespace quorel::agent
