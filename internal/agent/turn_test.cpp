// Turns through the step loop with a scripted provider and a real SQLite store.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/testing/agent_fixture.h"
#include "internal/agent/testing/scripted_provider.h"
#include "internal/base/file.h"
#include "internal/base/testing/log_capture.h"
#include "internal/persist/queue.h"
#include "internal/session/testing/fake_session_store.h"
#include "internal/trace/writer.h"

namespace quorel::agent {
namespace {

using testing::AgentFixture;
using testing::Drain;
using testing::Finals;
using ::testing::HasSubstr;
using testing::Script;
using testing::ScriptedProvider;
using testing::Text;
using testing::TextScript;
using testing::ToolScript;

using namespace std::chrono_literals;

// Runs whole turns against scripted model calls and compares three views of each: the results
// streamed to the caller, the session kept in the store and the requests the provider received.
// Scripts are pushed before the turn that uses them and are taken one per model call, so a turn
// with a tool round needs two. A test that changes limits in cfg_ calls Build afterwards, which
// makes agent_ anew with them. Turn waits for the end of the stream, while tests that must act in
// mid-turn call ChatStream and drain the channel themselves.
class TurnTest : public AgentFixture {};

// Pins the exact order of the seven results: the thinking mark, the cache diagnosis, the thinking
// text, two text deltas, the usage and the end.
TEST_F(TurnTest, AnswerWithoutToolsStreamsInContractOrderAndSaves) {
  Script s;
  s.events = {
      {{}, provider::ThinkingDelta{"hmm"}},
      {{}, provider::TextDelta{"Hel"}},
      {{}, provider::TextDelta{"lo"}},
      {{}, provider::StreamFinish{{.input_tokens = 7, .output_tokens = 3}, "m-real", "sp"}}};
  provider_->Push(s);
  std::vector<StreamResult> r = Turn("s1", "hi there");
  ASSERT_EQ(r.size(), 7u);
  EXPECT_TRUE(r[0].thinking);
  ASSERT_TRUE(r[1].cache_diag);
  // The session has made no model call before, so the cause of the cache miss is "first".
  EXPECT_EQ(r[1].cache_diag->miss_cause, "first");
  EXPECT_EQ(r[2].thinking_text, "hmm");
  EXPECT_EQ(Text(r), "Hello");
  ASSERT_TRUE(r[5].usage);
  EXPECT_EQ(r[5].usage->input_tokens, 7);
  EXPECT_TRUE(r[6].done);
  EXPECT_EQ(Finals(r), 1);

  session::Session s1 = Stored("s1");
  ASSERT_EQ(s1.messages.size(), 2u);
  EXPECT_EQ(s1.messages[0].content, "hi there");
  EXPECT_EQ(s1.messages[1].content, "Hello");
  EXPECT_EQ(s1.messages[1].reasoning_content, "hmm");
  // The names in the session come from the stream's finish event, "m-real" and "sp", while the
  // usage row below is filed under the model that was asked for.
  EXPECT_EQ(s1.model_actual, "m-real");
  EXPECT_EQ(s1.provider_actual, "sp");
  auto usage = store_->UsageForSession(ctx_, "s1");
  ASSERT_TRUE(usage);
  ASSERT_EQ(usage->size(), 1u);
  EXPECT_EQ((*usage)[0].model, "m1");  // the requested model, the provider's default
  EXPECT_EQ((*usage)[0].source, "fact");
  EXPECT_FALSE(agent_->StreamActive("s1"));
  EXPECT_FALSE(agent_->LoopState("s1"));

  // The request: system prompt with the closing line, the tools, the session id.
  provider::ChatRequest req = provider_->Requests().at(0);
  EXPECT_THAT(req.system, HasSubstr("You are a test."));
  EXPECT_THAT(req.system, HasSubstr("Представляйся именем quorel."));
  EXPECT_EQ(req.session_id, "s1");
  EXPECT_TRUE(req.stream);
  // A lower bound, so adding a tool does not break the test.
  EXPECT_GE(req.tools.size(), 20u);
}

// Each turn uses its own session, so a file left open would add to the count. The turn thread
// releases the trace before it closes the channel, which is why the count can be checked right
// after Turn.
TEST_F(TurnTest, EndedTurnsHoldNoTraceFileOpen) {
  for (int turn = 0; turn < 5; ++turn) {
    provider_->Push(TextScript("answer"));
    const std::string session = "traced-" + std::to_string(turn);
    std::vector<StreamResult> r = Turn(session, "hi");
    ASSERT_EQ(Finals(r), 1);
    // Shows that a trace was really written; without this, zero open files would also pass with
    // tracing off.
    EXPECT_FALSE(agent_->Trace()->Recent(session, 5).empty());
    EXPECT_EQ(agent_->Trace()->OpenFiles(), 0u) << session;
  }
}

// One turn with two model calls: the first asks for the file, the second gets its content and
// answers.
TEST_F(TurnTest, ToolRoundRunsTheRealReadToolAndFeedsTheResultBack) {
  base::testing::TempDir& d = dir_;
  (void)d;
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "notes.txt", "line one\nline two\n"));
  provider_->Push(ToolScript("c1", "read", R"({"path":"notes.txt"})"));
  provider_->Push(TextScript("done reading"));
  std::vector<StreamResult> r = Turn("s2", "read my notes");
  EXPECT_EQ(Finals(r), 1);
  EXPECT_TRUE(r.back().done);
  // Flattens the stream to its tool events, leaving text and usage out, so that only their
  // relative order is compared.
  std::vector<std::string> kinds;
  for (const StreamResult& x : r) {
    if (x.tool_run) kinds.push_back("run:" + x.tool_run->status);
    if (x.tool_out) kinds.push_back("out");
    if (x.tool_receipt) kinds.push_back("receipt:" + x.tool_receipt->status);
    if (!x.tool_calls.empty()) kinds.push_back("call");
  }
  // The call is shown before the tool starts, and the output and its receipt arrive before the run
  // is marked done.
  EXPECT_EQ(kinds,
            (std::vector<std::string>{"call", "run:running", "out", "receipt:ok", "run:done"}));

