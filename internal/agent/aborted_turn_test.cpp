/*
 * Checks the abort texts at two levels. A table compares both texts whole, and a fixture test
 * drives an agent into its loop guard and looks at where they land: the user's text in the last
 * stream error, the model's in the last stored message. The wording is repeated here in full, so a
 * change to a text has to be made in both places.
 */
#include "internal/agent/aborted_turn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/testing/agent_fixture.h"
#include "internal/base/file.h"
#include "internal/checkpoint/store.h"

namespace quorel::agent {
namespace {

constexpr std::string_view kTail =
    " Состояние сборки и тестов после обрыва не подтверждено — проверь перед продолжением.";
constexpr std::string_view kModelTail =
    " Работа могла остаться незавершённой: если правка начата — доведи её до собираемого "
    "состояния и проверь результат, прежде чем отчитываться.";

// Numbers from 1: Paths(3) gives f1.go, f2.go, f3.go.
std::vector<std::string> Paths(int n) {
  std::vector<std::string> out;
  for (int i = 1; i <= n; ++i) out.push_back("f" + std::to_string(i) + ".go");
  return out;
}

// Each reason is paired with one state of the file list, not with all of them, since the two are
// worded independently.
TEST(AbortedTurnTest, Texts) {
  struct Case {
    std::string_view name;
    std::string_view reason;
    ChangedFiles files;
    std::string human;
    std::string model;
  };
  // Of ten paths, f9.go and f10.go must be missing from both texts; only the user's text hints at
  // them.
  const std::string eight = "f1.go, f2.go, f3.go, f4.go, f5.go, f6.go, f7.go, f8.go";
  const Case kCases[] = {
      {"ten files: the first eight",
       kAbortMaxTurns,
       {Paths(10), true},
       "Работа оборвана: исчерпан предел числа шагов на один запрос. Ход остановлен на середине. "
       "Изменённые за этот запрос файлы: " +
           eight + " и другие." + std::string(kTail),
       "[Ход остановлен охраной цикла: tech] С начала запроса изменены: " + eight + "." +
           std::string(kModelTail)},
      {"unknown files",
       kAbortDoom,
       {{}, false},
       "Работа оборвана защитой от зацикливания: ассистент повторял одно и то же действие. Ход "
       "остановлен на середине. Какие файлы успели измениться — выяснить не удалось." +
           std::string(kTail),
       "[Ход остановлен охраной цикла: tech]" + std::string(kModelTail)},
      {"known, none changed",
       kAbortLoop,
       {{}, true},
       "Работа оборвана защитой от зацикливания: ассистент подряд повторял одно действие. Ход "
       "остановлен на середине. Изменить файлы за этот запрос ассистент не успел." +
           std::string(kTail),
       "[Ход остановлен охраной цикла: tech] Файлы за этот запрос не изменялись." +
           std::string(kModelTail)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AbortHumanText(c.reason, c.files), c.human);
    EXPECT_EQ(AbortModelText("tech", c.files), c.model);
  }
}

class AbortedTurnReportTest : public testing::AgentFixture {};

// The same tool alone seven times: the report names the files the six runs
// wrote, found by the real git snapshot of the turn.
TEST_F(AbortedTurnReportTest, LoopAbortNamesTheChangedFiles) {
  std::unique_ptr<checkpoint::Store> snapshots = checkpoint::Store::New(
      workspace_.string(), {checkpoint::WithBaseDir((dir_ / "checkpoints").string())});
  // The file list in the report depends on the snapshots, so without them the test stops here with
  // the store's own reason.
  ASSERT_FALSE(snapshots->Disabled()) << snapshots->Reason();
  // Present before the turn and untouched by it, so it must not appear among the changed files.
  ASSERT_TRUE(base::WriteFileAtomic(workspace_ / "keep.txt", "old\n"));
  cfg_.checkpoints = snapshots.get();
  Build();
  std::vector<AnomalyEvent> events;
  agent_->SetAnomalySink([&](const AnomalyEvent& e) { events.push_back(e); });
  // Every call writes a different path, so the guard has to trip on the repeated tool, not on
  // equal arguments. The seventh write does not run, which is why the list ends at n6.txt.
  for (int i = 1; i <= 7; ++i) {
    provider_->Push(
        testing::ToolScript("w" + std::to_string(i), "write",
                            R"({"path":"n)" + std::to_string(i) + R"(.txt","content":"x"})"));
  }
  std::vector<StreamResult> r = Turn("a1", "пиши файлы");
  EXPECT_EQ(r.back().error,
            "Работа оборвана защитой от зацикливания: ассистент подряд повторял одно действие. "
            "Ход остановлен на середине. Изменённые за этот запрос файлы: n1.txt, n2.txt, n3.txt, "
            "n4.txt, n5.txt, n6.txt." +
                std::string(kTail));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, "agent_turn_aborted_by_guard");
  EXPECT_EQ(events[0].meta["reason"], "loop_abort");
  // Only the start of the file list is compared, which leaves the guard's technical wording free
  // to change.
  session::Session s = Stored("a1");
  EXPECT_THAT(s.messages.back().content,
              ::testing::HasSubstr("С начала запроса изменены: n1.txt, n2.txt"));
  // The agent goes first because its configuration holds a bare pointer to the snapshot store.
  agent_->Close();
  snapshots->Close();
}

}  // namespace
}  // namespace quorel::agent
