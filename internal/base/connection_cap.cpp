/*
 * Tracks admitted connections in a map and, when a newcomer finds no room, evicts the one that has
 * waited longest. Victims are chosen and marked under the lock, but their callbacks run after it
 * is released, so a callback may call Release without deadlocking. An evicted entry stays in the
 * map until Release erases it.
 */
#include "internal/base/connection_cap.h"

#include <utility>

namespace quorel::base {

ConnectionCap::ConnectionCap(size_t max_connections)
    : max_(max_connections == 0 ? 1 : max_connections) {}

std::function<void()> ConnectionCap::TakeVictimLocked() {
  Entry* victim = nullptr;
  for (auto& [id, e] : entries_) {
    if (!e.waiting || e.evicting) continue;
    if (victim == nullptr || e.since < victim->since) victim = &e;
  }
  if (victim == nullptr) return nullptr;
  victim->evicting = true;
  return std::move(victim->evict);
}

std::optional<ConnectionCap::Id> ConnectionCap::Admit(std::function<void()> evict) {
  std::function<void()> victim;
  Id id = 0;
  {
    std::lock_guard lock(mu_);
    // Connections already being evicted do not count: their room is promised.
    size_t live = 0;
    for (const auto& [other, e] : entries_) live += e.evicting ? 0 : 1;
    // With max_ 3, one evicting entry and three others, live is 3 although the map holds 4, so the
    // next newcomer needs another victim.
    if (live >= max_) {
      victim = TakeVictimLocked();
      if (!victim) return std::nullopt;
    }
    id = next_id_++;
    entries_.emplace(id, Entry{.evict = std::move(evict), .waiting = true, .since = ++clock_});
  }
  if (victim) victim();
  return id;
}

void ConnectionCap::SetWaiting(Id id, bool waiting) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Only a change from busy to waiting takes a new stamp; repeating true keeps the connection's
  // place in the eviction order.
  if (waiting && !it->second.waiting) it->second.since = ++clock_;
  it->second.waiting = waiting;
}

void ConnectionCap::Release(Id id) {
  std::function<void()> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    dropped = std::move(it->second.evict);
    entries_.erase(it);
  }
  // `dropped` may hold the connection's last reference: released unlocked.
}

size_t ConnectionCap::Open() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

bool ConnectionCap::EvictOne() {
  std::function<void()> victim;
  {
    std::lock_guard lock(mu_);
    victim = TakeVictimLocked();
  }
  if (!victim) return false;
  victim();
  return true;
}

}  // namespace quorel::base