  session::Session s = Stored("s2");
  // The four messages are the user's, the assistant's with the tool call, the tool's result and
  // the final answer.
  ASSERT_EQ(s.messages.size(), 4u);
  EXPECT_EQ(s.messages[1].tool_calls.at(0).function.name, "read");
  EXPECT_EQ(s.messages[2].role, "tool");
  EXPECT_EQ(s.messages[2].tool_call_id, "c1");
  EXPECT_THAT(s.messages[2].content, HasSubstr("line two"));
  // The answer after a tool round is stored after two line feeds, shown without them.
  EXPECT_EQ(s.messages[3].content, "\n\ndone reading");
  EXPECT_EQ(Text(r), "done reading");
  // The second request carried the tool result.
  ASSERT_EQ(provider_->Requests().size(), 2u);
  EXPECT_EQ(provider_->Requests()[1].messages.back().role, "tool");
}

// The footer mixes two scopes: its token counts belong to the last model call, its time and cost
// to the whole turn.
TEST_F(TurnTest, TheTurnsLastAnswerKeepsWhatItsFooterShowed) {
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "notes.txt", "line one\n"));
  provider_->Push(ToolScript("c1", "read", R"({"path":"notes.txt"})"));  // 10 in, 5 out
  Script answer;
  answer.events = {
      {{}, provider::TextDelta{"read"}},
      {20ms, provider::StreamFinish{{.input_tokens = 300, .output_tokens = 20}, "m1", "sp"}}};
  provider_->Push(answer);
  const std::vector<StreamResult> r = Turn("fig", "read my notes");
  ASSERT_EQ(Finals(r), 1);

  // The footer shows the last call's tokens, the turn's time and the cost of
  // all its calls (the scripted price: $1 and $2 per million).
  const session::Session first = Stored("fig");
  ASSERT_EQ(first.messages.size(), 4u);
  // The user's message carries no figures; they belong to the answer.
  EXPECT_FALSE(first.messages[0].figures);
  ASSERT_TRUE(first.messages[3].figures);
  const provider::AnswerFigures& f = *first.messages[3].figures;
  EXPECT_EQ(f.input_tokens, 300);
  EXPECT_EQ(f.output_tokens, 20);
  EXPECT_GE(f.elapsed_ms, 20);
  // The end of the turn carries the same time, for the footer shown live.
  ASSERT_TRUE(r.back().done);
  EXPECT_EQ(r.back().elapsed_ms, f.elapsed_ms);
  // Input is 10 + 300 = 310 tokens at $1 and output 5 + 20 = 25 tokens at $2 per million, so the
  // cost is 360 / 1e6 = $0.00036.
  EXPECT_DOUBLE_EQ(f.cost, (10 + 300 + 2 * (5 + 20)) / 1e6);

  // The next turn's answer gets its own; the earlier one keeps its figures.
  provider_->Push(TextScript("again"));
  ASSERT_EQ(Finals(Turn("fig", "more")), 1);
  const session::Session second = Stored("fig");
  ASSERT_EQ(second.messages.size(), 6u);
  // Guards against a later turn rewriting or dropping the figures of an earlier answer when it
  // saves the session.
  EXPECT_EQ(second.messages[3].figures, first.messages[3].figures);
  ASSERT_TRUE(second.messages[5].figures);
  EXPECT_EQ(second.messages[5].figures->input_tokens, 10);
  // Only the new turn's single call counts: 10 + 2 * 5 = 20, so $0.00002.
  EXPECT_DOUBLE_EQ(second.messages[5].figures->cost, (10 + 2 * 5) / 1e6);
}

