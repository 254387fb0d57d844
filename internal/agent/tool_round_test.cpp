// The tool round through whole turns: a scripted provider asks for batches of
// real tools (bash, read, grep) run against a temporary workspace.

#include "internal/agent/tool_round.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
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
#include "internal/base/file.h"
#include "internal/base/text.h"
#include "internal/cron/scheduler.h"
#include "internal/mcp/manager.h"
#include "internal/mcp/testing/fake_server.h"
#include "internal/permissions/permissions.h"
#include "internal/provider/openai_compat.h"
#include "internal/provider/testing/fake_chat_service.h"
#include "internal/tools/registry.h"
#include "internal/tools/state/todo_store.h"

namespace quorel::agent {
namespace {

namespace fs = std::filesystem;
using testing::AgentFixture;
using ::testing::AllOf;
using testing::BatchScript;
using testing::Call;
using testing::Drain;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using testing::Finals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using testing::Text;
using testing::TextScript;
using testing::ToolScript;

using namespace std::chrono_literals;

// The commands below hold redirects, semicolons and spaces; dump() turns them into one valid JSON
// string, whatever they contain.
std::string Bash(std::string_view command) { return nlohmann::json{{"command", command}}.dump(); }

// A steering or skip queue of the kind the service keeps, for the agent's sources.
class Queues {
 public:
  // Texts are appended, so the agent later receives them in the order they were typed.
  void Steer(std::string sid, std::string text) {
    std::lock_guard lock(mu_);
    steers_[sid].push_back(std::move(text));
  }
  // Marking the same call again replaces its reason. The agent looks marks up by call id, so the
  // map holds one per call.
  void Skip(std::string sid, std::string call, std::string reason) {
    std::lock_guard lock(mu_);
    skips_[sid][call] = std::move(reason);
  }
  // Returns a copy and leaves the queue as it is, so a test can look at what is left without
  // consuming it. Using find avoids creating an empty entry.
  std::vector<std::string> Steers(const std::string& sid) {
    std::lock_guard lock(mu_);
    auto it = steers_.find(sid);
    return it == steers_.end() ? std::vector<std::string>{} : it->second;
  }
  // Connects the queues to the agent. The callbacks hold a plain pointer to this object, so the
  // agent must not call them once it is gone.
  void Install(Agent& agent) {
    agent.SetSteerSource([this](const std::string& sid) {
      std::lock_guard lock(mu_);
      // The texts are moved out and the entry erased under one lock, so each text is handed out
      // once and one typed meanwhile waits for the next call.
      std::vector<std::string> out = std::move(steers_[sid]);
      steers_.erase(sid);
      return out;
    });
    agent.SetSkipSource([this](const std::string& sid) {
      std::lock_guard lock(mu_);
      // Takes all marks of the session at once, including marks for calls that the coming batch
      // does not contain.
      std::map<std::string, std::string> out = std::move(skips_[sid]);
      skips_.erase(sid);
      return out;
    });
    agent.SetSteerReturn([this](const std::string& sid, std::vector<std::string> texts) {
      std::lock_guard lock(mu_);
      std::vector<std::string>& q = steers_[sid];
      // Returned texts are older than whatever was queued since, so they go in front: returning
      // {a, b} to a queue holding {c} gives a, b, c.
      q.insert(q.begin(), texts.begin(), texts.end());
    });
  }

 private:
  // Guards both maps: the agent's callbacks may run on its own threads while the test thread adds
  // or reads entries.
  std::mutex mu_;
  std::map<std::string, std::vector<std::string>> steers_;
  std::map<std::string, std::map<std::string, std::string>> skips_;
};

// The tests compare two views of a call: the drained stream, which the user is shown, and the
// stored tool message, which the model reads. The texts of the two can differ for the same call.
class ToolRoundTest : public AgentFixture {
 protected:
  // A turn whose permission questions are all answered yes.
  std::vector<StreamResult> Approved(std::string_view sid, std::string_view message) {
    base::Context ctx = permissions::WithPermissionCheck(
        ctx_, [](const base::Context&, const permissions::Request&) -> base::Result<bool> {
          return true;
        });
    auto out = agent_->ChatStream(ctx, sid, message, "");
    // The text after << is evaluated only when the check fails, so error() is not asked of a
    // successful result.
    EXPECT_TRUE(out) << out.error().What();
    return out ? Drain(**out) : std::vector<StreamResult>{};
  }

