/*
 * Turns a scheduled job into one agent turn in a session of its own. The runner takes the drainer
 * from the holder, saves a new session, then passes its id and the job's prompt to the drainer and
 * returns the outcome. The holder lets the runner be made before the agent is.
 */
#include "internal/app/cron_runner.h"

#include <utility>

#include "internal/session/sqlite_session_store.h"

namespace quorel::app {

void AgentHolder::Set(TurnDrainer drain, std::function<std::string()> default_model) {
  std::lock_guard lock(mu_);
  drain_ = std::move(drain);
  default_model_ = std::move(default_model);
}

bool AgentHolder::Ready() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(drain_);
}

TurnDrainer AgentHolder::Drainer() const {
  std::lock_guard lock(mu_);
  return drain_;
}

// The callback is copied under the lock but called outside it, so it may be slow or use the holder
// again without a deadlock on mu_.
std::string AgentHolder::DefaultModel() const {
  std::function<std::string()> f;
  {
    std::lock_guard lock(mu_);
    f = default_model_;
  }
  return f ? f() : std::string();
}

// Digits are found from the lowest up and put in front: 1295 gives 35 twice, so "zz". The do-while
// makes 0 give "0", and negative times count as 0.
std::string CronSessionID(std::string_view job_id, int64_t unix_ms) {
  std::string digits;
  uint64_t v = unix_ms < 0 ? 0 : static_cast<uint64_t>(unix_ms);
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
    v /= 36;
  } while (v != 0);
  return "cron-" + std::string(job_id) + "-" + digits;
}

cron::Runner MakeCronRunner(const AgentHolder& holder, session::SqliteSessionStore& store,
                            base::Clock& clock) {
  return [&holder, &store, &clock](const base::Context& ctx,
                                   const cron::Job& job) -> cron::RunOutcome {
    TurnDrainer drain = holder.Drainer();
    if (!drain) return {"", base::Error("agent not ready")};
    const base::WallTime now = clock.Now();
    const int64_t ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    session::Session s;
    s.id = CronSessionID(job.id, ms);
    s.name = "cron #" + job.id;
    s.model = holder.DefaultModel();
    s.mode = "auto";
    s.created_at = s.updated_at = now;
    // The session must be stored before the turn, which finds it by id. If saving fails, the run
    // ends with that error and no turn starts.
    if (auto r = store.SaveSession(ctx, s); !r) return {"", r.error()};
    return drain(ctx, s.id, job.prompt, holder.DefaultModel());
  };
}

}  // namespace quorel::app