// A refused path does not end the turn. The refusal goes back to the model as the tool's result,
// and the second script is its answer to that.
TEST_F(TurnTest, RefusedPathBecomesADenialForTheModel) {
  provider_->Push(ToolScript("c1", "read", R"({"path":"/etc/passwd"})"));
  provider_->Push(TextScript("ok"));
  std::vector<StreamResult> r = Turn("s3", "read passwd");
  const StreamResult* out = nullptr;
  for (const StreamResult& x : r) {
    if (x.tool_out) out = &x;
  }
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->tool_out->denied);
  EXPECT_EQ(out->tool_out->denied->reason, "outside_workspace");
  // Message 2 is the tool result, after the user's message and the assistant's call.
  EXPECT_THAT(Stored("s3").messages[2].content, HasSubstr("read: denied — path is outside"));
}

// Silence after some text ends the turn normally: the text received so far is kept and stored, a
// notice explains the cut, and the turn finishes with done instead of an error.
TEST_F(TurnTest, StallEndsWithPartialAnswerNoticeAndDone) {
  cfg_.stall_timeout = 200ms;
  Build();
  Script s;
  s.events = {{{}, provider::TextDelta{"partial"}}};
  s.end = Script::End::kHang;
  provider_->Push(s);
  std::vector<StreamResult> r = Turn("s4", "talk");
  ASSERT_GE(r.size(), 3u);
  // The notice gives whole seconds, so the 200 ms limit appears as 0. It is the last result but
  // one, just before the end.
  EXPECT_THAT(r[r.size() - 2].notice, HasSubstr("Модель замолчала на 0с"));
  EXPECT_TRUE(r.back().done);
  EXPECT_EQ(Finals(r), 1);
  EXPECT_EQ(Stored("s4").messages.back().content, "partial");
}

// A call that arrived complete is not lost when the stream stalls before its finish event. The
// tool still runs, and the next model call gets its result.
TEST_F(TurnTest, SilenceAfterAToolCallRunsTheCalls) {
  cfg_.stall_timeout = 200ms;
  Build();
  Script s = ToolScript("c1", "get_current_time", "{}");
  s.events.pop_back();  // no finish: the stream goes silent after the call
  s.end = Script::End::kHang;
  provider_->Push(s);
  provider_->Push(TextScript("it is late"));
  std::vector<StreamResult> r = Turn("s5", "time?");
  EXPECT_TRUE(r.back().done);
  EXPECT_EQ(Text(r), "it is late");
  EXPECT_EQ(Stored("s5").messages.at(2).role, "tool");
}

// The turn keeps reading past the error, because the finish event behind it carries the tokens to
// be counted. The second case has no code and checks that the empty code is passed on as it is.
TEST_F(TurnTest, StreamErrorsEndWithTheirCodeAndStillCountTheUsage) {
  struct Case {
    std::string code;
    std::string text;
  };
  const Case kCases[] = {{"stream_cut", "read: connection reset"}, {"", "overloaded"}};
  int n = 0;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Script s;
    s.events = {{{}, provider::TextDelta{"a"}},
                {{}, provider::StreamError{c.code, c.text}},
                {{}, provider::StreamFinish{{.input_tokens = 9, .output_tokens = 1}, "m", "p"}}};
    provider_->Push(s);
    // A session of its own for each case, err0 and err1, so that each must hold exactly one usage
    // row.
    const std::string sid = "err" + std::to_string(n++);
    std::vector<StreamResult> r = Turn(sid, "hello");
    EXPECT_EQ(Finals(r), 1);
    // The error is the final result, so the usage has to be sent before it.
    EXPECT_EQ(r.back().error, c.text);
    EXPECT_EQ(r.back().code, c.code);
    ASSERT_GE(r.size(), 2u);
    EXPECT_TRUE(r[r.size() - 2].usage) << "the finish after the error gives the usage";
    Stored(sid);
    auto usage = store_->UsageForSession(ctx_, sid);
    ASSERT_TRUE(usage);
    EXPECT_EQ(usage->size(), 1u);
  }
}