  // The tool messages of a stored session by call id.
  std::map<std::string, provider::Message> ToolMessages(std::string_view sid) {
    std::map<std::string, provider::Message> out;
    for (const provider::Message& m : Stored(sid).messages) {
      if (m.role == "tool") {
        // emplace refuses a key that is already there, so a call answered twice is reported here
        // and the first answer is kept.
        EXPECT_TRUE(out.emplace(m.tool_call_id, m).second) << m.tool_call_id;
      }
    }
    return out;
  }

  // Has no effect until a test calls Install on it.
  Queues queues_;
};

// The status results of one call, in order ("running", "out", "receipt:ok", "done", ...).
std::vector<std::string> Trail(const std::vector<StreamResult>& results, std::string_view id) {
  std::vector<std::string> trail;
  for (const StreamResult& r : results) {
    // The position of the status matters. A call that ran gives "running", "out", its receipt and
    // then its final status, while one skipped in advance starts with "skipped" and never shows
    // "running".
    if (r.tool_run && r.tool_run->id == id) trail.push_back(r.tool_run->status);
    if (r.tool_out && r.tool_out->id == id) trail.push_back("out");
    if (r.tool_receipt && r.tool_receipt->id == id)
      trail.push_back("receipt:" + r.tool_receipt->status);
  }
  return trail;
}

TEST_F(ToolRoundTest, AWideBatchRunsInParallelButNeverMoreThanEightAtOnce) {
  // Each call notes its start and end in one log; appends of single lines do
  // not interleave, so the log shows how many ran at once.
  const fs::path log = workspace_ / "calls.log";
  std::vector<provider::ToolCall> calls;
  for (int i = 0; i < 20; ++i) {
    // For i = 3 the id is c03 and the command logs "+3", sleeps 0.3 s, logs "-3" and prints 3. The
    // sleep makes the calls overlap, and the number printed keeps the outputs distinct, so the
    // loop detector has nothing to object to.
    calls.push_back(
        Call(fmt::format("c{:02}", i), "bash",
             Bash(fmt::format("echo +{0} >> calls.log; sleep 0.3; echo -{0} >> calls.log; echo {0}",
                              i))));
  }
  provider_->Push(BatchScript(calls));
  provider_->Push(TextScript("all done"));
  std::vector<StreamResult> r = Approved("wide", "run them all");
  ASSERT_TRUE(r.back().done) << r.back().error;

  int running = 0;
  int most = 0;
  std::string text = *base::ReadFile(log, 1 << 20);
  // Looks at the first character of each line. This relies on the log ending with a newline, as
  // echo writes it: the last find then lands on that newline and the next position equals the
  // size, which ends the loop.
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    // The lines +0, +1, -0, -1 give counts of 1, 2, 1, 0 and leave most at 2.
    running += text[at] == '+' ? 1 : -1;
    most = std::max(most, running);
  }
  // Zero means that each logged start has its logged end, so no command was cut short.
  EXPECT_EQ(running, 0);
  EXPECT_LE(most, static_cast<int>(kMaxParallelCalls));
  // Two is enough to prove that the calls overlap. Asking for the full eight would make the test
  // depend on how quickly the machine starts processes.
  EXPECT_GE(most, 2);

  // "running" goes out in the model's order; every call ends with its receipt and "done".
  std::vector<std::string> started;
  for (const StreamResult& x : r) {
    if (x.tool_run && x.tool_run->status == kToolRunning) started.push_back(x.tool_run->id);
  }
  ASSERT_EQ(started.size(), calls.size());
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(started[i], calls[i].id);
    EXPECT_THAT(Trail(r, calls[i].id), ElementsAre("running", "out", "receipt:ok", "done"));
  }
  EXPECT_EQ(ToolMessages("wide").size(), calls.size());
  // One audit line per call.
  const std::string audit = *base::ReadFile(workspace_ / ".quorel" / "tool-audit.jsonl", 1 << 20);
  // The audit file is written one line per call, so its newlines must match the 20 calls; lines
  // lost or split by parallel writers would change the count.
  EXPECT_EQ(std::count(audit.begin(), audit.end(), '\n'), static_cast<long>(calls.size()));
}

