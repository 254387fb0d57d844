/*
 * Checks the guard's verdicts, reasons and texts against fixed Russian answers and a fake
 * workspace probe. Most rules sit in one table whose rows build an input, name a probe behaviour
 * and state the expected decision; a single loop runs them all through one guard. The receipt
 * check and the exhausted-turn check have their own tests, which change one input step by step, so
 * the order of their statements matters.
 */
#include "internal/agent/claims/phrase_claim_guard.h"

#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quorel::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// kNone leaves the callback empty and kFails supplies one that reports failure. The guard treats
// both as an unknown fact, but reaches that through different checks.
enum class Probe { kNone, kFails, kZero, kWork };

ChangedCountFn ProbeFn(Probe p) {
  switch (p) {
    case Probe::kNone:
      return nullptr;
    case Probe::kFails:
      // The count is zero on purpose: a guard that ignored ok would read this as proven zero
      // changes and nudge in the row where an unknown probe after a command must pass.
      return [] { return ChangedCount{0, false}; };
    case Probe::kZero:
      return [] { return ChangedCount{0, true}; };
    case Probe::kWork:
      return [] { return ChangedCount{3, true}; };
  }
  // Not reached for the named enumerators; it gives the function a value on every path.
  return nullptr;
}

// The guard's own constants have internal linkage, so these are copies, and a change of wording
// there has to be repeated here.
constexpr std::string_view kUnproven =
    "В ответе заявлено, что всё сделано, но подтвердить это не удалось. Проверь результат, "
    "прежде чем полагаться на него.";
constexpr std::string_view kClaimReject =
    "Работа не подтверждена: в ответе заявлено, что всё готово, но с начала запроса в рабочей "
    "папке не изменилось ни одного файла. Запрошенное не выполнено.";

// The probe is held as an enum next to the input, and the loop installs the matching callback. An
// empty model_starts matches any text, so pass rows rest on the verdict and the reason.
struct Case {
  std::string_view name;
  ClaimInput in;
  Probe probe;
  ClaimVerdict verdict;
  std::string_view reason;
  std::string_view model_starts;  // a prefix of the model text
};

// The default request only asks to be told about the project, which is not a work request. A
// code-intent row therefore fires only through a claim in its text, unless it replaces
// request_text.
ClaimInput In(std::string text, std::string intent = "", int nudges = 0) {
  ClaimInput in;
  in.mode = "auto";
  in.intent = std::move(intent);
  in.text = std::move(text);
  in.nudges = nudges;
  in.request_text = "расскажи про проект";
  return in;
}

// Takes the input by value, edits that copy and returns it, so a row can set extra fields inside
// the table's initializer.
template <class F>
ClaimInput With(ClaimInput in, F f) {
  f(in);
  return in;
}

TEST(PhraseClaimGuardTest, Verdicts) {
  // The two texts must each trigger a single kind of claim. If this one also read as an exec
  // claim, the untouched-session rows would report exec_missing instead of changes_zero.
  const std::string artifact = "Я создал файл notes.md с планом.";
  const std::string exec = "Тесты прошли, всё зелёное.";
  // The rows rely on a default max_nudges of exactly 1: those with nudges 0 expect a nudge, and
  // those with nudges 1 already expect the reject or the notice.
  const Case kCases[] = {
      {"plan mode never judges", With(In(artifact, "code"), [](ClaimInput& i) { i.mode = "plan"; }),
       Probe::kZero, ClaimVerdict::kPass, "", ""},
      {"code frame: empty request asks for work, first answer nudged",
       With(In("Вот ответ", "code"), [](ClaimInput& i) { i.request_text = ""; }), Probe::kZero,
       ClaimVerdict::kNudge, "changes_zero", "[Задача не выполнена: дан финальный ответ"},
      {"code frame: second answer rejected",
       With(In("Вот ответ", "code", 1), [](ClaimInput& i) { i.request_text = ""; }), Probe::kZero,
       ClaimVerdict::kReject, "changes_zero",
       "[Задача не выполнена: дан финальный ответ, но ни одного файла не создано и не "
       "изменено. Запрошенный код"},
      {"code frame: changed files pass", In(artifact, "code"), Probe::kWork, ClaimVerdict::kPass,
       "", ""},
      {"code frame: unknown probe after a command passes",
       With(In(artifact, "code"), [](ClaimInput& i) { i.bash_this_turn = true; }), Probe::kFails,
       ClaimVerdict::kPass, "", ""},
      {"code frame: no probe and no command fires", In(artifact, "code"), Probe::kNone,
       ClaimVerdict::kNudge, "probe_unknown", "[Задача не выполнена"},
      {"code frame needs a work request or a claim", In("Монада — это моноид.", "code"),
       Probe::kZero, ClaimVerdict::kPass, "", ""},
      {"certain mutation is never judged by the claim rules",
       With(In(artifact), [](ClaimInput& i) { i.certain_mutation = true; }), Probe::kZero,
       ClaimVerdict::kPass, "", ""},
      {"creative display mode",
       With(In(artifact), [](ClaimInput& i) { i.display_mode = "creative"; }), Probe::kZero,
       ClaimVerdict::kPass, "", ""},
      {"no claim, no verdict", In("Готов помочь."), Probe::kZero, ClaimVerdict::kPass, "", ""},
      {"untouched session: artifact claim nudged", In(artifact), Probe::kZero, ClaimVerdict::kNudge,
       "changes_zero", "[В ответе заявлено, что работа выполнена"},
      {"untouched session: then an unproven notice, not a reject", In(artifact, "", 1),
       Probe::kFails, ClaimVerdict::kNotice, "probe_unknown", kUnproven},
      {"untouched session: files changed pass", In(artifact), Probe::kWork, ClaimVerdict::kPass, "",
       ""},
      {"exec claim without any command", In(exec, "", 1), Probe::kWork, ClaimVerdict::kReject,
       "exec_missing", "Работа не подтверждена: в ответе заявлено, что команды запускались"},
      {"exec claim with tools forbidden keeps its nudge",
       With(In(exec), [](ClaimInput& i) { i.user_forbade_tools = true; }), Probe::kZero,
       ClaimVerdict::kNudge, "exec_missing", "[В ответе заявлено"},
      {"artifact claim with tools forbidden becomes the notice",
       With(In(artifact), [](ClaimInput& i) { i.user_forbade_tools = true; }), Probe::kZero,
       ClaimVerdict::kNotice, "user_forbade_tools", "Ты просил не вызывать инструменты"},
      {"touched session: artifact claim with zero changes rejected",
       With(In(artifact, "", 1), [](ClaimInput& i) { i.session_touched = true; }), Probe::kZero,
       ClaimVerdict::kReject, "changes_zero", kClaimReject},
      {"touched session: unknown probe lets an artifact claim pass",
       With(In(artifact), [](ClaimInput& i) { i.session_touched = true; }), Probe::kFails,
       ClaimVerdict::kPass, "", ""},
      {"touched session: unknown probe, exec contradicted",
       With(In(artifact + " " + exec), [](ClaimInput& i) { i.session_touched = true; }),
       Probe::kFails, ClaimVerdict::kNudge, "exec_missing", "[В ответе заявлено"},
      {"touched session: exec claim after commands passes",
       With(In(exec), [](ClaimInput& i) { i.session_touched = i.session_ran_exec = true; }),
       Probe::kZero, ClaimVerdict::kPass, "", ""},
  };
  PhraseClaimGuard guard;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ClaimInput in = c.in;
    // Set on the copy, because the table rows are const.
    in.changed = ProbeFn(c.probe);
    ClaimDecision d = guard.Judge(in);
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.reason, c.reason);
    EXPECT_THAT(d.model_text, StartsWith(std::string(c.model_starts)));
    // A nudge is meant for the model only, so the human text must stay empty, while a notice must
    // read the same on both sides.
    if (d.verdict == ClaimVerdict::kNudge) EXPECT_EQ(d.human_text, "");
    if (d.verdict == ClaimVerdict::kNotice) EXPECT_EQ(d.human_text, d.model_text);
  }
}

