/*
 * Maps one JSON call to one operation of the scheduler found in the context and words the result
 * as a short text. The scheduler is looked up first, then all the arguments are decoded, whichever
 * action they are for, and only then is the action chosen. Checks on prompts, schedules and job
 * ids are left to the scheduler, whose errors are passed on. Times are printed in the scheduler's
 * own zone, the one its schedules are read in.
 */
#include "internal/tools/state/cron_tool.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/text.h"
#include "internal/cron/scheduler.h"
#include "internal/cron/zone.h"

namespace quorel::tools {
namespace {

struct CronArgs {
  std::string action;
  std::string prompt;
  std::string schedule;
  std::optional<bool> recurring;  // absent differs from false
  std::optional<bool> enabled;    // absent differs from false
  std::string id;
};

// Stops at the first field that does not decode, so a wrong type in a field the action would not
// use still fails the call. Absent fields keep their empty values.
base::Result<CronArgs> DecodeCronArgs(std::string_view args) {
  QUOREL_ASSIGN_OR_RETURN(base::ArgsDecoder decoder, base::ArgsDecoder::Parse(args));
  CronArgs out;
  QUOREL_RETURN_IF_ERROR(decoder.Get("action", out.action));
  QUOREL_RETURN_IF_ERROR(decoder.Get("prompt", out.prompt));
  QUOREL_RETURN_IF_ERROR(decoder.Get("schedule", out.schedule));
  QUOREL_RETURN_IF_ERROR(decoder.Get("recurring", out.recurring));
  QUOREL_RETURN_IF_ERROR(decoder.Get("enabled", out.enabled));
  QUOREL_RETURN_IF_ERROR(decoder.Get("id", out.id));
  return out;
}

// Gives one line for each job in the order received, for example "- #1 [on] a — next 2026-01-02
// 03:04 (last: error, fail×1)".
std::string ListText(const std::vector<cron::Job>& jobs, const date::time_zone* zone) {
  if (jobs.empty()) return "Нет cron-задач.";
  std::string out = fmt::format("Cron-задачи ({}):\n", jobs.size());
  for (const cron::Job& job : jobs) {
    out += fmt::format("- #{} [{}] {} — next {} (last: {}", job.id, job.enabled ? "on" : "off",
                       job.prompt, cron::FormatZonedMinute(job.next_run, zone),
                       job.last_status.empty() ? "never" : job.last_status);
    // The bracket opened above is still open here, so the streak lands inside it; a streak of 0 is
    // not shown.
    if (job.fail_streak > 0) out += fmt::format(", fail×{}", job.fail_streak);
    out += ")\n";
  }
  return out;
}

}  // namespace

ToolOutput CronToolHandler(const base::Context& ctx, std::string_view args) {
  cron::Scheduler* scheduler = cron::SchedulerFromContext(ctx);
  if (scheduler == nullptr) {
    return base::MakeError(base::kUnavailable, "cron scheduler unavailable in this context");
  }
  base::Result<CronArgs> decoded = DecodeCronArgs(args);
  if (!decoded) return std::move(decoded).error();
  const CronArgs& a = *decoded;
  const date::time_zone* zone = scheduler->Zone();
  // Only the match ignores case, so "List" works; the error at the end quotes the action as it was
  // given.
  const std::string action = base::ToLowerAscii(a.action);

  if (action == "add") {
    // A job recurs unless the call says false.
    base::Result<cron::Job> job = scheduler->Add(a.prompt, a.schedule, a.recurring.value_or(true));
    if (!job) return std::move(job).error();
    return fmt::format("Cron добавлена: #{} → next {} (recurring={}).", job->id,
                       cron::FormatZonedMinute(job->next_run, zone), job->recurring);
  }
  if (action == "update") {
    // The two optionals go through as they are, so that an absent flag leaves the job's own value.
    // Empty strings do the same for schedule and prompt: a call with only id and enabled changes
    // nothing else.
    base::Result<cron::Job> job =
        scheduler->Update(a.id, a.schedule, a.prompt, a.enabled, a.recurring);
    if (!job) return std::move(job).error();
    return fmt::format("Cron #{} обновлена → next {}, enabled={}.", job->id,
                       cron::FormatZonedMinute(job->next_run, zone), job->enabled);
  }
  if (action == "remove") {
    if (base::Result<> removed = scheduler->Remove(a.id); !removed) {
      return std::move(removed).error();
    }
    return fmt::format("Cron #{} удалена.", a.id);
  }
  if (action == "run") {
    // Success means only that the run has started. Its outcome shows up later in the job's "last"
    // field of the list; while another run is going on, the call fails.
    if (base::Result<> started = scheduler->RunNow(a.id); !started) {
      return std::move(started).error();
    }
    return fmt::format("Cron #{} запущена (фон).", a.id);
  }
  if (action == "list") return ListText(scheduler->List(), zone);
  if (action == "status") {
    const cron::SchedulerStatus status = scheduler->Status();
    return fmt::format("Cron: {} задач, {} активных, running={}, tick={}.", status.jobs,
                       status.enabled, status.running, base::FormatDuration(status.tick_interval));
  }
  return base::MakeError(base::kInvalidArgument,
                         "unknown cron action {} (use status|list|add|update|remove|run)",
                         base::Quote(a.action));
}

}  // namespace quorel::tools
