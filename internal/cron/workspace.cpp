#include "internal/cron/workspace.h"

#include <fmt/format.h>

#include "internal/base/file.h"

namespace quorel::cron {

WorkspaceScheduler NewWorkspaceScheduler(const std::filesystem::path& workspace, bool trusted,
                                         SchedulerOptions options) {
  const std::filesystem::path path = workspace / ".quorel" / "cron.json";
  if (options.confine_to.empty()) options.confine_to = workspace;
  WorkspaceScheduler out{.scheduler = std::make_unique<Scheduler>(path, options),
                         .warning = std::nullopt};
  // The file is read only on the first pass, so an untrusted workspace never
  // loads it, also when it turns up after this point.
  if (!trusted) out.scheduler->SkipPersistedLoad();
  if (!trusted && base::Exists(path)) {
    out.warning = fmt::format(
        "Задачи из {} не загружены: файл лежит в рабочей папке и мог приехать из чужого "
        "репозитория, а задача cron выполняется агентом с доступом к файлам и командам. Свои "
        "задачи добавляются как обычно (первое сохранение перезапишет этот файл). Если файл ваш "
        "— выставьте {}=1.",
        path.string(), kTrustVariable);
  }
  return out;
}

}  // namespace quorel::cron