TEST_F(ToolRoundTest, AWideBatchThroughTheRealOpenAIWire) {
  provider::testing::FakeChatService service;
  std::string deltas;
  std::vector<std::string> events;
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(
        base::WriteFileAtomic(workspace_ / fmt::format("f{}.txt", i), fmt::format("file {}\n", i)));
    // Each event carries one whole call, told apart by its index. The doubled braces are fmt
    // escapes, so for i = 3 the arguments read {"path":"f3.txt"}.
    nlohmann::json call = {
        {"index", i},
        {"id", fmt::format("call{}", i)},
        {"type", "function"},
        {"function", {{"name", "read"}, {"arguments", fmt::format(R"({{"path":"f{}.txt"}})", i)}}}};
    // The additional braces around the choice and around call make arrays of one element, which is
    // the shape of a streamed chunk.
    events.push_back(
        nlohmann::json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {call}}}}}}}}.dump());
  }
  // The calls are complete only with this finish reason; the empty delta adds nothing to them.
  events.push_back(
      R"({"choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}],"usage":{"prompt_tokens":11,"completion_tokens":2}})");
  events.push_back("[DONE]");
  // Streams are served in the order pushed: this one answers the first request, and the next one
  // answers the request that carries the ten file contents.
  service.PushStream(events);
  service.PushStream({R"({"choices":[{"index":0,"delta":{"content":"read ten"}}]})",
                      R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})", "[DONE]"});
  // The provider is part of the config an agent is built from, so changing it here takes a new
  // agent. The old one is closed first, which leaves no call thread of it behind.
  cfg_.provider = provider::NewOpenAICompat("test-key", service.BaseURL(), "gpt-x");
  agent_->Close();
  auto agent = Agent::New(cfg_);
  ASSERT_TRUE(agent);
  agent_ = std::move(*agent);
  std::vector<StreamResult> r = Turn("wire", "read the ten files");
  ASSERT_TRUE(r.back().done) << r.back().error;
  EXPECT_EQ(Text(r), "read ten");
  std::map<std::string, provider::Message> tools = ToolMessages("wire");
  ASSERT_EQ(tools.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // File and call numbers agree, so a result stored under another call's id would fail here even
    // though ten messages are present.
    EXPECT_THAT(tools[fmt::format("call{}", i)].content, HasSubstr(fmt::format("file {}", i)));
  }
  // The second request answers every call.
  const std::string body = service.ChatBodies().at(1).dump();
  // The quotes are part of the search, so the id has to appear as a complete JSON string.
  for (int i = 0; i < 10; ++i) EXPECT_THAT(body, HasSubstr(fmt::format("\"call{}\"", i)));
}

TEST_F(ToolRoundTest, ACallMarkedBeforeTheBatchIsRecordedAsSkippedAndNeverRuns) {
  queues_.Install(*agent_);
  queues_.Skip("sk", "c2", "не нужно");
  // A reason of spaces only takes two paths: the user's stream shows it as it was given, while the
  // message to the model puts the default reason in its place.
  queues_.Skip("sk", "c3", "  ");
  // A mark for a call outside the batch must have no effect on the three calls in it.
  queues_.Skip("sk", "unrelated", "x");
  provider_->Push(
      BatchScript({Call("c1", "get_current_time", "{}"), Call("c2", "bash", Bash("touch ran2")),
                   Call("c3", "bash", Bash("touch ran3"))}));
  provider_->Push(TextScript("ok"));
  std::vector<StreamResult> r = Approved("sk", "go");
  ASSERT_TRUE(r.back().done) << r.back().error;
  // The missing files show that the commands did not run at all, which the statuses alone could
  // not prove.
  EXPECT_FALSE(fs::exists(workspace_ / "ran2"));
  EXPECT_FALSE(fs::exists(workspace_ / "ran3"));
  // Nothing started, so there is no "running" and the trail opens with "skipped"; a call stopped
  // while running has that status at its end instead.
  EXPECT_THAT(Trail(r, "c2"), ElementsAre("skipped", "out", "receipt:skipped"));
  for (const StreamResult& x : r) {
    if (!x.tool_run) continue;
    if (x.tool_run->id == "c2") {
      EXPECT_EQ(x.tool_run->reason, "не нужно");
      EXPECT_EQ(x.tool_run->action, "touch ran2");
    }
    if (x.tool_run->id == "c3") {
      EXPECT_EQ(x.tool_run->reason, "  ");
    }
  }
  std::map<std::string, provider::Message> tools = ToolMessages("sk");
  // The model still gets an answer for the call, with the user's reason in brackets, and is told
  // not to count on a result.
  EXPECT_EQ(tools["c2"].content,
            "Шаг пропущен человеком (не нужно): инструмент не выполнялся. Не считай его результат "
            "полученным и продолжи работу без него.");
  EXPECT_THAT(tools["c3"].content, StartsWith("Шаг пропущен человеком (остановлен человеком)"));
  // The marks for c2 and c3 must leave the unmarked call of the same batch alone.
  EXPECT_THAT(Trail(r, "c1"), ElementsAre("running", "out", "receipt:ok", "done"));
}

