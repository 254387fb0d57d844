#pragma once
// The runner of scheduled prompts: each due job gets a fresh "cron-…"
// session in mode "auto", and one turn of the agent drained to its text.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/cron/scheduler.h"

namespace quorel::session {
class SqliteSessionStore;
}  // namespace quorel::session

namespace quorel::app {

// Runs one turn of the session and reads it to its end: the answer text
// trimmed, and the turn's error when it ended with one.
using TurnDrainer =
    std::function<cron::RunOutcome(const base::Context& ctx, std::string_view session_id,
                                   std::string_view prompt, std::string_view model)>;

// What a runner reaches of the agent, filled once the agent exists; a job
// that runs before fails with "agent not ready". Thread-safe.
class AgentHolder {
 public:
  void Set(TurnDrainer drain, std::function<std::string()> default_model);
  bool Ready() const;
  TurnDrainer Drainer() const;
  std::string DefaultModel() const;

 private:
  mutable std::mutex mu_;
  TurnDrainer drain_;                           // guarded by mu_
  std::function<std::string()> default_model_;  // guarded by mu_
};

// "cron-<job id>-<Unix ms in base 36, lower case>".
std::string CronSessionID(std::string_view job_id, int64_t unix_ms);

// The runner the scheduler calls. `holder` and `store` are borrowed.
cron::Runner MakeCronRunner(const AgentHolder& holder, session::SqliteSessionStore& store,
                            base::Clock& clock = base::SystemClock::Get());

}  // namespace quorel::app
