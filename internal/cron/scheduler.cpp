/*
 * Keeps a list of prompts with cron schedules, mirrors it to a JSON file and runs them on a
 * separate thread. A pass in TickWith picks a due entry for StartRunLocked, whose thread calls the
 * runner in Exec without the lock, then takes the lock to record the outcome, append a history
 * line and save. mu_ guards the list and the flags, and methods ending in Locked need it held. The
 * file is read lazily, by the first call that needs the list. A run lives in the context it was
 * started with: the loop's, which Stop ends, or life_, which Close ends.
 */
#include "internal/cron/scheduler.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/set_aside.h"
#include "internal/base/text.h"
#include "internal/cron/cron_expr.h"
#include "internal/cron/zone.h"

namespace quorel::cron {
namespace {

const base::ContextKey<Scheduler*> kSchedulerKey;

// Limit handed to Shorten for last_error. The ellipsis comes on top: an error of 300 bytes is kept
// as its first 200 followed by "…".
constexpr size_t kMaxErrorBytes = 200;

base::Error BadSchedule(std::string_view schedule, const base::Error& cause) {
  return base::Error::WithCause(
      fmt::format("bad schedule {}: {}", base::Quote(schedule), cause.What()), cause);
}

// One more, staying at the largest value (counters read from the file may be there already).
void CountOne(int64_t& counter) {
  // Adding one to the largest int64_t would be signed overflow, which is undefined.
  if (counter < std::numeric_limits<int64_t>::max()) ++counter;
}

base::Duration BackoffFor(int64_t streak) {
  // Clamping first makes every streak a valid index: 1 gives index 0 (30 s), 3 gives index 2 (300
  // s), 5 and anything above give index 4 (3600 s). Zero or a negative number counts as 1.
  const size_t index =
      static_cast<size_t>(std::clamp<int64_t>(streak, 1, kErrorBackoff.size())) - 1;
  return kErrorBackoff[index];
}

}  // namespace

// The default nlohmann object sorts its keys, so the dump starts with "enabled" whatever the order
// here.
nlohmann::json SchedulerStatus::ToJson() const {
  return nlohmann::json{{"jobs", jobs},
                        {"enabled", enabled},
                        {"running", running},
                        {"tick_interval", base::FormatDuration(tick_interval)},
                        {"path", path}};
}

// history_path_ is derived from the member path_, since the parameter has been moved from by then;
// this relies on path_ being declared first. A clock or zone given in the options is borrowed and
// has to outlive the scheduler.
Scheduler::Scheduler(std::filesystem::path jobs_path, SchedulerOptions options)
    : path_(std::move(jobs_path)),
      history_path_(HistoryPathFor(path_)),
      confine_to_(options.confine_to),
      clock_(options.clock != nullptr ? *options.clock : base::SystemClock::Get()),
      zone_(options.zone != nullptr ? options.zone : LocalZone()),
      interval_(options.tick_interval),
      life_(base::Context::Background()) {
  auto [life, end_life] = base::WithCancel(base::Context::Background());
  life_ = std::move(life);
  end_life_ = std::move(end_life);
}

Scheduler::~Scheduler() { Close(); }

// Has to come before the first call that loads: once loaded_ is set, EnsureLoadedLocked returns
// before it looks at no_load_.
void Scheduler::SkipPersistedLoad() {
  std::lock_guard lock(mu_);
  no_load_ = true;
}

// Exec copies the runner when a run begins, so a run already past that point keeps the old one.
void Scheduler::SetRunner(Runner runner) {
  std::lock_guard lock(mu_);
  runner_ = std::move(runner);
}

void Scheduler::Start(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  // started_ is cleared by Stop and Close, not by the end of `ctx`, so a loop that ended with its
  // context needs a Stop before the next Start.
  if (started_ || closed_) return;
  auto [loop_ctx, cancel] = base::WithCancel(ctx);
  stop_loop_ = std::move(cancel);
  loop_ctx_ = loop_ctx;
  started_ = true;
  // Stop does not join, so after Stop and Start an old loop thread may still be finishing beside
  // the new one. The list keeps them all for Close to join.
  loops_.emplace_back([this, loop_ctx = std::move(loop_ctx)] { Loop(loop_ctx); });
}

void Scheduler::Stop() {
  base::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    stop = std::exchange(stop_loop_, nullptr);
    started_ = false;
  }
  // Called after the lock is released, so nothing the cancellation sets off can meet a mu_ held by
  // this thread. A second Stop finds an empty function and does nothing.
  if (stop) stop();
}