TEST_F(ToolRoundTest, CancelStepStopsOneRunningCallAndTheTurnGoesOn) {
  // The sleep is far longer than the test should take, so the turn can go on early only if the
  // stop really ends the command.
  provider_->Push(BatchScript(
      {Call("slow", "bash", Bash("sleep 30")), Call("fast", "get_current_time", "{}")}));
  provider_->Push(TextScript("went on"));
  auto out = agent_->ChatStream(
      permissions::WithPermissionCheck(ctx_,
                                       [](const base::Context&, const permissions::Request&)
                                           -> base::Result<bool> { return true; }),
      "cs", "go", "");
  ASSERT_TRUE(out);
  while (!agent_->StepRunning("cs", "slow")) std::this_thread::sleep_for(1ms);
  // An id that is not running gives false and must not disturb the call that is.
  EXPECT_FALSE(agent_->CancelStep("cs", "nope"));
  EXPECT_TRUE(agent_->CancelStep("cs", "slow"));
  std::vector<StreamResult> r = Drain(**out);
  ASSERT_TRUE(r.back().done) << r.back().error;
  // The output and the receipt still go out after the stop, and the closing status is "skipped"
  // where a call that ran through has "done".
  EXPECT_THAT(Trail(r, "slow"), ElementsAre("running", "out", "receipt:skipped", "skipped"));
  for (const StreamResult& x : r) {
    // The same call also sent a "running" result, which carries no stop reason, so the status has
    // to be part of the condition.
    if (x.tool_run && x.tool_run->id == "slow" && x.tool_run->status == kToolSkipped) {
      EXPECT_EQ(x.tool_run->reason, "остановлен человеком");
    }
  }
  // The model reads this fixed text in place of whatever the command had printed, so it cannot
  // take partial output for a result.
  EXPECT_EQ(ToolMessages("cs")["slow"].content,
            "остановлен человеком: инструмент прерван на середине");
  EXPECT_FALSE(agent_->StepRunning("cs", "slow"));
  // The step left the registry when the call ended, so a second stop finds nothing and says so.
  EXPECT_FALSE(agent_->CancelStep("cs", "slow"));
  EXPECT_EQ(Text(r), "went on");
}

// A call the permission check refuses: the model reads why, the user reads it in Russian.
TEST_F(ToolRoundTest, RefusedCallIsShownAsARefusalInRussian) {
  provider_->Push(BatchScript({Call("rm", "bash", Bash("rm -rf ~/x"))}));
  provider_->Push(TextScript("не вышло"));
  auto out = agent_->ChatStream(
      permissions::WithPermissionCheck(ctx_,
                                       [](const base::Context&, const permissions::Request&)
                                           -> base::Result<bool> { return false; }),
      "refused", "удали", "");
  ASSERT_TRUE(out);
  std::vector<StreamResult> r = Drain(**out);
  ASSERT_TRUE(r.back().done) << r.back().error;
  // Permission is asked after "running" has gone out, so a refused call still runs through to
  // "done". Only the receipt says that the tool was skipped.
  EXPECT_THAT(Trail(r, "rm"), ElementsAre("running", "out", "receipt:skipped", "done"));
  for (const StreamResult& x : r) {
    if (x.tool_out && x.tool_out->id == "rm") {
      EXPECT_EQ(x.tool_out->output, "Вызов отклонён: разрешения не было, инструмент не запускался.");
    }
  }
  // The model gets the English policy text with the tool's name, while the stream above carries
  // the Russian one.
  EXPECT_EQ(ToolMessages("refused")["rm"].content, "Tool bash rejected by permission policy");
}

