#pragma once
// Pending: a snapshot running in the background, awaited before the turn's
// first tool touches the workspace. Thread-safe: Wait may be called any number
// of times from any thread.

#include <condition_variable>
#include <memory>
#include <mutex>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/checkpoint/checkpoint.h"

namespace quorel::checkpoint {

class Pending {
 public:
  virtual ~Pending() = default;
  // Blocks until the snapshot is done and gives its point. When `ctx` ends
  // first, its error; the snapshot itself goes on.
  virtual base::Result<Checkpoint> Wait(const base::Context& ctx) = 0;
};

// The Pending of one background snapshot: the snapshot's thread calls Finish
// once; every Wait then gives the same point.
class PendingSnapshot final : public Pending {
 public:
  base::Result<Checkpoint> Wait(const base::Context& ctx) override;
  void Finish(Checkpoint point);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  Checkpoint point_;
};

// A Pending that is already done with `point` (for callers without a store).
std::shared_ptr<Pending> DonePending(Checkpoint point = {});

}  // namespace quorel::checkpoint