// Three ways a model call can fail to open: a plain error, an exception and the failure of a whole
// provider chain. Each must end in a final error, and only the last one raises an anomaly.
TEST_F(TurnTest, FailingOpenAndThrowingProviderEndWithAnError) {
  Script fail;
  fail.open_error = base::Error("HTTP 500: boom");
  provider_->Push(fail);
  std::vector<StreamResult> r = Turn("f1", "x");
  EXPECT_EQ(r.back().error, "HTTP 500: boom");
  EXPECT_EQ(Finals(r), 1);

  std::vector<AnomalyEvent> anomalies;
  std::mutex mu;
  agent_->SetAnomalySink([&](const AnomalyEvent& e) {
    // The sink can be called from a turn's thread while the test thread owns the vector, hence the
    // lock.
    std::lock_guard lock(mu);
    anomalies.push_back(e);
    // Thrown after the event is recorded, so the event is still counted while the turn has to
    // survive the exception.
    throw std::runtime_error("a sink that throws is contained");
  });
  Script boom;
  boom.open_throw = "provider exploded";
  provider_->Push(boom);
  r = Turn("f2", "x");
  EXPECT_EQ(Finals(r), 1);
  EXPECT_THAT(r.back().error, HasSubstr("provider exploded"));
  // The exception must not leave the session looking busy, neither in the table of streams nor in
  // the loop state.
  EXPECT_FALSE(agent_->StreamActive("f2"));
  EXPECT_FALSE(agent_->LoopState("f2"));

  Script chain;
  chain.open_error = base::Error("all providers failed: x");
  provider_->Push(chain);
  r = Turn("f3", "x");
  std::lock_guard lock(mu);
  // The sink was set before the f2 turn, so a count of one shows that the thrown exception raised
  // no anomaly and the f3 failure raised exactly one.
  ASSERT_EQ(anomalies.size(), 1u);
  EXPECT_EQ(anomalies[0].code, "provider_chain_failed");
  EXPECT_EQ(anomalies[0].meta["sessionId"], "f3");
}

// Both turns use session c1. The first hangs after one delta, so only the arrival of the second
// ends it here.
TEST_F(TurnTest, NewerTurnCancelsTheOlderOne) {
  Script hang;
  hang.events = {{{}, provider::TextDelta{"first"}}};
  hang.end = Script::End::kHang;
  provider_->Push(hang);
  auto first = agent_->ChatStream(ctx_, "c1", "one", "");
  ASSERT_TRUE(first);
  // Wait until the first turn is in its model call.
  auto got = (*first)->Recv(ctx_);
  while (got && got->delta.empty()) got = (*first)->Recv(ctx_);
  // Pushed only after the first delta has arrived, when the first turn has surely taken the
  // hanging script. Otherwise the two turns could get each other's scripts.
  provider_->Push(TextScript("second"));
  std::vector<StreamResult> second = Turn("c1", "two");
  std::vector<StreamResult> rest = Drain(**first);
  EXPECT_EQ(Finals(rest), 0) << "a cancelled turn sends no final result";
  EXPECT_TRUE(second.back().done);
  EXPECT_EQ(Text(second), "second");
  EXPECT_FALSE(agent_->StreamActive("c1"));
}

// An outside cancel closes the stream without a final result, so a reader has to take the closing
// itself as the end.
TEST_F(TurnTest, CancelSessionEndsTheTurnWithoutAFinalResult) {
  Script hang;
  hang.end = Script::End::kHang;
  provider_->Push(hang);
  auto out = agent_->ChatStream(ctx_, "k1", "one", "");
  ASSERT_TRUE(out);
  while (!agent_->LoopState("k1")) std::this_thread::sleep_for(1ms);
  // The loop state appears once the turn's thread is at work, so from here the cancel hits a
  // running turn and not one still starting.
  EXPECT_TRUE(agent_->StreamActive("k1"));
  EXPECT_TRUE(agent_->LoopState("k1")->active);
  agent_->CancelSession("k1");
  EXPECT_EQ(Finals(Drain(**out)), 0);
  // Can be checked without waiting, because the registration is given back before the channel
  // closes.
  EXPECT_FALSE(agent_->StreamActive("k1"));
}