TEST_F(ToolRoundTest, CallsTheUserStopsAreNoLoopOfTheModel) {
  // Five stopped calls give five equal (empty) results; the loop detector must
  // not take them for the model repeating itself.
  std::vector<provider::ToolCall> calls;
  // Five equal calls are the number that ends a turn in the loop test further down, so here the
  // turn survives only because stopped calls are left out of the count.
  for (int i = 0; i < 5; ++i)
    calls.push_back(Call("z" + std::to_string(i), "bash", Bash("sleep 30")));
  provider_->Push(BatchScript(calls));
  provider_->Push(TextScript("stopped them"));
  auto out = agent_->ChatStream(
      permissions::WithPermissionCheck(ctx_,
                                       [](const base::Context&, const permissions::Request&)
                                           -> base::Result<bool> { return true; }),
      "stops", "go", "");
  ASSERT_TRUE(out);
  // Each call is awaited before it is stopped, so all five are stopped mid-run and none is skipped
  // in advance. Five fit within the limit of eight, so none needs another to end first.
  for (const provider::ToolCall& c : calls) {
    while (!agent_->StepRunning("stops", c.id)) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(agent_->CancelStep("stops", c.id));
  }
  std::vector<StreamResult> r = Drain(**out);
  ASSERT_TRUE(r.back().done) << r.back().error;
  // This text comes from the second request, so getting it proves that the detector did not end
  // the turn.
  EXPECT_EQ(Text(r), "stopped them");
}

TEST_F(ToolRoundTest, SteeringReachesTheNextRequestAndLateSteeringComesBack) {
  queues_.Install(*agent_);
  int call = 0;
  // The generator runs while the provider is being asked, which lets the test queue texts at known
  // points of the turn. It uses call by reference; that holds because Turn drains the stream
  // before it returns.
  provider_->SetGenerator([&](const provider::ChatRequest&) {
    ++call;
    if (call == 1) {
      queues_.Steer("st", "alpha");  // typed while the first call runs
      // The blanks around the text are trimmed on the way to the model: the request below ends
      // with "beta" alone.
      queues_.Steer("st", "  beta  ");
      return testing::ToolScript("c1", "get_current_time", "{}");
    }
    queues_.Steer("st", "too late");  // typed during the last step
    return TextScript("done");
  });
  std::vector<StreamResult> r = Turn("st", "what time is it");
  const std::vector<provider::ChatRequest> requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 2u);
  const provider::Message& last = requests[1].messages.back();
  // The steering is the last thing the model reads, after the tool result, with one line for each
  // text under a fixed note.
  EXPECT_EQ(last.role, "user");
  EXPECT_THAT(last.content, EndsWith("[Правка человека по ходу работы — учти её и продолжи "
                                     "выполнение задачи; отдельным ответом на саму правку не "
                                     "отвечай.]\nalpha\nbeta"));
  // The stored history never carries the note.
  for (const provider::Message& m : Stored("st").messages) {
    EXPECT_THAT(m.content, Not(HasSubstr("Правка человека")));
  }
  // The text that reached no step comes back after the final result.
  ASSERT_GE(r.size(), 2u);
  // The leftover comes after "done", so a reader that stops at the final result would miss it.
  EXPECT_TRUE(r[r.size() - 2].done);
  EXPECT_THAT(r.back().steer_leftover, ElementsAre("too late"));
  // The late text was taken from the queue and handed to the user, so the next turn must not find
  // it there and send it again.
  EXPECT_TRUE(queues_.Steers("st").empty());
}

TEST_F(ToolRoundTest, SteeringTakenForAFailedCallIsNotLost) {
  queues_.Install(*agent_);
  // Queued before the turn starts, so the very first request takes it.
  queues_.Steer("sf", "keep this");
  testing::Script broken;
  // The provider fails on opening the stream, after the steering has been taken out of the queue
  // for this request.
  broken.open_error = base::Error("service down");
  provider_->Push(broken);
  std::vector<StreamResult> r = Turn("sf", "hello");
  ASSERT_GE(r.size(), 2u);
  EXPECT_THAT(r[r.size() - 2].error, HasSubstr("service down"));
  // The request that carried the text failed: the user is told it was not delivered.
  EXPECT_THAT(r.back().steer_leftover, ElementsAre("keep this"));
}

