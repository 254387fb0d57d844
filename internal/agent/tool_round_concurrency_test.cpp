// The tool round under concurrency (run under ThreadSanitizer as the
// "concurrency" suite): calls stopped at random while others run, turns
// cancelled mid-batch, and calls that outlive their turn.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/agent.h"
#include "internal/agent/testing/agent_fixture.h"
#include "internal/agent/testing/scripted_provider.h"
#include "internal/agent/tool_round.h"
#include "internal/permissions/permissions.h"
#include "internal/tools/registry.h"

namespace quorel::agent {
namespace {

using testing::AgentFixture;
using testing::BatchScript;
using testing::Call;
using testing::Drain;
using testing::Finals;
using testing::TextScript;

using namespace std::chrono_literals;

// Building the arguments with the JSON library escapes quotes and backslashes in the command, so a
// test can write plain shell text.
std::string Bash(std::string_view command) { return nlohmann::json{{"command", command}}.dump(); }

// Gives a context whose permission check grants each request, so bash calls run without a user to
// ask. The result has to be passed to ChatStream; ctx itself is not changed.
base::Context Approving(const base::Context& ctx) {
  return permissions::WithPermissionCheck(
      ctx,
      [](const base::Context&, const permissions::Request&) -> base::Result<bool> { return true; });
}

class ToolRoundConcurrencyTest : public AgentFixture {};

TEST_F(ToolRoundConcurrencyTest, CallsStoppedAtRandomAreEachAnsweredOnce) {
  // The fixed seed repeats the same picks on every run; only the thread timing still varies.
  std::mt19937 rng(20260314);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string sid = "rand" + std::to_string(round);
    std::vector<provider::ToolCall> calls;
    std::vector<std::string> ids;
    for (int i = 0; i < 24; ++i) {
      const std::string id = fmt::format("r{}c{}", round, i);
      ids.push_back(id);
      // Every call prints something of its own, so the loop detector stays quiet.
      if (i % 3 == 0) {
        calls.push_back(Call(id, "bash", Bash("echo " + id)));
      } else {
        // The sleep is 0.1 to 0.4 s: i = 1 gives 0.2 and i = 4 gives 0.1. With 24 calls and room
        // for eight at once, the short and long ones keep overlapping while the stopper works.
        calls.push_back(Call(id, "bash", Bash(fmt::format("sleep 0.{}; echo {}", 1 + i % 4, id))));
      }
    }
    provider_->Push(BatchScript(calls));
    // Answers the request that follows the tool results; stopped calls must not keep the turn from
    // getting there.
    provider_->Push(TextScript("fine"));
    auto out = agent_->ChatStream(Approving(ctx_), sid, "go", "");
    ASSERT_TRUE(out);

    std::atomic<bool> stop{false};
    std::thread stopper([&] {
      // The seed is drawn on this thread, which is no race because the test thread does not use
      // rng again until it has joined the stopper.
      std::mt19937 local(rng());
      while (!stop.load()) {
        const std::string& id = ids[local() % ids.size()];
        // The call may finish between the check and the cancel, so the answer of CancelStep is
        // ignored.
        if (agent_->StepRunning(sid, id)) (void)agent_->CancelStep(sid, id);
        std::this_thread::sleep_for(std::chrono::milliseconds(local() % 40));
      }
    });
    std::vector<StreamResult> r = Drain(**out);
    // The join comes before the first ASSERT below: a failed ASSERT returns from the test, and
    // destroying a joinable std::thread ends the process. The stopper also reads ids, sid and
    // stop, which live only for this round.
    stop.store(true);
    stopper.join();

    ASSERT_EQ(Finals(r), 1);
    EXPECT_TRUE(r.back().done) << r.back().error;
    std::map<std::string, int> answers;
    for (const provider::Message& m : Stored(sid).messages) {
      if (m.role == "tool") ++answers[m.tool_call_id];
    }
    for (const std::string& id : ids) {
      // operator[] yields 0 for an id with no tool message, so a lost answer fails here just as a
      // doubled one does.
      EXPECT_EQ(answers[id], 1) << id;
      EXPECT_FALSE(agent_->StepRunning(sid, id)) << id;
      // Every call that started also ended, exactly once.
      int started = 0;
      int ended = 0;
      for (const StreamResult& x : r) {
        if (!x.tool_run || x.tool_run->id != id) continue;
        if (x.tool_run->status == kToolRunning) ++started;
        // A call that ran through ends with "done" and a stopped one with "skipped"; either counts
        // as its single end.
        if (x.tool_run->status == kToolDone || x.tool_run->status == kToolSkipped) ++ended;
      }
      EXPECT_EQ(started, 1) << id;
      EXPECT_EQ(ended, 1) << id;
    }
  }
}

TEST_F(ToolRoundConcurrencyTest, TurnsCancelledMidBatchEndCleanly) {
  std::mt19937 rng(7);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    const std::string sid = "cut" + std::to_string(round);
    std::vector<provider::ToolCall> calls;
    // The ids k0 to k11 come back in each round; the session id keeps the rounds apart in the step
    // registry.
    for (int i = 0; i < 12; ++i) {
      calls.push_back(
          Call(fmt::format("k{}", i), "bash", Bash(fmt::format("sleep 0.2; echo {}", i))));
    }
    provider_->Push(BatchScript(calls));
    provider_->Push(TextScript("fine"));
    auto out = agent_->ChatStream(Approving(ctx_), sid, "go", "");
    ASSERT_TRUE(out);
    // The wait is 0 to 299 ms. Eight calls of 0.2 s run first and four wait, so the cancel can
    // land before the batch starts, within the first wave or within the second.
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
    agent_->CancelSession(sid);
    std::vector<StreamResult> r = Drain(**out);
    // No final result is accepted too, since the stream of a cancelled turn may close without one;
    // two would be wrong.
    EXPECT_LE(Finals(r), 1);
    EXPECT_FALSE(agent_->StreamActive(sid));
    for (const provider::ToolCall& c : calls) EXPECT_FALSE(agent_->StepRunning(sid, c.id));
  }
}

