#pragma once
// The workspace's scheduler as the composition root builds it: over
// ".quorel/cron.json", with the file's jobs left unloaded when the workspace's
// configuration is not trusted (the file may come from someone else's
// repository, and a job runs the agent with file and command access).

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cron/scheduler.h"

namespace quorel::cron {

// The diagnostic code of the warning below.
inline constexpr std::string_view kUntrustedCronCode = "workspace-config-untrusted-cron";
inline constexpr std::string_view kTrustVariable = "QUOREL_TRUST_WORKSPACE_CONFIG";

struct WorkspaceScheduler {
  std::unique_ptr<Scheduler> scheduler;
  // Set when the jobs file exists but was not loaded; the caller logs it with
  // "⚠ ", returns it among the start-up warnings and records it.
  std::optional<std::string> warning;
};

// The scheduler over `<workspace>/.quorel/cron.json`. When `trusted` is false
// the file's jobs are never loaded (SkipPersistedLoad), and when the file
// exists now the warning names it and the trust variable.
WorkspaceScheduler NewWorkspaceScheduler(const std::filesystem::path& workspace, bool trusted,
                                         SchedulerOptions options = {});

}  // namespace quorel::cron