// The load fails before a turn thread exists, so the caller gets an error and no channel at all.
TEST_F(TurnTest, SessionLoadFailureIsTheOnlyErrorAndLeavesNothingRegistered) {
  session::testing::FakeSessionStore fake;
  fake.FailWith(base::Error("disk on fire"));
  // Only the separate agent built below uses the failing store; agent_ was made earlier and keeps
  // its own.
  cfg_.session_store = &fake;
  auto agent = Agent::New([&] {
    Config c = cfg_;
    c.provider = provider_;
    return c;
  }());
  ASSERT_TRUE(agent);
  auto out = (*agent)->ChatStream(ctx_, "x", "hi", "");
  ASSERT_FALSE(out);
  // StartTurn puts "session: " in front of the store's own text.
  EXPECT_EQ(out.error().What(), "session: disk on fire");
  EXPECT_FALSE((*agent)->StreamActive("x"));
  (*agent)->Close();
}

// The provider is checked first: an empty Config names it, and once it is set the error names the
// session store.
TEST_F(TurnTest, NewRefusesAMissingProviderOrStore) {
  Config c;
  EXPECT_THAT(Agent::New(c).error().What(), HasSubstr("provider"));
  c.provider = provider_;
  EXPECT_THAT(Agent::New(c).error().What(), HasSubstr("session store"));
}

// When the turn's own limit passes during a call, the call is not repeated: the text says attempt
// 1 of 3. The explanation is also stored as the last message of the session.
TEST_F(TurnTest, TurnDeadlineDuringACallGivesTheTimeLimitText) {
  cfg_.turn_timeout = 300ms;
  Build();
  Script hang;
  hang.end = Script::End::kHang;
  provider_->Push(hang);
  std::vector<StreamResult> r = Turn("d1", "slow");
  EXPECT_EQ(Finals(r), 1);
  EXPECT_THAT(r.back().error, HasSubstr("ход остановлен по пределу времени (попытка 1 из 3"));
  EXPECT_THAT(Stored("d1").messages.back().content, HasSubstr("ход остановлен"));
}

// A request limit, unlike the turn limit, leads to another attempt. The hanging script is the
// fallback, so each attempt meets it and the third one gives up.
TEST_F(TurnTest, CollectedTurnRetriesTimeoutsThenReturnsADeadlineError) {
  cfg_.request_timeout = 50ms;
  Build();
  Script hang;
  hang.hang = true;
  provider_->SetFallback(hang);
  auto out = agent_->ChatStream(ctx_, "unused", "warm", "");  // streamed: unaffected
  ASSERT_TRUE(out);
  agent_->CancelSession("unused");
  Drain(**out);

  base::Result<ChatResult> r = agent_->Chat(ctx_, "t1", "hello", "");
  ASSERT_FALSE(r);
  // The caller can recognise the timeout by its kind, without reading the localized text.
  EXPECT_TRUE(r.error().Is(base::kDeadlineExceeded));
  EXPECT_THAT(r.error().What(),
              HasSubstr("предел времени запроса к модели истёк (попытка 3 из 3)"));
}

// Chat runs the same tool round but returns one collected result instead of a stream.
TEST_F(TurnTest, CollectedTurnGathersTextAndUsage) {
  provider_->Push(ToolScript("c1", "get_current_time", "{}"));
  provider_->Push(TextScript("twelve"));
  base::Result<ChatResult> r = agent_->Chat(ctx_, "t2", "time?", "");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->message.role, "assistant");
  EXPECT_EQ(r->message.content, "twelve");
  EXPECT_TRUE(r->done);
  // The usage is summed over both model calls: 10 input tokens each give 20.
  EXPECT_EQ(r->usage.input_tokens, 20);
  // A collected turn also asks the provider for an answer that is not streamed.
  EXPECT_FALSE(provider_->Requests()[0].stream);
}

