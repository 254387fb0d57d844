#pragma once
// Scheduler: runs prompts on five-field cron schedules in the background. Jobs
// live in a JSON file (cron.json) and every run appends one line to the
// history beside it. At most one job runs at a time; failing jobs back off.
// Thread-safe; the runner is called without the scheduler's lock held.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/result.h"
#include "internal/cron/job.h"

namespace date {
class time_zone;
}

namespace quorel::cron {

// What one run gave: the output text and, when the run failed, the error
// (a failed run may have output as well).
struct RunOutcome {
  std::string output;
  std::optional<base::Error> error;
};

// Runs one job's prompt. Gets its own copy of the job record. Called on the
// scheduler's job thread; must return when the context ends.
using Runner = std::function<RunOutcome(const base::Context& ctx, const Job& job)>;

// Delays before the next try after the n-th failure in a row (n counted from
// 1); from the fifth failure on the last one holds.
inline constexpr std::array<std::chrono::seconds, 5> kErrorBackoff = {
    std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(300),
    std::chrono::seconds(900), std::chrono::seconds(3600)};

inline constexpr std::chrono::seconds kDefaultTickInterval{30};

// RunNow while a job runs: "another cron job is already running".
inline constexpr base::ErrorId kAlreadyRunning{"another cron job is already running"};

// The largest jobs file read; a bigger one is an error and stays as it is.
inline constexpr size_t kMaxJobsFileBytes = 16 * 1024 * 1024;

struct SchedulerOptions {
  base::Clock* clock = nullptr;           // the system clock when null
  const date::time_zone* zone = nullptr;  // LocalZone() when null
  base::Duration tick_interval = kDefaultTickInterval;
  // The folder the jobs and history files must stay beneath (the workspace):
  // they are opened beneath it, so a linked .quorel leading out of it fails
  // with a clear error instead of reading or writing elsewhere. Empty: the
  // files are opened as named.
  std::filesystem::path confine_to{};
};

struct SchedulerStatus {
  int64_t jobs = 0;
  int64_t enabled = 0;
  bool running = false;
  base::Duration tick_interval{};
  std::string path;

  // {"enabled":..,"jobs":..,"path":..,"running":..,"tick_interval":"30s"}
  nlohmann::json ToJson() const;
};

class Scheduler {
 public:
  // A scheduler over the jobs file at `jobs_path`; the history file lies
  // beside it (HistoryPathFor). Nothing is read yet.
  explicit Scheduler(std::filesystem::path jobs_path, SchedulerOptions options = {});
  // Close()s.
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  const std::filesystem::path& HistoryPath() const { return history_path_; }
  // The zone whose clock the schedules follow and times are written in.
  const date::time_zone* Zone() const { return zone_; }

  // Never read the jobs file: the list starts empty and the first save
  // replaces the file, keeping the old one as "<path>.untrusted-<time>" (for
  // a workspace whose configuration is not trusted).
  void SkipPersistedLoad();
  void SetRunner(Runner runner);

  // Starts the loop (one pass at once, then one every tick interval) on a
  // thread of its own, unless it is already started. The loop ends when
  // `ctx` ends, on Stop or on Close.
  void Start(const base::Context& ctx);
  // Ends the loop and the run the loop started; does not wait. A later Start
  // starts a new loop.
  void Stop();
  // Ends the loop and every run, and waits for their threads. Later calls do
  // nothing; the scheduler starts no more runs afterwards.
  void Close();

  // A new enabled job due at its schedule's next time. Errors: "cron add
  // requires prompt", "bad schedule %q: <parse error>", the next-run error,
  // a jobs file that cannot be read, or the save's error.
  base::Result<Job> Add(std::string_view prompt, std::string_view schedule, bool recurring);
  // Changes the job: a non-empty schedule (its next run from now), a
  // non-empty prompt, and the flags that are given. Nothing changes on error.
  base::Result<Job> Update(std::string_view id, std::string_view schedule, std::string_view prompt,
                           std::optional<bool> enabled, std::optional<bool> recurring);
  base::Result<> Remove(std::string_view id);
  // Copies of all jobs, earliest next run first.
  std::vector<Job> List();
  // A copy of the job; kNotFound "cron job %q not found".
  base::Result<Job> Get(std::string_view id);
  // Runs the job at once in the background, enabled or not. Errors: "another
  // cron job is already running", "cron job %q not found".
  base::Result<> RunNow(std::string_view id);
  SchedulerStatus Status();

  // One scheduling pass: loads the jobs file when not yet loaded and, when no
  // job runs, starts the due enabled job with the earliest next run. The loop
  // calls it every tick interval.
  void Tick();
  // Waits until no job runs (or the context ends).
  base::Result<> WaitIdle(const base::Context& ctx);

 private:
  struct Entry {
    uint64_t serial;  // tells records apart even when an id is reused
    Job job;
  };

  base::Result<> EnsureLoadedLocked();
  // Moves the jobs file to "<path>.<kind>-<time>" and logs why; fails (and
  // leaves the file where it is) when it cannot be moved.
  base::Result<> SetAsideLocked(std::string_view kind, std::string_view why);
  base::Result<> SaveLocked();
  void AppendHistoryLocked(const Job& job, std::string_view output, base::WallTime now);
  void TickWith(const base::Context& ctx);
  std::string NextIdLocked() const;
  Entry* FindLocked(std::string_view id);
  base::Result<> StartRunLocked(const base::Context& ctx, const Entry& entry);
  void Exec(const base::Context& ctx, uint64_t serial, Job job);
  void Loop(base::Context ctx);

  // `path` (below confine_to_) as a file opened beneath confine_to_.
  base::FileBeneath Beneath(const std::filesystem::path& path) const;

  const std::filesystem::path path_;
  const std::filesystem::path history_path_;
  const std::filesystem::path confine_to_;
  base::Clock& clock_;
  const date::time_zone* const zone_;
  const base::Duration interval_;

  // Ends with Close: the parent of every loop and run.
  base::Context life_;
  base::CancelFunc end_life_;

  std::mutex mu_;
  std::condition_variable_any idle_;
  std::vector<Entry> jobs_;
  uint64_t next_serial_ = 1;
  Runner runner_;
  bool loaded_ = false;
  bool no_load_ = false;
  bool unloaded_kept_ = false;  // the file left unloaded was kept aside (or absent)
  bool running_ = false;
  bool started_ = false;
  bool closed_ = false;
  base::CancelFunc stop_loop_;
  base::Context loop_ctx_ = base::Context::Background();
  std::vector<std::thread> loops_;
  std::thread job_thread_;
};

// The scheduler carried in a tool call's context (borrowed: its owner
// outlives every call); SchedulerFromContext gives nullptr when absent.
base::Context WithScheduler(const base::Context& ctx, Scheduler* scheduler);
Scheduler* SchedulerFromContext(const base::Context& ctx);

}  // namespace quorel::cron
