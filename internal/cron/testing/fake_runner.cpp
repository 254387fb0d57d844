/*
 * Plays back scripted outcomes while tests steer when runs finish. A run is recorded and counted
 * before it waits for the hold to lift, so AwaitStarted can return while that run is still held.
 * One mutex guards the script, the records and both flags of progress, and one condition variable
 * serves test and runs alike.
 */
#include "internal/cron/testing/fake_runner.h"

#include <utility>

namespace quorel::cron::testing {

void FakeRunner::Push(RunOutcome outcome) {
  std::lock_guard lock(mu_);
  script_.push_back(std::move(outcome));
}

void FakeRunner::PushError(std::string_view message) {
  // Takes no lock here: Push locks mu_, which is not recursive.
  Push(RunOutcome{.output = {}, .error = base::Error(std::string(message))});
}

void FakeRunner::Hold() {
  std::lock_guard lock(mu_);
  held_ = true;
}

void FakeRunner::Release() {
  std::lock_guard lock(mu_);
  held_ = false;
  cv_.notify_all();
}

void FakeRunner::AwaitStarted(int n) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return started_ >= n; });
}

int FakeRunner::Started() {
  std::lock_guard lock(mu_);
  return started_;
}

std::vector<Job> FakeRunner::Seen() {
  std::lock_guard lock(mu_);
  return seen_;
}

Runner FakeRunner::AsRunner() {
  return [this](const base::Context& ctx, const Job& job) { return Run(ctx, job); };
}

RunOutcome FakeRunner::Run(const base::Context& ctx, const Job& job) {
  std::unique_lock lock(mu_);
  seen_.push_back(job);
  ++started_;
  cv_.notify_all();
  if (!ctx.Wait(cv_, lock, [&] { return !held_; })) {
    // Returns before touching script_, so a stopped run leaves its outcome for the next one.
    return RunOutcome{.output = "stopped", .error = ctx.Err().error()};
  }
  if (script_.empty()) return RunOutcome{.output = "done", .error = std::nullopt};
  RunOutcome outcome = std::move(script_.front());
  script_.pop_front();
  return outcome;
}

}  // namespace quorel::cron::testing