// Guards the limit on one tool called alone in step after step, even when its arguments change
// each time.
TEST_F(TurnTest, SameToolAloneSevenTimesStopsBeforeTheSeventhRuns) {
  // Different files each step: the loop detector sees no repeat, only the streak counts.
  for (int i = 0; i < 7; ++i) {
    const std::string name = "f" + std::to_string(i) + ".txt";
    ASSERT_TRUE(base::WriteFileAtomic(workspace_ / name, "content " + std::to_string(i)));
    provider_->Push(ToolScript("c" + std::to_string(i), "read", R"({"path":")" + name + R"("})"));
  }
  std::vector<StreamResult> r = Turn("l1", "loop");
  EXPECT_EQ(Finals(r), 1);
  EXPECT_THAT(r.back().error, HasSubstr("Работа оборвана защитой от зацикливания"));
  int runs = 0;
  for (const StreamResult& x : r) runs += (x.tool_run && x.tool_run->status == "running") ? 1 : 0;
  // Seven calls are scripted and six run. The seventh is answered with the abort text instead of
  // being executed.
  EXPECT_EQ(runs, 6);
  session::Session s = Stored("l1");
  // The refused call still gets a tool message, so the stored history holds no call without a
  // result.
  EXPECT_EQ(s.messages.back().role, "tool");
  EXPECT_THAT(s.messages.back().content,
              HasSubstr("[Loop-abort: \"read\" called 6 consecutive turns"));
}

// Reaching the step limit counts as a normal end: the explanation arrives as text and is followed
// by done, not by an error.
TEST_F(TurnTest, StepLimitSendsTheFooterAsADeltaThenDone) {
  // Alternating tools with new arguments each step: no loop guard fires.
  for (int i = 0; i < 100; ++i) {
    // Even steps call glob and odd ones get_current_time, with patterns such as *.none0 and
    // *.none1, so neither a streak nor a repeated call builds up.
    provider_->Push(ToolScript("c" + std::to_string(i), (i % 2) ? "get_current_time" : "glob",
                               R"({"pattern":"*.none)" + std::to_string(i) + R"("})"));
  }
  std::vector<StreamResult> r = Turn("m1", "work forever");
  EXPECT_EQ(Finals(r), 1);
  EXPECT_TRUE(r.back().done);
  EXPECT_THAT(r[r.size() - 2].delta, HasSubstr("\n\nРабота оборвана: исчерпан предел числа шагов"));
  // Exactly 100 calls: the limit stops the turn before another model call.
  EXPECT_EQ(provider_->Calls(), 100);
  // The footer is meant for the reader alone. If it were stored, the model would read it as part
  // of its own answer in the next turn.
  for (const provider::Message& m : Stored("m1").messages) {
    EXPECT_THAT(m.content, ::testing::Not(HasSubstr("исчерпан предел")));
  }
}

// The stored session ends with an unanswered user message, as an interrupted turn leaves it.
TEST_F(TurnTest, InterruptedTurnGetsAMarkerBeforeTheNewMessage) {
  session::Session s{.id = "i1", .messages = {{.role = "user", .content = "lost"}}, .mode = "auto"};
  ASSERT_TRUE(store_->SaveSession(ctx_, s));
  Turn("i1", "again");
  session::Session got = Stored("i1");
  // The four are the lost message, the marker, the new message and its answer.
  ASSERT_EQ(got.messages.size(), 4u);
  EXPECT_EQ(got.messages[1].content, "[previous turn was interrupted — no response produced]");
  EXPECT_EQ(got.messages[2].content, "again");
}

// The turn works on the session it loaded with mode "auto". Its closing save must add the answer
// without putting that old mode back over the one chosen meanwhile.
TEST_F(TurnTest, ModeChangedDuringTheTurnIsKeptBySaves) {
  session::Session s{.id = "p1", .mode = "auto"};
  ASSERT_TRUE(store_->SaveSession(ctx_, s));
  Script slow = TextScript("answer");
  // The delay keeps the turn running long enough for the mode to be changed in the store.
  slow.events.front().delay = 300ms;
  provider_->Push(slow);
  auto out = agent_->ChatStream(ctx_, "p1", "hello", "");
  ASSERT_TRUE(out);
  (void)agent_->Persist()->Barrier(ctx_);
  // Read after the barrier, so the copy changed here already has the user message that the turn
  // saved at its start.
  session::Session changed = store_->GetSessionStrict(ctx_, "p1").value();
  changed.mode = "plan";
  ASSERT_TRUE(store_->SaveSession(ctx_, changed));
  Drain(**out);
  session::Session got = Stored("p1");
  EXPECT_EQ(got.mode, "plan");
  EXPECT_EQ(got.messages.back().content, "answer");
}

