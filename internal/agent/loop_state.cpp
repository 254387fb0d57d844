/*
 * Keeps a turn's progress in one LoopStateInfo behind a mutex. Setters change fields in place, and
 * Snapshot returns a copy, so readers never hold a reference into the guarded state. The
 * detector's observations are not stored here but fetched at snapshot time.
 */
#include "internal/agent/loop_state.h"

#include <utility>

#include "internal/agent/doom_detector.h"

namespace quorel::agent {

// No lock is needed, as no other thread can reach the object yet.
LiveLoopState::LiveLoopState(std::string session_id, std::string mode, std::string model) {
  info_.active = true;
  info_.session_id = std::move(session_id);
  info_.mode = std::move(mode);
  info_.model = std::move(model);
}

LoopStateInfo LiveLoopState::Snapshot() const {
  std::lock_guard lock(mu_);
  LoopStateInfo copy = info_;
  // The detector's lock is taken after the loop state's.
  if (doom_ != nullptr) copy.doom_obs = doom_->Obs();
  return copy;
}

void LiveLoopState::SetDoom(std::shared_ptr<const DoomDetector> doom) {
  std::lock_guard lock(mu_);
  doom_ = std::move(doom);
}

void LiveLoopState::Publish(int turn, std::string last_tool, int streak, int diag_fail_streak,
                            int reasoning_only_streak, bool had_tool_calls) {
  // All six fields change under one lock, so a snapshot cannot mix the values of two steps.
  std::lock_guard lock(mu_);
  info_.turn = turn;
  info_.last_tool = std::move(last_tool);
  info_.streak = streak;
  info_.diag_fail_streak = diag_fail_streak;
  info_.reasoning_only_streak = reasoning_only_streak;
  info_.had_tool_calls = had_tool_calls;
}

void LiveLoopState::SetActive(bool active) {
  std::lock_guard lock(mu_);
  info_.active = active;
}

void LiveLoopState::SetSessionID(std::string id) {
  std::lock_guard lock(mu_);
  info_.session_id = std::move(id);
}

void LiveLoopState::SetContextPct(double pct) {
  std::lock_guard lock(mu_);
  info_.context_pct = pct;
}

void LiveLoopState::SetCacheDiag(const std::optional<CacheDiag>& diag) {
  if (!diag) return;
  std::lock_guard lock(mu_);
  info_.last_cache_diag = *diag;
}

}  // namespace quorel::agent