TEST_F(ToolRoundTest, RepeatedCallsWarnTheModelAndThenStopTheTurn) {
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "same.txt", "same\n"));
  const std::string args = R"({"path":"same.txt"})";
  // Three reads with the same arguments and the same result bring the warning; the turn itself
  // goes on to the next request.
  provider_->Push(
      BatchScript({Call("a1", "read", args), Call("a2", "read", args), Call("a3", "read", args)}));
  provider_->Push(TextScript("ok"));
  std::vector<StreamResult> r = Turn("dw", "read");
  ASSERT_TRUE(r.back().done);
  // The warning goes to the model with the tool results, not to the user.
  EXPECT_THAT(Stored("dw").messages[4].content,
              EndsWith("\n\n[Doom-loop warn: repeated — смени подход или остановись.]"));
  EXPECT_THAT(provider_->Requests()[1].messages.back().content, HasSubstr("[Doom-loop warn"));
  for (const StreamResult& x : r) EXPECT_THAT(x.notice, Not(HasSubstr("Doom")));

  // Five equal reads in one batch pass the warning stage and reach the stop. They run in a new
  // session and a new turn, so the three reads above do not add to them.
  std::vector<provider::ToolCall> five;
  for (int i = 1; i <= 5; ++i) five.push_back(Call("b" + std::to_string(i), "read", args));
  provider_->Push(BatchScript(five));
  r = Turn("da", "read again");
  EXPECT_EQ(Finals(r), 1);
  // The stop reaches the user as the error of the single final result, not as a notice beside a
  // normal answer.
  EXPECT_THAT(r.back().error, HasSubstr("защитой от зацикливания"));
  std::map<std::string, provider::Message> tools = ToolMessages("da");
  // The results of the batch are stored even though the turn ends, and the fifth one carries the
  // stop text for the model.
  EXPECT_THAT(tools["b5"].content, HasSubstr("[Doom-loop: repeated — цикл остановлен.]"));
}

TEST_F(ToolRoundTest, LargeOutputsAreCutDistilledAndSpilled) {
  // The numbers take 108,894 bytes with their newlines (18 + 270 + 3,600 + 45,000 + 60,006), far
  // more than a result may hold.
  provider_->Push(ToolScript("big", "bash", Bash("seq 1 20000")));
  provider_->Push(TextScript("ok"));
  std::vector<StreamResult> r = Approved("big", "count");
  ASSERT_TRUE(r.back().done) << r.back().error;
  const std::string content = ToolMessages("big")["big"].content;
  // The spill path is made of the session id and the call id, both "big" here, and the note has to
  // stay last so that no cut can remove it.
  EXPECT_THAT(content,
              EndsWith("\n[full output: .quorel/session-io/big/big.txt — use read to view it]"));
  EXPECT_LT(content.size(), 16500u);
  EXPECT_THAT(content, HasSubstr("chars omitted"));
  const std::string spilled =
      *base::ReadFile(workspace_ / ".quorel/session-io/big/big.txt", 1 << 20);
  // (Checked without printing the 100 KB on failure.)
  EXPECT_NE(spilled.find("\n1\n2\n3\n"), std::string::npos);
  // The last line of the output is in the file, so the spilled copy was written before any
  // shortening. The newlines on both sides make it match a whole line.
  EXPECT_NE(spilled.find("\n20000\n"), std::string::npos);
  // The user sees at most 2,000 characters of it.
  for (const StreamResult& x : r) {
    if (x.tool_out) {
      // The digits are one byte each, so size() counts characters here; the 100 above the limit
      // leave room for a cut marker.
      EXPECT_LT(x.tool_out->output.size(), 2100u);
    }
  }
}