// The provider serves only "good", so the requested "bad" must be replaced before the call.
TEST_F(TurnTest, UnservableModelFallsBackWithANotice) {
  provider_ = std::make_shared<testing::PickyProvider>(std::vector<std::string>{"good"}, "good");
  Build();
  auto out = agent_->ChatStream(ctx_, "u1", "hi", "bad");
  ASSERT_TRUE(out);
  std::vector<StreamResult> r = Drain(**out);
  // The notice is the very first result, because StartTurn sends it before it starts the turn's
  // thread.
  EXPECT_EQ(r.front().notice,
            "Модель bad не обслуживается активным провайдером picky. Веду этот ход на good — "
            "выберите модель заново, чтобы сменить.");
  EXPECT_EQ(provider_->Requests().at(0).model, "good");
}

// The turn goes on with the text alone. Both images are dropped, including the one without a type,
// and the request must carry neither.
TEST_F(TurnTest, ImagesForAModelWithoutVisionAreDroppedWithANotice) {
  std::vector<StreamResult> r =
      Turn("v1", "look", {WithImages({{.mime = "image/png", .data = "AAAA"}, {.data = "BBBB"}})});
  EXPECT_THAT(r.front().notice, HasSubstr("Картинка не отправлена модели: m1"));
  EXPECT_TRUE(provider_->Requests().at(0).messages.back().images.empty());
}

// An intent changes the request only: it lowers the token limit and puts a block in front of the
// user's text.
TEST_F(TurnTest, IntentCapsMaxTokensAndAddsItsBlockToTheLastUserMessage) {
  cfg_.max_tokens = 65536;
  Build();
  Turn("n1", "plan it", {WithIntent("plan")});
  provider::ChatRequest req = provider_->Requests().at(0);
  // The configured 65536 is cut to 12000 for "plan"; the "search" intent below cuts it to 8000.
  EXPECT_EQ(req.max_tokens, 12000);
  EXPECT_THAT(req.messages.back().content, HasSubstr("[Session intent: plan"));
  EXPECT_THAT(req.messages.back().content, ::testing::EndsWith("\n\nplan it"));
  // The stored message has no tail.
  EXPECT_EQ(Stored("n1").messages[0].content, "plan it");
  // Plan mode offers the tools its permission policy lets run.
  session::Session s{.id = "n2", .mode = "plan"};
  ASSERT_TRUE(store_->SaveSession(ctx_, s));
  Turn("n2", "look around", {WithIntent("search")});
  std::vector<std::string> names;
  const std::vector<provider::ChatRequest> requests = provider_->Requests();
  // Index 1 is the request of session n2; the n1 turn made the one before it.
  for (const provider::ToolDef& d : requests.at(1).tools) names.push_back(d.name);
  // The match is exact, so a tool that newly becomes available in plan mode has to be added here
  // on purpose.
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("ask_human", "glob", "grep", "read",
                                                     "repo_map", "web_search", "write"));
  EXPECT_EQ(provider_->Requests().at(1).max_tokens, 8000);
}

// The same question in another session is answered from the cache, so the provider is called once
// for both turns.
TEST_F(TurnTest, CachedAnswerIsReplayed) {
  cfg_.cache_path = (dir_ / "cache.db").string();
  Build();
  provider_->Push(TextScript("Paris is the capital."));
  Turn("q1", "what is the capital of France");
  std::vector<StreamResult> r = Turn("q2", "what is the capital of France");
  // The replay has a fixed shape of four results: an empty one, the whole text, the usage and the
  // end.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], StreamResult{});
  EXPECT_EQ(r[1].delta, "Paris is the capital.");
  EXPECT_TRUE(r[2].usage);
  EXPECT_TRUE(r[3].done);
  EXPECT_EQ(provider_->Calls(), 1);
  // A replayed turn is stored like any other, with the question and the answer.
  EXPECT_EQ(Stored("q2").messages.size(), 2u);
  // Eight bytes are never looked up.
  provider_->Push(TextScript("x"));
  // The message must be longer than 8 bytes to be looked up. The repeat in q4 therefore reaches
  // the provider and gets "y", not the "x" given to q3.
  Turn("q3", "12345678");
  provider_->Push(TextScript("y"));
  EXPECT_EQ(Text(Turn("q4", "12345678")), "y");
}