// Takes the threads out under the lock but joins them without it, because the loop's passes and
// Exec need mu_ to finish; joining with it held would deadlock. It must not be called from the
// runner, where the job thread would be joining itself.
void Scheduler::Close() {
  std::vector<std::thread> loops;
  std::thread job_thread;
  base::CancelFunc stop;
  {
    std::lock_guard lock(mu_);
    // TickWith and RunNow check closed_ under this same lock, so no job thread can be created
    // after job_thread_ has been moved out below.
    closed_ = true;
    started_ = false;
    stop = std::exchange(stop_loop_, nullptr);
    loops = std::move(loops_);
    loops_.clear();
    job_thread = std::move(job_thread_);
  }
  // The loop's context comes from the one given to Start, not from life_, so both cancellations
  // are needed to reach the loop and a run started by hand.
  if (stop) stop();
  end_life_();
  for (std::thread& loop : loops) loop.join();
  if (job_thread.joinable()) job_thread.join();
}

void Scheduler::Loop(base::Context ctx) {
  // An exception that left the thread function would terminate the process; caught here, it ends
  // the loop alone.
  try {
    TickWith(ctx);
    while (clock_.Sleep(ctx, interval_)) TickWith(ctx);
  } catch (const std::exception& e) {
    base::Log("cron", "scheduler loop stopped: {}", e.what());
  }
}

// A missing file counts as loaded with no jobs. A read error leaves loaded_ false, so the next
// call tries again and edits fail until then. Content that cannot be decoded is moved aside before
// the list counts as loaded.
base::Result<> Scheduler::EnsureLoadedLocked() {
  if (loaded_) return base::Ok();
  if (no_load_) {
    loaded_ = true;
    return base::Ok();
  }
  base::Result<std::string> text = confine_to_.empty()
                                       ? base::ReadFile(path_, kMaxJobsFileBytes)
                                       : base::ReadFile(Beneath(path_), kMaxJobsFileBytes);
  if (!text) {
    if (text.error().Is(base::kNotFound)) {
      loaded_ = true;
      return base::Ok();
    }
    return text.error();
  }
  base::Result<std::optional<std::vector<Job>>> decoded = DecodeJobsFile(*text);
  if (!decoded) {
    // When the file cannot be moved, this returns with loaded_ still false, which keeps a later
    // save from overwriting the damaged file.
    QUOREL_RETURN_IF_ERROR(
        SetAsideLocked("corrupt", fmt::format("cannot be parsed ({})", decoded.error().What())));
    loaded_ = true;
    return base::Ok();
  }
  if (decoded->has_value()) {
    jobs_.clear();
    // Serials are numbered afresh in memory, so they tell entries apart even if the file repeats
    // an id.
    for (Job& job : **decoded) jobs_.push_back(Entry{next_serial_++, std::move(job)});
  }
  loaded_ = true;
  return base::Ok();
}

base::Result<> Scheduler::SetAsideLocked(std::string_view kind, std::string_view why) {
  // The time becomes part of the name, as in "cron.json.corrupt-20260102T030405Z"; a second copy
  // in the same second gets "-2" at the end.
  base::Result<std::filesystem::path> aside = base::SetAside(path_, kind, clock_.Now());
  if (!aside) {
    base::Log("cron", "jobs file {} {}, and it cannot be kept aside: {}", path_.string(), why,
              aside.error().What());
    return base::Fail("jobs file {} {}, and it cannot be kept aside: {}", path_.string(), why,
                      aside.error().What());
  }
  base::Log("cron", "jobs file {} {}; kept aside as {}", path_.string(), why, aside->string());
  return base::Ok();
}

// Writes the whole list, in the order of jobs_. A successful load has to come first, or the stored
// jobs would be replaced by a list that lacks them.
base::Result<> Scheduler::SaveLocked() {
  const std::filesystem::path folder = path_.parent_path();
  if (!confine_to_.empty()) {
    QUOREL_RETURN_IF_ERROR(base::MakeFolders(Beneath(folder)));
  } else if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return base::Fail("create {}: {}", folder.string(), ec.message());
  }
  // The file that was not loaded may still be the user's own: the first save
  // keeps a copy instead of dropping its jobs.
  if (no_load_ && !unloaded_kept_ && (base::Exists(path_) || std::filesystem::is_symlink(path_))) {
    // If the move fails, the save stops here with unloaded_kept_ still false, so the next save
    // tries the move again before it writes.
    QUOREL_RETURN_IF_ERROR(SetAsideLocked("untrusted", "was not loaded (untrusted workspace)"));
  }
  // Set even when there was no file: otherwise the next save would take the file written below for
  // the unloaded one and move it aside.
  unloaded_kept_ = true;
  std::vector<Job> jobs;
  jobs.reserve(jobs_.size());
  for (const Entry& entry : jobs_) jobs.push_back(entry.job);
  if (!confine_to_.empty()) {
    return base::WriteFileAtomic(Beneath(path_), EncodeJobsFile(jobs, zone_), 0644);
  }
  return base::WriteFileAtomic(path_, EncodeJobsFile(jobs, zone_), 0644);
}