// A long output reaches the model cut once by its shaping and maybe again by
// the cap on results not yet sent; whatever the script and size, the model
// reads one marker, and its count is what it really does not see of the
// output.
TEST_F(ToolRoundTest, TheModelIsToldHowMuchOfALongOutputWasLeftOut) {
  struct Script {
    std::string_view name;
    // Each entry is one character but takes one, two, three or four bytes in UTF-8, depending on
    // the script. A cut or a count made in bytes would show up in all but the first.
    std::vector<std::string> letters;  // cycled through
  };
  const std::vector<Script> scripts = {
      {"ascii", {"a", "b", "c", "d", "e", "f", "g"}},
      {"cyrillic", {"ж", "щ", "ю", "я", "ё", "ф"}},
      {"cjk", {"汉", "字", "输", "出", "测", "试", "长"}},
      {"emoji", {"😀", "🚀", "🌍", "🎉", "🔥"}},
  };
  // The letter at each position differs from its neighbours in a pattern
  // no shorter run repeats, so what is seen is placed exactly.
  auto make = [](const Script& s, size_t count) {
    std::vector<std::string> runes;
    runes.reserve(count);
    // With seven letters, positions 0 to 3 take letters 0, 1, 4 and 2, and position 7 takes (49 +
    // 1) % 7 = 1.
    for (size_t i = 0; i < count; ++i) runes.push_back(s.letters[(i * i + i / 7) % s.letters.size()]);
    return runes;
  };
  // Joins the characters from "from" up to but not including "to"; equal bounds give an empty
  // text.
  auto joined = [](const std::vector<std::string>& runes, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) out += runes[i];
    return out;
  };
  int round = 0;
  // The two settings run the same texts under different caps. Each pass builds a new agent, so the
  // tool has to be registered again.
  for (int64_t cap : {int64_t{0}, int64_t{4000}}) {
    cfg_.tool_output_len = cap;
    Build();
    std::string output;
    // The handler reads output by reference, so one registration serves all texts of the pass. The
    // test changes output only between turns, when no call is reading it.
    agent_->Tools().Register(tools::Tool{
        .name = "dump",
        .description = "Prints a long text.",
        .input_schema = R"({"type":"object","properties":{}})",
        .handler = [&output](const base::Context&, std::string_view) -> tools::ToolOutput {
          return output;
        },
        .risk = std::string(tools::kRiskLow),
    });
    for (const Script& script : scripts) {
      for (size_t count : {size_t{12'000}, size_t{16'001}, size_t{20'000}, size_t{60'000}}) {
        SCOPED_TRACE(fmt::format("cap {} {} {}", cap, script.name, count));
        const std::vector<std::string> runes = make(script, count);
        output = joined(runes, 0, count);
        // A new session for each case keeps earlier long results out of the history, and the new
        // call id lets the search below pick this case's message among all recorded requests.
        const std::string sid = fmt::format("cut{}", ++round);
        const std::string id = fmt::format("d{}", round);
        provider_->Push(ToolScript(id, "dump", "{}"));
        provider_->Push(TextScript("ok"));
        std::vector<StreamResult> r = Turn(sid, "dump it");
        ASSERT_TRUE(r.back().done) << r.back().error;
        // The tool message as the model received it.
        std::string sent;
        for (const provider::ChatRequest& req : provider_->Requests()) {
          for (const provider::Message& m : req.messages) {
            if (m.role == "tool" && m.tool_call_id == id) sent = m.content;
          }
        }
        ASSERT_FALSE(sent.empty());
        // The search runs from the end because the spill note is the last part of the message; it
        // is removed so that the tail can be compared with the output's end.
        const size_t note = sent.rfind("\n[full output: ");
        const std::string shown = note == std::string::npos ? sent : sent.substr(0, note);
        struct Marker {
          size_t at = 0;
          size_t size = 0;
          size_t count = 0;
        };
        std::vector<Marker> found;
        constexpr std::string_view kOpen = "\n[... ";
        constexpr std::string_view kClose = " chars omitted ...]\n";
        for (size_t at = shown.find(kOpen); at != std::string::npos;
             at = shown.find(kOpen, at + 1)) {
          const size_t digits = at + kOpen.size();
          const size_t close = shown.find(kClose, digits);
          // Accepts only one to nine digits between the two fixed parts. In "\n[... 44000 chars
          // omitted ...]\n" the digits start 6 bytes in and the closing part follows 5 later. Nine
          // digits also always fit what stoul returns.
          if (close == std::string::npos || close == digits || close - digits > 9 ||
              shown.find_first_not_of("0123456789", digits) != close) {
            continue;
          }
          // The size covers both newlines of the marker: for 44000 it is 6 + 5 + 20 = 31 bytes, so
          // head and tail hold nothing but output.
          found.push_back({at, close + kClose.size() - at,
                           std::stoul(shown.substr(digits, close - digits))});
        }
        // A result that fits passes unchanged and must not carry a marker; there is no head or
        // tail to compare.
        if (shown == output) {
          EXPECT_TRUE(found.empty());
          continue;
        }
        // A second cut has to replace the marker of the first. Two markers would leave the model
        // with counts that do not add up.
        ASSERT_EQ(found.size(), 1u) << "markers the model reads";
        const std::string head = shown.substr(0, found[0].at);
        const std::string tail = shown.substr(found[0].at + found[0].size);
        // Counted in characters, as the marker does; the byte sizes would differ for all scripts
        // but the first.
        const size_t head_runes = base::CountRunes(head);
        const size_t tail_runes = base::CountRunes(tail);
        // Must hold before the next steps: the sizes are unsigned, so a larger sum would wrap
        // around in count - tail_runes and send joined far out of range.
        ASSERT_LE(head_runes + tail_runes, count);
        // (Compared without printing the whole texts on failure.)
        EXPECT_TRUE(head == joined(runes, 0, head_runes)) << "the head is the output's start";
        EXPECT_TRUE(tail == joined(runes, count - tail_runes, count)) << "the tail is its end";
        // Were 8,000 characters of 60,000 shown at each end, the marker would have to say 44,000,
        // whether the text was cut once or twice.
        EXPECT_EQ(found[0].count, count - head_runes - tail_runes);
      }
    }
  }
}