// A save may run after its session was deleted. It must not bring the session back, whichever of
// the two reaches the store first.
TEST_F(TurnTest, DeletionIsATombstoneThatAQueuedSaveCannotUndo) {
  // Without an undo window the deletion is final at once.
  store_->SetUndoWindow(base::Duration::zero());
  Turn("del", "hello");
  (void)agent_->Persist()->Barrier(ctx_);
  session::Session s = store_->GetSessionStrict(ctx_, "del").value();
  // A save still waiting in the queue, then the deletion.
  s.messages.push_back({.role = "user", .content = "late"});
  // The session is captured by value, so the queued save holds its own copy with the late message.
  agent_->Persist()->Enqueue(
      {.key = "del", .apply = [&, s] { return store_->SaveSession(ctx_, s); }});
  ASSERT_TRUE(agent_->DeleteSession(ctx_, "del"));
  (void)agent_->Persist()->Barrier(ctx_);
  EXPECT_TRUE(store_->GetSessionStrict(ctx_, "del").error().Is(session::kSessionNotFound));
  // A second deletion reports that there is nothing left to delete.
  EXPECT_THAT(agent_->DeleteSession(ctx_, "del").error().What(), HasSubstr("not found"));
}

// Follows four sessions: "live" is never deleted, "undoable" is deleted and restored, "gone" is
// purged at once, and "later" is purged while no agent runs. Files may go only when the session
// can no longer be restored.
TEST_F(TurnTest, PurgedSessionsLoseTheirWorkspaceFilesOthersKeepThem) {
  const std::filesystem::path io = workspace_ / ".quorel/session-io";
  for (const char* id : {"live", "undoable", "gone", "later"}) {
    Turn(id, "hello");
    std::filesystem::create_directories(io / id / "sub");
    std::ofstream(io / id / "call1.txt") << "output";
    std::ofstream(io / id / "sub/compaction.json") << "{}";
  }
  (void)agent_->Persist()->Barrier(ctx_);
  // A link in a purged session's folder is removed, not followed.
  std::filesystem::create_directories(dir_ / "elsewhere");
  std::ofstream(dir_ / "elsewhere/keep.txt") << "keep";
  // If the removal followed this link, it would also delete keep.txt outside the session's folder.
  std::filesystem::create_symlink(dir_ / "elsewhere", io / "gone" / "link");

  ASSERT_TRUE(agent_->DeleteSession(ctx_, "undoable"));
  EXPECT_TRUE(std::filesystem::exists(io / "undoable/call1.txt")) << "still restorable";
  store_->SetUndoWindow(base::Duration::zero());
  ASSERT_TRUE(agent_->DeleteSession(ctx_, "gone"));
  EXPECT_FALSE(std::filesystem::exists(io / "gone"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "elsewhere/keep.txt"));

  // Purged while the program was not looking: the next start sweeps.
  store_->SetUndoWindow(std::chrono::seconds(30));
  ASSERT_TRUE(agent_->DeleteSession(ctx_, "later"));
  // With the agent closed, the purge below touches only the store, so the files of "later" stay
  // until the next start.
  agent_->Close();
  ASSERT_TRUE(store_->PurgeExpiredDeletions(ctx_).has_value());  // "undoable" is within its window
  // Restored before the window drops to zero; otherwise the next purge would take this session
  // together with "later".
  ASSERT_TRUE(store_->RestoreSession(ctx_, "undoable").has_value());
  store_->SetUndoWindow(base::Duration::zero());
  ASSERT_TRUE(store_->PurgeExpiredDeletions(ctx_).has_value());
  // The new agent compares the folders with the store when it starts and removes the one whose
  // session is gone.
  Build();
  EXPECT_FALSE(std::filesystem::exists(io / "later"));
  EXPECT_TRUE(std::filesystem::exists(io / "undoable/sub/compaction.json"));
  EXPECT_TRUE(std::filesystem::exists(io / "live/call1.txt"));
}

// Without a registry there is just the configured provider, so switching is refused. An empty
// session id simply counts as not active.
TEST_F(TurnTest, ProviderAndSetProviderWithoutARegistry) {
  EXPECT_EQ(agent_->Provider(), provider_);
  EXPECT_EQ(agent_->SetProvider("x").error().What(), "multi-provider not enabled");
  EXPECT_FALSE(agent_->StreamActive(""));
}

}  // namespace
}  // namespace quorel::agent