base::FileBeneath Scheduler::Beneath(const std::filesystem::path& path) const {
  // Works on the path's text alone and resolves no links: "/w/.quorel/cron.json" under "/w"
  // becomes ".quorel/cron.json".
  return base::WorkspaceEntry(confine_to_, path.lexically_relative(confine_to_));
}

// One above the largest numeric id: "7" and "nightly" give "8", an empty list gives "1". Removing
// the top job frees its number, which is why runs find their entry by serial instead.
std::string Scheduler::NextIdLocked() const {
  int64_t highest = 0;
  for (const Entry& entry : jobs_) {
    std::optional<int64_t> n = base::ParseDecimalInt64(entry.job.id);
    if (n && *n > highest) highest = *n;
  }
  if (highest < std::numeric_limits<int64_t>::max()) return std::to_string(highest + 1);
  // A file holding the largest id leaves no next one: take the smallest
  // number no job has, so no two jobs ever share an id.
  std::set<std::string, std::less<>> used;
  for (const Entry& entry : jobs_) used.insert(entry.job.id);
  // Ends at the latest after one number more than there are jobs. With "9223372036854775807" and
  // "1" taken, it returns "2".
  for (int64_t n = 1;; ++n) {
    std::string id = std::to_string(n);
    if (!used.contains(id)) return id;
  }
}

// The pointer leads into jobs_, so it holds only while the lock is kept and no entry is added or
// removed. Of two entries with the same id, the first is found.
Scheduler::Entry* Scheduler::FindLocked(std::string_view id) {
  for (Entry& entry : jobs_) {
    if (entry.job.id == id) return &entry;
  }
  return nullptr;
}

base::Result<Job> Scheduler::Add(std::string_view prompt_in, std::string_view schedule_in,
                                 bool recurring) {
  const std::string prompt(base::TrimSpace(prompt_in));
  const std::string schedule(base::TrimSpace(schedule_in));
  if (prompt.empty()) return base::Fail(base::kInvalidArgument, "cron add requires prompt");
  base::Result<CronExpr> expr = ParseCron(schedule);
  if (!expr) return BadSchedule(schedule, expr.error());

  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(EnsureLoadedLocked());
  const base::WallTime now = clock_.Now();
  // A schedule can parse and still have no next time, such as "0 0 31 2 *"; this fails before the
  // list is touched.
  QUOREL_ASSIGN_OR_RETURN(base::WallTime next, NextRun(*expr, now, zone_));
  Job job;
  job.id = NextIdLocked();
  job.prompt = prompt;
  job.schedule = schedule;
  job.recurring = recurring;
  job.enabled = true;
  job.next_run = next;
  job.created_at = now;
  job.updated_at = now;
  jobs_.push_back(Entry{next_serial_++, job});
  QUOREL_RETURN_IF_ERROR(SaveLocked());
  return job;
}

base::Result<Job> Scheduler::Update(std::string_view id, std::string_view schedule,
                                    std::string_view prompt, std::optional<bool> enabled,
                                    std::optional<bool> recurring) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(EnsureLoadedLocked());
  Entry* entry = FindLocked(id);
  if (entry == nullptr)
    return base::Fail(base::kNotFound, "cron job {} not found", base::Quote(id));
  const base::WallTime now = clock_.Now();
  std::optional<base::WallTime> next;
  if (!schedule.empty()) {
    base::Result<CronExpr> expr = ParseCron(schedule);
    if (!expr) return BadSchedule(schedule, expr.error());
    // Both schedule errors return before the first change to the record, so a bad schedule does
    // not leave a new prompt or flag behind.
    QUOREL_ASSIGN_OR_RETURN(next, NextRun(*expr, now, zone_));
  }
  Job& job = entry->job;
  if (next) {
    job.schedule = std::string(schedule);
    job.next_run = *next;
  }
  if (!prompt.empty()) job.prompt = std::string(prompt);
  // Switching a job on does not move its next run. If that time has passed meanwhile, the job is
  // due on the next pass.
  if (enabled) job.enabled = *enabled;
  if (recurring) job.recurring = *recurring;
  job.updated_at = now;
  Job copy = job;
  QUOREL_RETURN_IF_ERROR(SaveLocked());
  return copy;
}

