// The deliverable-claim guard in whole turns, with the workspace facts from a
// real git snapshot store.

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"
#include "internal/base/file.h"
#include "internal/checkpoint/store.h"

namespace quorel::agent {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TextScript;
using testing::ToolScript;

// Runs whole turns with a scripted provider and a real snapshot store, and records the anomalies
// the agent reports. A test scripts the model's answers, calls Turn, then checks the last result
// and Claims(), which lists the guard's verdicts in the order they were reported.
class ClaimGuardTurnTest : public testing::AgentFixture {
 protected:
  void SetUp() override {
    // The order matters: workspace_, dir_ and cfg_ come from the base fixture, and
    // cfg_.checkpoints is filled in before Build() so that the agent is built with the store.
    AgentFixture::SetUp();
    snapshots_ = checkpoint::Store::New(workspace_.string(),
                                        {checkpoint::WithBaseDir((dir_ / "checkpoints").string())});
    ASSERT_FALSE(snapshots_->Disabled()) << snapshots_->Reason();
    // main.go exists before a turn begins, so its mere presence is not a change made by that turn.
    ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "main.go", "package main\n"));
    cfg_.checkpoints = snapshots_.get();
    Build();
    // The sink throws after recording: a failing sink never fails the turn.
    agent_->SetAnomalySink([this](const AnomalyEvent& e) {
      {
        // The inner block releases the lock before the throw below. claims_ keeps the messages of
        // one code, while events_ keeps each anomaly with its meta.
        std::lock_guard lock(mu_);
        if (e.code == "deliverable_unbacked_claim") claims_.push_back(e.message);
        events_.push_back(e);
      }
      throw std::runtime_error("sink failed");
    });
  }
  void TearDown() override {
    // The base teardown runs while the store is still open, because cfg_ holds a plain pointer to
    // it. gtest calls TearDown even after a fatal failure in SetUp, hence the null check.
    AgentFixture::TearDown();
    if (snapshots_) snapshots_->Close();
  }
  // Returns a copy made under the lock. mu_ is not recursive, so a caller must not hold it
  // already.
  std::vector<std::string> Claims() {
    std::lock_guard lock(mu_);
    return claims_;
  }

  std::unique_ptr<checkpoint::Store> snapshots_;
  std::mutex mu_;
  std::vector<std::string> claims_;
  std::vector<AnomalyEvent> events_;
};

// Both answers claim a change to main.go while the workspace stays as it was: the first uses up
// the one nudge allowed per turn, the second is rejected.
TEST_F(ClaimGuardTurnTest, CodeTurnWithoutChangedFilesIsNudgedThenRejected) {
  provider_->Push(TextScript("Готово, я изменил main.go."));
  provider_->Push(TextScript("Всё сделано, я изменил main.go."));
  std::vector<StreamResult> r = Turn("c1", "Добавь функцию parse в main.go", {WithIntent("code")});
  EXPECT_EQ(testing::Finals(r), 1);
  EXPECT_EQ(r.back().error,
            "Задача не выполнена: ответ дан, но в рабочей папке не появилось ни одного нового или "
            "изменённого файла. Запрошенный код не создан — уточни запрос или запусти задачу "
            "заново.");
  // One call gives the first answer and one follows the nudge; the rejection does not call the
  // model again.
  EXPECT_EQ(provider_->Calls(), 2);
  // The nudge went to the model as an internal message.
  const provider::ChatRequest second = provider_->Requests()[1];
  EXPECT_THAT(second.messages.back().content,
              HasSubstr("[Задача не выполнена: дан финальный ответ"));
  EXPECT_THAT(Claims(), ElementsAre("nudge:changes_zero", "reject:changes_zero"));
  // Locked after the Claims() check above, which takes the same mutex. The nudge must be the first
  // anomaly of any code for events_[0] to match.
  std::lock_guard lock(mu_);
  EXPECT_EQ(events_[0].meta["intent"], "code");
  EXPECT_EQ(events_[0].meta["sessionId"], "c1");
  EXPECT_EQ(events_[0].meta["stage"], "nudge");
}

