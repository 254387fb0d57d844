#pragma once
// LiveLoopState: the live state of one running turn's loop. The turn thread
// publishes into it; any thread may take a consistent copy. Thread-safe.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "internal/agent/loop_state_info.h"

namespace quorel::agent {

class DoomDetector;

class LiveLoopState {
 public:
  LiveLoopState(std::string session_id, std::string mode, std::string model);

  LoopStateInfo Snapshot() const;
  void Publish(int turn, std::string last_tool, int streak, int diag_fail_streak,
               int reasoning_only_streak, bool had_tool_calls);
  void SetActive(bool active);
  void SetSessionID(std::string id);
  void SetContextPct(double pct);
  // Keeps a copy; nullopt leaves the previous diagnosis.
  void SetCacheDiag(const std::optional<CacheDiag>& diag);
  // The turn's loop detector, whose window the snapshot shows.
  void SetDoom(std::shared_ptr<const DoomDetector> doom);

 private:
  mutable std::mutex mu_;
  LoopStateInfo info_;
  std::shared_ptr<const DoomDetector> doom_;
};

}  // namespace quorel::agent