base::Result<> Scheduler::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(EnsureLoadedLocked());
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const Entry& entry) { return entry.job.id == id; });
  if (it == jobs_.end())
    return base::Fail(base::kNotFound, "cron job {} not found", base::Quote(id));
  // A run of this job goes on; Exec then finds no entry with its serial and does not bring the job
  // back.
  jobs_.erase(it);
  return SaveLocked();
}

std::vector<Job> Scheduler::List() {
  std::lock_guard lock(mu_);
  (void)EnsureLoadedLocked();
  std::vector<Job> out;
  out.reserve(jobs_.size());
  for (const Entry& entry : jobs_) out.push_back(entry.job);
  // Sorts the copy, so jobs_ keeps the order in which it is saved. Jobs with equal times stay in
  // that order.
  std::stable_sort(out.begin(), out.end(),
                   [](const Job& a, const Job& b) { return a.next_run < b.next_run; });
  return out;
}

base::Result<Job> Scheduler::Get(std::string_view id) {
  std::lock_guard lock(mu_);
  (void)EnsureLoadedLocked();
  const Entry* entry = FindLocked(id);
  if (entry == nullptr)
    return base::Fail(base::kNotFound, "cron job {} not found", base::Quote(id));
  return entry->job;
}

// Exec treats this run like a scheduled one: it moves next_run, and a one-shot job that succeeds
// is switched off.
base::Result<> Scheduler::RunNow(std::string_view id) {
  std::lock_guard lock(mu_);
  if (running_) return base::Fail(kAlreadyRunning, "another cron job is already running");
  if (closed_) return base::Fail(base::kClosed, "cron scheduler is closed");
  (void)EnsureLoadedLocked();
  const Entry* entry = FindLocked(id);
  if (entry == nullptr)
    return base::Fail(base::kNotFound, "cron job {} not found", base::Quote(id));
  // A run asked for by hand goes on when the loop stops; only Close ends it.
  return StartRunLocked(life_, *entry);
}

SchedulerStatus Scheduler::Status() {
  std::lock_guard lock(mu_);
  (void)EnsureLoadedLocked();
  SchedulerStatus status;
  status.jobs = static_cast<int64_t>(jobs_.size());
  status.enabled = std::count_if(jobs_.begin(), jobs_.end(),
                                 [](const Entry& entry) { return entry.job.enabled; });
  status.running = running_;
  status.tick_interval = interval_;
  status.path = path_.string();
  return status;
}

void Scheduler::Tick() {
  base::Context ctx = base::Context::Background();
  {
    std::lock_guard lock(mu_);
    // Under the loop's context a Stop also ends this run; without a loop, the run lasts until it
    // returns or Close ends it.
    ctx = started_ ? loop_ctx_ : life_;
  }
  TickWith(ctx);
}

void Scheduler::TickWith(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_ || ctx.Done()) return;
  // Loading here lets the jobs stored in the file run after a restart; an
  // error leaves the jobs in memory as they are until the next pass.
  (void)EnsureLoadedLocked();
  // A due job is not lost by this: its next_run stays in the past, so a later pass picks it up.
  if (running_) return;
  const base::WallTime now = clock_.Now();
  const Entry* chosen = nullptr;
  for (const Entry& entry : jobs_) {
    if (!entry.job.enabled) continue;
    // kZeroTime means no next run is known, which counts as due at once. A time equal to now is
    // due as well.
    if (entry.job.next_run != base::kZeroTime && entry.job.next_run > now) continue;
    if (chosen == nullptr || entry.job.next_run < chosen->job.next_run) chosen = &entry;
  }
  if (chosen == nullptr) return;
  if (base::Result<> started = StartRunLocked(ctx, *chosen); !started) {
    base::Log("cron", "{}", started.error().What());
  }
}

base::Result<> Scheduler::StartRunLocked(const base::Context& ctx, const Entry& entry) {
  // The previous run cleared running_ in its last step under the lock, so its
  // thread has nothing left to do but return.
  if (job_thread_.joinable()) job_thread_.join();
  // running_ is set after the thread exists, so a failed start leaves the scheduler idle and the
  // job due for the next pass.
  try {
    job_thread_ = std::thread([this, ctx, serial = entry.serial, job = entry.job]() mutable {
      Exec(ctx, serial, std::move(job));
    });
  } catch (const std::system_error& e) {
    return base::Fail("start cron job {}: {}", entry.job.id, e.what());
  }
  // The new thread waits for the lock held here before it looks at anything.
  running_ = true;
  return base::Ok();
}

