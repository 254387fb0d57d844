/*
 * Words the end of a turn that was stopped early, once for the user and once for the model. Both
 * texts start from why the turn stopped, add what is known of the changed files through the shared
 * FirstPaths, and close with a fixed reminder to check the result.
 */
#include "internal/agent/aborted_turn.h"

#include <algorithm>

namespace quorel::agent {
namespace {

constexpr size_t kMaxAbortFilesInText = 8;

// Joins at most eight paths and gives no sign of a cut: ten paths yield the first eight, so a
// caller that wants to mention the rest must compare the sizes itself.
std::string FirstPaths(const std::vector<std::string>& paths) {
  std::string out;
  const size_t n = std::min(paths.size(), kMaxAbortFilesInText);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += paths[i];
  }
  return out;
}

}  // namespace

std::string AbortHumanText(std::string_view reason, const ChangedFiles& files) {
  std::string out;
  if (reason == kAbortMaxTurns) {
    out =
        "Работа оборвана: исчерпан предел числа шагов на один запрос. Ход остановлен на середине.";
  } else if (reason == kAbortDoom) {
    out =
        "Работа оборвана защитой от зацикливания: ассистент повторял одно и то же действие. Ход "
        "остановлен на середине.";
  } else {
    // Loop aborts and any reason code not matched above end up here.
    out =
        "Работа оборвана защитой от зацикливания: ассистент подряд повторял одно действие. Ход "
        "остановлен на середине.";
  }
  if (!files.known) {
    out += " Какие файлы успели измениться — выяснить не удалось.";
  } else if (!files.paths.empty()) {
    out += " Изменённые за этот запрос файлы: " + FirstPaths(files.paths);
    // Exactly eight files get no suffix; the ninth brings it in.
    if (files.paths.size() > kMaxAbortFilesInText) out += " и другие";
    out += ".";
  } else {
    out += " Изменить файлы за этот запрос ассистент не успел.";
  }
  out += " Состояние сборки и тестов после обрыва не подтверждено — проверь перед продолжением.";
  return out;
}

std::string AbortModelText(std::string_view technical, const ChangedFiles& files) {
  std::string out = "[Ход остановлен охраной цикла: " + std::string(technical) + "]";
  // When the probe failed, the model is told nothing about files, while the user's text says so
  // openly.
  if (files.known) {
    if (files.paths.empty()) {
      out += " Файлы за этот запрос не изменялись.";
    } else {
      out += " С начала запроса изменены: " + FirstPaths(files.paths) + ".";
    }
  }
  out +=
      " Работа могла остаться незавершённой: если правка начата — доведи её до собираемого "
      "состояния и проверь результат, прежде чем отчитываться.";
  return out;
}

}  // namespace quorel::agent
