#pragma once
// FakeRunner: a scripted stand-in for the scheduler's runner. Gives scripted
// outcomes in order, records the job records it was handed, and can hold runs
// until the test releases them. Thread-safe.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "internal/cron/scheduler.h"

namespace quorel::cron::testing {

class FakeRunner {
 public:
  // Outcomes for the next calls, in order; once used up, calls succeed with
  // the output "done".
  void Push(RunOutcome outcome);
  void PushError(std::string_view message);

  // While held, each run waits inside the runner until Release or until its
  // context ends (then it fails with the context's error).
  void Hold();
  void Release();

  // Blocks until at least `n` runs have started.
  void AwaitStarted(int n);
  int Started();
  // Copies of the records the runs were handed, in call order.
  std::vector<Job> Seen();

  // A Runner that calls this object (which must outlive the scheduler).
  Runner AsRunner();

 private:
  RunOutcome Run(const base::Context& ctx, const Job& job);

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<RunOutcome> script_;
  std::vector<Job> seen_;
  bool held_ = false;
  int started_ = 0;
};

}  // namespace quorel::cron::testing