// Idle includes the bookkeeping: Exec clears running_ under the lock and holds it until the jobs
// file has been saved, so a caller that returns from here sees the finished record.
base::Result<> Scheduler::WaitIdle(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!ctx.Wait(idle_, lock, [&] { return !running_; })) return ctx.Err();
  return base::Ok();
}

void Scheduler::Exec(const base::Context& ctx, uint64_t serial, Job job) {
  Runner runner;
  {
    std::lock_guard lock(mu_);
    runner = runner_;
  }
  RunOutcome outcome;
  if (!runner) {
    outcome.error = base::Error("cron runner not wired");
  } else {
    // A runner's exception becomes a failed outcome. Let through, it would end the process from
    // this thread.
    try {
      outcome = runner(ctx, job);
    } catch (const std::exception& e) {
      outcome = RunOutcome{.output = {}, .error = base::MakeError("cron runner: {}", e.what())};
    } catch (...) {
      outcome = RunOutcome{.output = {}, .error = base::Error("cron runner: unknown exception")};
    }
  }

  std::lock_guard lock(mu_);
  const base::WallTime now = clock_.Now();
  // Looks for the serial, not the id, since the job may have been removed during the run and its
  // id given to a new one.
  auto it = std::find_if(jobs_.begin(), jobs_.end(),
                         [&](const Entry& entry) { return entry.serial == serial; });
  // A job removed during its run still gets its history line.
  Job& live = it != jobs_.end() ? it->job : job;
  live.last_run = now;
  live.updated_at = now;
  CountOne(live.runs);
  if (outcome.error) {
    CountOne(live.fail_streak);
    live.last_status = "error";
    live.last_error = Shorten(outcome.error->What(), kMaxErrorBytes);
    // Counted from the end of the run: a third failure in a row ending at 03:00:00 is tried again
    // at 03:05:00. One-shot jobs are retried in the same way until they succeed.
    live.next_run = now + BackoffFor(live.fail_streak);
  } else {
    live.fail_streak = 0;
    live.last_status = "ok";
    live.last_error.clear();
    if (live.recurring) {
      base::Result<base::WallTime> next = NextRun(live.schedule, now, zone_);
      if (next) {
        live.next_run = *next;
      } else {
        // Left enabled, the job would keep its old next_run and start again on every pass.
        live.enabled = false;
        live.last_status = "error";
        live.last_error = "bad schedule: " + next.error().What();
      }
    } else {
      live.enabled = false;
    }
  }
  AppendHistoryLocked(live, outcome.output, now);
  running_ = false;
  if (it != jobs_.end()) {
    if (base::Result<> saved = SaveLocked(); !saved) {
      base::Log("cron", "save after run of job {}: {}", live.id, saved.error().What());
    }
  }
  idle_.notify_all();
}

void Scheduler::AppendHistoryLocked(const Job& job, std::string_view output, base::WallTime now) {
  if (history_path_.empty()) return;
  std::error_code ec;
  if (!confine_to_.empty()) {
    // Beneath the workspace no link is passed that leads out of it.
    if (base::Result<> made = base::MakeFolders(Beneath(history_path_.parent_path())); !made) {
      base::Log("cron", "history file {}: {}", history_path_.string(), made.error().What());
      return;
    }
  } else if (!history_path_.parent_path().empty()) {
    // The error is not looked at, because without the folder the append below fails and the line
    // is dropped anyway.
    std::filesystem::create_directories(history_path_.parent_path(), ec);
  }
  // The file lies in the workspace, which may come from someone else: a link
  // there is not followed (it could point at any file of the user's).
  if (std::filesystem::is_symlink(history_path_, ec)) {
    base::Log("cron", "history file {} is a link; the run's line is not written",
              history_path_.string());
    return;
  }
  // The history is a convenience: a line that cannot be written is dropped.
  const std::string line = EncodeHistoryLine(job, output, now, zone_);
  base::Result<> appended = confine_to_.empty()
                                ? base::AppendLine(history_path_, line, 0644)
                                : base::AppendLine(Beneath(history_path_), line, 0644);
  if (!appended && appended.error().Is(base::kLeadsOutside)) {
    base::Log("cron", "{}", appended.error().What());
  }
}

base::Context WithScheduler(const base::Context& ctx, Scheduler* scheduler) {
  return base::WithValue(ctx, kSchedulerKey, scheduler);
}

Scheduler* SchedulerFromContext(const base::Context& ctx) {
  Scheduler* const* value = ctx.Value(kSchedulerKey);
  // Value gives a pointer to the stored pointer, hence the second dereference.
  return value == nullptr ? nullptr : *value;
}

}  // namespace quorel::cron