TEST_F(ToolRoundTest, WithTheBudgetSpentOnlySmallReadsPassWhole) {
  cfg_.fold_budget = 1;  // a budget of one token: spent by the history at once
  Build();
  // With the budget spent, a result still gets 2,000 characters. The 1,900 here fit within that,
  // and the 3,000 of the other file do not.
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "small.txt", std::string(1900, 'r')));
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "mid.txt", std::string(3000, 'm')));
  provider_->Push(BatchScript({Call("r1", "read", R"({"path":"small.txt"})"),
                               Call("g1", "grep", R"({"pattern":"m+","path":"mid.txt"})")}));
  provider_->Push(TextScript("ok"));
  std::vector<StreamResult> r = Turn("bud", "look");
  ASSERT_TRUE(r.back().done) << r.back().error;
  std::map<std::string, provider::Message> tools = ToolMessages("bud");
  EXPECT_THAT(tools["r1"].content, HasSubstr(std::string(1900, 'r')));
  // A result that passes whole gets no pointer to a spilled copy.
  EXPECT_THAT(tools["r1"].content, Not(HasSubstr("full output")));
  // The grep hit line of 3,000 characters is cut to 2,000 (500 tokens) and spilled.
  EXPECT_THAT(tools["g1"].content, HasSubstr("chars omitted"));
  EXPECT_THAT(tools["g1"].content, HasSubstr("[full output: .quorel/session-io/bud/g1.txt"));
}

TEST_F(ToolRoundTest, EveryToolOfTheCatalogueFindsItsServices) {
  tools::TodoStore todo(workspace_ / ".quorel" / "todo.json");
  cron::Scheduler scheduler(workspace_ / ".quorel" / "cron.json");
  mcp::Manager mcp;
  mcp.Register(mcp::testing::FakeServer("office", {"--tool", "make_pdf=Make a PDF"}));
  // The config takes plain pointers to these locals, so the agent may use them only until the test
  // body ends. Build has to come after they are set.
  cfg_.todo = &todo;
  cfg_.cron = &scheduler;
  cfg_.mcp = &mcp;
  Build();
  fs::create_directories(workspace_ / ".quorel/skills/demo");
  // The skill is written after the agent was built, so t3 succeeds only if skills are looked up
  // later than that.
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / ".quorel/skills/demo/SKILL.md",
                                    "---\nname: demo\ndescription: a demo\n---\nDo the demo.\n"));
  provider_->Push(BatchScript(
      {Call("t1", "todo", R"({"action":"add","text":"write tests"})"),
       Call("t2", "cron", R"({"action":"status"})"), Call("t3", "skill", R"({"name":"demo"})"),
       Call("t4", "tool_search", R"({"query":"make a pdf"})"),
       Call("t5", "council", R"({"task":"pick a name","preset":"brainstorm"})")}));
  provider_->Push(TextScript("ok"));
  std::vector<StreamResult> r = Turn("svc", "use everything");
  ASSERT_TRUE(r.back().done) << r.back().error;
  std::map<std::string, provider::Message> tools = ToolMessages("svc");
  ASSERT_EQ(tools.size(), 5u);
  for (const auto& [id, m] : tools) {
    SCOPED_TRACE(id + ": " + m.content);
    // Looks only for the wordings of a missing service; any other answer of a tool passes this
    // check.
    EXPECT_THAT(m.content,
                AllOf(Not(HasSubstr("unavailable")), Not(HasSubstr("not available")),
                      Not(HasSubstr("недоступен")), Not(HasSubstr("no agent attached"))));
  }
  EXPECT_THAT(tools["t3"].content, HasSubstr("Do the demo."));
  // The server's name is put in front of its tool's name, so make_pdf of "office" is found as
  // office_make_pdf.
  EXPECT_THAT(tools["t4"].content, HasSubstr("office_make_pdf"));
  agent_->Close();
}

}  // namespace
}  // namespace quorel::agent