TEST_F(ToolRoundConcurrencyTest, ACallThatOutlivesItsTurnTouchesNothingOfIt) {
  // A tool that ignores cancellation and returns only when the test lets it.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool returned = false;
  };
  // The handler holds its own shared_ptr, so the gate stays alive for the call's thread even if a
  // failed ASSERT leaves the test early.
  auto gate = std::make_shared<Gate>();
  agent_->Tools().Register(tools::Tool{
      .name = "stubborn",
      .description = "waits for the test",
      .input_schema = R"({"type":"object","properties":{}})",
      .handler = [gate](const base::Context&, std::string_view) -> tools::ToolOutput {
        std::unique_lock lock(gate->mu);
        gate->cv.wait(lock, [&] { return gate->open; });
        gate->returned = true;
        return std::string("late result");
      },
      .risk = "low",
  });
  provider_->Push(
      BatchScript({Call("late", "stubborn", "{}"), Call("quick", "get_current_time", "{}")}));
  provider_->Push(TextScript("never"));
  auto out = agent_->ChatStream(ctx_, "outlive", "go", "");
  ASSERT_TRUE(out);
  while (!agent_->StepRunning("outlive", "late")) std::this_thread::sleep_for(1ms);
  agent_->CancelSession("outlive");
  // The round gives the call its grace, then the turn ends without it.
  std::vector<StreamResult> r = Drain(**out);
  EXPECT_LE(Finals(r), 1);
  for (const StreamResult& x : r) {
    if (!x.error.empty()) {
      EXPECT_EQ(x.error,
                "Ход прерван, пока работали инструменты: их результаты могли не дойти до "
                "ассистента.");
    }
    if (x.tool_out) {
      EXPECT_NE(x.tool_out->id, "late");
    }
  }
  EXPECT_FALSE(agent_->StreamActive("outlive"));
  // The stream has ended but the handler is still blocked, so the registry must go on listing the
  // step until the call itself returns.
  EXPECT_TRUE(agent_->StepRunning("outlive", "late"));

  // Now the call returns, after its turn, its session copy and its stream are gone.
  {
    // The flag is set under the mutex so that the waiting handler cannot miss the wakeup, and the
    // lock is released before notify_all so that it need not block again.
    std::lock_guard lock(gate->mu);
    gate->open = true;
  }
  gate->cv.notify_all();
  while (agent_->StepRunning("outlive", "late")) std::this_thread::sleep_for(1ms);
  for (const provider::Message& m : Stored("outlive").messages) {
    EXPECT_NE(m.content, "late result");
  }
  // A new turn of the session runs normally.
  provider_->Push(TextScript("again"));
  std::vector<StreamResult> next = Turn("outlive", "next");
  EXPECT_TRUE(next.back().done);
  agent_->Close();  // joins the late call's thread
  // Read without the mutex: once Close has joined the call's thread, nothing else writes the flag.
  EXPECT_TRUE(gate->returned);
}

}  // namespace
}  // namespace quorel::agent
