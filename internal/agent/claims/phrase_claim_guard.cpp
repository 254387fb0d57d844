/*
 * Decides whether an answer may stand when it claims work or command output that the session's
 * facts do not bear out. Judge settles a requested receipt first, then Core weighs the claims
 * found in the text against the changed-file probe and the session flags. Decide turns a mismatch
 * into a nudge while nudges remain, and into a reject or a notice after that. JudgeExhausted has
 * no nudge stage and goes by the request instead of the answer. An empty ClaimDecision is a pass.
 * Nothing is kept between calls, so the nudge count has to arrive in the input.
 */
#include "internal/agent/claims/phrase_claim_guard.h"

#include <string>

#include "internal/agent/claims/claim_phrases.h"

namespace quorel::agent {
namespace {

constexpr std::string_view kReceiptNudge =
    "[В ответе нет ни одной строки фактического вывода выполненной команды — только пересказ "
    "своими словами. Человек просил именно вывод. Приведи вывод дословно, как он пришёл от "
    "команды, в блоке кода. Если команда не запускалась — скажи это прямо, не выдавая пересказ "
    "за вывод.]";
constexpr std::string_view kReceiptNotice =
    "В ответе нет фактического вывода команды: результат пересказан своими словами. Запрошенный "
    "вывод не приведён — если он нужен, попроси привести его дословно.";
constexpr std::string_view kToolsForbiddenNotice =
    "Ты просил не вызывать инструменты — ассистент их не вызывал, поэтому файлы не менялись. "
    "Если нужны изменения в файлах, разреши работу с инструментами.";
// The closing line offered here and in kClaimNudge must keep the spelling of kDeclineMarker, or a
// model that obeys the nudge would write a different marker.
constexpr std::string_view kCodeFrameNudge =
    "[Задача не выполнена: дан финальный ответ, но ни одного файла не создано и не изменено. Для "
    "кодинг-задачи необходимо РЕАЛЬНО реализовать запрошенное: создай или поправь нужные файлы и "
    "запусти сборку/тесты. Если запрос был аналитическим/диагностическим и правки действительно "
    "не нужны — заверши ответ строкой \"[Правки не требуются: <кратко почему>]\". Продолжай.]";
constexpr std::string_view kCodeFrameRejectModel =
    "[Задача не выполнена: дан финальный ответ, но ни одного файла не создано и не изменено. "
    "Запрошенный код/артефакт не создан. Уточни запрос или запусти задачу заново.]";
constexpr std::string_view kCodeFrameRejectHuman =
    "Задача не выполнена: ответ дан, но в рабочей папке не появилось ни одного нового или "
    "изменённого файла. Запрошенный код не создан — уточни запрос или запусти задачу заново.";
constexpr std::string_view kUnproven =
    "В ответе заявлено, что всё сделано, но подтвердить это не удалось. Проверь результат, "
    "прежде чем полагаться на него.";
constexpr std::string_view kClaimNudge =
    "[В ответе заявлено, что работа выполнена, но ни одного файла не создано и не изменено. Если "
    "работа действительно сделана — приведи квитанцию: перечисли пути созданных или изменённых "
    "файлов и вывод выполненных команд. Если правки не нужны — заверши ответ строкой \"[Правки не "
    "требуются: <кратко почему>]\". Продолжай.]";
constexpr std::string_view kClaimReject =
    "Работа не подтверждена: в ответе заявлено, что всё готово, но с начала запроса в рабочей "
    "папке не изменилось ни одного файла. Запрошенное не выполнено.";
constexpr std::string_view kExecReject =
    "Работа не подтверждена: в ответе заявлено, что команды запускались, но в этой сессии ни одна "
    "команда не выполнялась. Запрошенное не выполнено.";
constexpr std::string_view kExhaustedRejectHuman =
    "Задача не выполнена: ходы закончились, но в рабочей папке не появилось ни одного нового или "
    "изменённого файла. Запрошенный код не создан — уточни запрос или запусти задачу заново.";

// The wording of one kind of finding. A nudge is shown to the model alone, a reject can address
// the model and the human differently, and the unproven text goes to both.
struct Texts {
  std::string_view nudge_model;
  std::string_view reject_model;
  std::string_view reject_human;
  std::string_view unproven_human;
};

constexpr Texts kCodeFrameTexts{kCodeFrameNudge, kCodeFrameRejectModel, kCodeFrameRejectHuman,
                                kUnproven};
constexpr Texts kNewDeliverableTexts{kClaimNudge, kClaimReject, kClaimReject, kUnproven};
constexpr Texts kExecTexts{kClaimNudge, kExecReject, kExecReject, kUnproven};
constexpr Texts kExhaustedTexts{kCodeFrameNudge, kClaimReject, kExhaustedRejectHuman, kUnproven};

constexpr std::string_view kReasonOutputNotEchoed = "output_not_echoed";
constexpr std::string_view kReasonUserForbadeTools = "user_forbade_tools";
constexpr std::string_view kReasonChangesZero = "changes_zero";
constexpr std::string_view kReasonProbeUnknown = "probe_unknown";
// Judge compares a decision's reason with this value, so it steers the outcome as well as
// labelling it.
constexpr std::string_view kReasonExecMissing = "exec_missing";

enum class Fact { kUnknown, kZero, kWork };

// A missing probe and a failed one both give kUnknown, so the count is trusted only with ok set:
// {0, false} is kUnknown, {0, true} is kZero, {3, true} is kWork. Each call runs the probe again,
// so callers keep the result.
Fact FactOf(const ClaimInput& in) {
  if (!in.changed) return Fact::kUnknown;
  const ChangedCount c = in.changed();
  if (!c.ok) return Fact::kUnknown;
  return c.count <= 0 ? Fact::kZero : Fact::kWork;
}

// A command run this turn may have changed files that the probe could not report, so an unknown
// fact then favours the answer. A proven zero fires regardless.
bool FactAllowsFire(Fact fact, bool bash_this_turn) {
  return fact == Fact::kZero || (fact == Fact::kUnknown && !bash_this_turn);
}

// Callers must rule out kWork first, since it would be labelled probe_unknown.
std::string_view ReasonOf(Fact fact) {
  return fact == Fact::kZero ? kReasonChangesZero : kReasonProbeUnknown;
}

ClaimDecision Make(ClaimVerdict verdict, std::string_view model, std::string_view human,
                   std::string_view reason) {
  return {verdict, std::string(model), std::string(human), std::string(reason)};
}

// With max_nudges 1, the first finding (nudges 0) is a nudge and the second (nudges 1) is final: a
// reject if proven, otherwise a notice.
ClaimDecision Decide(const ClaimInput& in, bool proven, const Texts& texts,
                     std::string_view reason) {
  if (in.nudges < in.max_nudges) return Make(ClaimVerdict::kNudge, texts.nudge_model, "", reason);
  if (proven) return Make(ClaimVerdict::kReject, texts.reject_model, texts.reject_human, reason);
  return Make(ClaimVerdict::kNotice, texts.unproven_human, texts.unproven_human, reason);
}

ClaimDecision Core(const ClaimInput& in) {
  if (in.mode == "plan" || in.certain_mutation || in.display_mode == "creative") return {};
  const unsigned claim = DetectDeliverableClaim(in.text);
  // Either a work request or a claim is enough here, so a code answer that claims nothing can
  // still be nudged. This branch always returns, so the exec rules below do not apply to it.
  if (in.intent == "code" && (RequestAsksForWork(in.request_text) || claim != kClaimNone)) {
    const Fact fact = FactOf(in);
    if (!FactAllowsFire(fact, in.bash_this_turn)) return {};
    return Decide(in, true, kCodeFrameTexts, ReasonOf(fact));
  }
  if (claim == kClaimNone) return {};
  const bool artifact = (claim & kClaimArtifact) != 0;
  // One command anywhere in the session is enough to support an exec claim; it need not belong to
  // this turn.
  const bool exec_contradicted = (claim & kClaimExec) != 0 && !in.session_ran_exec;
  if (!artifact && !exec_contradicted) return {};
  if (!in.session_touched && !in.had_mutation) {
    // Checked before the probe, because changed files do not show that a command ran.
    if (exec_contradicted) return Decide(in, true, kExecTexts, kReasonExecMissing);
    const Fact fact = FactOf(in);
    if (fact == Fact::kWork) return {};
    // Not proven, so once the nudges are used up this ends in a notice and never in a reject.
    return Decide(in, false, kNewDeliverableTexts, ReasonOf(fact));
  }
  if (artifact) {
    const Fact fact = FactOf(in);
    if (fact == Fact::kWork) return {};
    // The session has touched something, yet the probe counts no change, which is treated as proof
    // against the artifact claim. An unknown count passes unless the exec claim is contradicted.
    if (fact == Fact::kZero) return Decide(in, true, kNewDeliverableTexts, kReasonChangesZero);
    if (exec_contradicted) return Decide(in, true, kExecTexts, kReasonExecMissing);
    return {};
  }
  // Without an artifact claim, only a contradicted exec claim gets this far.
  return Decide(in, true, kExecTexts, kReasonExecMissing);
}

}  // namespace

ClaimDecision PhraseClaimGuard::Judge(const ClaimInput& in) {
  if (in.mode == "plan") return {};
  // Runs ahead of Core, so creative mode and a certain mutation do not exempt an answer from
  // showing requested output.
  if (in.receipt_requested && in.session_ran_exec &&
      !AnswerEchoesToolOutput(in.text, in.tool_outputs)) {
    if (in.nudges < in.max_nudges) {
      return Make(ClaimVerdict::kNudge, kReceiptNudge, "", kReasonOutputNotEchoed);
    }
    return Make(ClaimVerdict::kNotice, kReceiptNotice, kReceiptNotice, kReasonOutputNotEchoed);
  }
  ClaimDecision d = Core(in);
  // This nudge would push the model towards file changes that need the tools the user forbade, so
  // the human gets an explanation instead. An exec_missing nudge and final verdicts stay as they
  // are.
  if (d.verdict == ClaimVerdict::kNudge && in.user_forbade_tools &&
      d.reason != kReasonExecMissing) {
    d = Make(ClaimVerdict::kNotice, kToolsForbiddenNotice, kToolsForbiddenNotice,
             kReasonUserForbadeTools);
  }
  return d;
}

// Neither the answer's text nor the intent is read: a work request with no proven change is enough
// to reject.
ClaimDecision PhraseClaimGuard::JudgeExhausted(const ClaimInput& in) {
  if (in.mode == "plan" || in.display_mode == "creative") return {};
  if (!RequestAsksForWork(in.request_text) || in.certain_mutation) return {};
  const Fact fact = FactOf(in);
  if (!FactAllowsFire(fact, in.bash_this_turn)) return {};
  // Nudges are used up at the step limit: always the reject.
  return Make(ClaimVerdict::kReject, kExhaustedTexts.reject_model, kExhaustedTexts.reject_human,
              ReasonOf(fact));
}

}  // namespace quorel::agent