// Takes one input through three rounds: a nudge for a paraphrase, a notice once the nudge is
// spent, and a pass when the output is quoted.
TEST(PhraseClaimGuardTest, ReceiptCheck) {
  PhraseClaimGuard guard;
  ClaimInput in = In("В папке одна директория src.", "", 0);
  in.receipt_requested = true;
  in.session_ran_exec = in.session_touched = true;
  in.display_mode = "creative";  // only the receipt check applies
  in.tool_outputs = {"drwxr-xr-x 2 root root 4096 src\n"};
  ClaimDecision d = guard.Judge(in);
  EXPECT_EQ(d.verdict, ClaimVerdict::kNudge);
  EXPECT_EQ(d.reason, "output_not_echoed");
  EXPECT_THAT(d.model_text, HasSubstr("Приведи вывод дословно"));
  in.nudges = 1;
  d = guard.Judge(in);
  EXPECT_EQ(d.verdict, ClaimVerdict::kNotice);
  EXPECT_EQ(d.human_text,
            "В ответе нет фактического вывода команды: результат пересказан своими словами. "
            "Запрошенный вывод не приведён — если он нужен, попроси привести его дословно.");
  // nudges is still 1 here, so the pass can come only from the quoted tool output and not from a
  // fresh allowance.
  in.text = "```\ndrwxr-xr-x 2 root root 4096 src\n```";
  EXPECT_EQ(guard.Judge(in).verdict, ClaimVerdict::kPass);
}

// The answer text is left empty, which shows that this verdict needs no claim. Each later step
// alters one condition and expects a pass.
TEST(PhraseClaimGuardTest, Exhausted) {
  PhraseClaimGuard guard;
  ClaimInput in;
  in.mode = "auto";
  in.intent = "code";
  in.request_text = "Добавь тест для парсера";
  in.nudges = in.max_nudges;
  in.changed = ProbeFn(Probe::kZero);
  ClaimDecision d = guard.JudgeExhausted(in);
  EXPECT_EQ(d.verdict, ClaimVerdict::kReject);
  EXPECT_EQ(d.reason, "changes_zero");
  // The two audiences get different texts: the model is told that its work is unconfirmed, the
  // human that the turns ran out.
  EXPECT_EQ(d.model_text, kClaimReject);
  EXPECT_EQ(d.human_text,
            "Задача не выполнена: ходы закончились, но в рабочей папке не появилось ни одного "
            "нового или изменённого файла. Запрошенный код не создан — уточни запрос или запусти "
            "задачу заново.");
  in.changed = ProbeFn(Probe::kWork);
  EXPECT_EQ(guard.JudgeExhausted(in).verdict, ClaimVerdict::kPass);
  // Back to zero changes, so that certain_mutation alone explains the next pass.
  in.changed = ProbeFn(Probe::kZero);
  in.certain_mutation = true;
  EXPECT_EQ(guard.JudgeExhausted(in).verdict, ClaimVerdict::kPass);
  in.certain_mutation = false;
  // With the mutation flag cleared and the probe still at zero, the plain question is the only
  // thing left that can prevent a reject.
  in.request_text = "Что такое монада?";
  EXPECT_EQ(guard.JudgeExhausted(in).verdict, ClaimVerdict::kPass);
}

}  // namespace
}  // namespace quorel::agent