TEST_F(ClaimGuardTurnTest, ClaimBackedByAChangedFileEndsNormally) {
  int calls = 0;
  provider_->SetGenerator([&](const provider::ChatRequest&) {
    // The file is written during the second model call, before the claim is returned, so it is
    // already there when the answer is judged.
    if (++calls == 2) {
      // Work done outside the certain-mutation tools (an outside tool, say).
      EXPECT_TRUE(base::WriteFileAtomic(workspace_ / "made.txt", "made\n"));
    }
    return calls == 1 ? ToolScript("t1", "get_current_time", "{}")
                      : TextScript("Я создал файл made.txt.");
  });
  std::vector<StreamResult> r = Turn("c2", "сделай файл made.txt");
  EXPECT_TRUE(r.back().done) << r.back().error;
  EXPECT_THAT(Claims(), ::testing::IsEmpty());
}

// Same request and answers as in the test before, but no file is written. The generator repeats
// the claim after the nudge, so the second attempt is rejected.
TEST_F(ClaimGuardTurnTest, ClaimInATouchedSessionWithoutChangesIsRejected) {
  int calls = 0;
  provider_->SetGenerator([&](const provider::ChatRequest&) {
    return ++calls == 1 ? ToolScript("t1", "get_current_time", "{}")
                        : TextScript("Я создал файл made.txt.");
  });
  std::vector<StreamResult> r = Turn("c3", "сделай файл made.txt");
  EXPECT_EQ(r.back().error,
            "Работа не подтверждена: в ответе заявлено, что всё готово, но с начала запроса в "
            "рабочей папке не изменилось ни одного файла. Запрошенное не выполнено.");
  EXPECT_THAT(Claims(), ElementsAre("nudge:changes_zero", "reject:changes_zero"));
  // The model's next turn sees why its answer was not accepted.
  session::Session s = Stored("c3");
  EXPECT_THAT(s.messages.back().content, HasSubstr("Работа не подтверждена"));
}

// The first answer matches no claim phrase and is nudged all the same, for want of changed files.
// The second carries the bracketed marker and ends the turn with done, although the workspace is
// still unchanged.
TEST_F(ClaimGuardTurnTest, DeclineMarkerAfterANudgeEndsTheTurn) {
  provider_->Push(TextScript("Ответ готов."));
  provider_->Push(TextScript("[Правки не требуются: это был вопрос о коде]"));
  std::vector<StreamResult> r = Turn("c4", "почини тест", {WithIntent("code")});
  EXPECT_TRUE(r.back().done) << r.back().error;
  EXPECT_EQ(provider_->Calls(), 2);
  // The declined answer is accepted: only the nudge is an unbacked claim.
  EXPECT_THAT(Claims(), ElementsAre("nudge:changes_zero"));
}

TEST_F(ClaimGuardTurnTest, ParaphrasedOutputGetsTheReceiptNudgeThenTheNotice) {
  // A session that ran a command before this turn.
  provider::Message call;
  call.role = "assistant";
  call.tool_calls = {testing::Call("b1", "bash", R"({"command":"ls -la"})")};
  provider::Message result;
  result.role = "tool";
  result.name = "bash";
  result.tool_call_id = "b1";
  // The line has 31 characters without its newline, more than the 11 an echoed line must exceed,
  // so the answers can be measured against it.
  result.content = "drwxr-xr-x 2 root root 4096 src\n";
  session::Session seed;
  seed.id = "c5";
  seed.messages = {call, result};
  ASSERT_TRUE(store_->SaveSession(ctx_, seed));
  provider_->Push(TextScript("Там одна папка src."));
  provider_->Push(TextScript("Папка src, как я и говорил."));
  // The request holds two receipt phrases, "покажи вывод" and "дословн"; one would be enough.
  std::vector<StreamResult> r = Turn("c5", "покажи вывод ls дословно");
  EXPECT_TRUE(r.back().done) << r.back().error;
  // The notice is the result just before the last one. Unlike a rejection, it leaves the turn
  // ending with done.
  EXPECT_EQ(r[r.size() - 2].notice,
            "В ответе нет фактического вывода команды: результат пересказан своими словами. "
            "Запрошенный вывод не приведён — если он нужен, попроси привести его дословно.");
  EXPECT_THAT(Claims(), ElementsAre("nudge:output_not_echoed", "notice:output_not_echoed"));
}

}  // namespace
}  // namespace quorel::agent
