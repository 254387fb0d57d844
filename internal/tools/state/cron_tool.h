#pragma once
// The cron tool: lets the model see and manage the prompt scheduler (status,
// list, add, update, remove, run). The scheduler comes from the call's context
// (cron::WithScheduler).

#include <string_view>

#include "internal/base/context.h"
#include "internal/tools/tool.h"

namespace quorel::tools {

// Runs one cron tool call. Errors: "cron scheduler unavailable in this
// context" without a scheduler, "invalid args: ..." for unreadable arguments,
// "unknown cron action %q (use status|list|add|update|remove|run)", and the
// scheduler's own errors unchanged.
ToolOutput CronToolHandler(const base::Context& ctx, std::string_view args);

}  // namespace quorel::tools
