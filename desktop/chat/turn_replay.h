#pragma once
// Turn replay: the newest events of each session's current turn, kept so a
// page that reloads during a turn (or shortly after) can rebuild its view.
// Thread-safe; the map lock and each record's lock guard only their own fields.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/clock.h"

namespace quorel::desktop {

inline constexpr size_t kTurnReplayMax = 2048;
inline constexpr base::Duration kTurnReplayTtl = std::chrono::seconds(30);

// One turn's events, oldest first, at most kTurnReplayMax.
class TurnReplay {
 public:
  TurnReplay(std::string session_id, base::Clock& clock);
  void Add(const nlohmann::json& event);
  // The events and whether older ones were dropped.
  std::pair<std::vector<nlohmann::json>, bool> Snapshot() const;
  void Finish();
  // Running, or finished with events less than the TTL ago.
  bool Pickable() const;

 private:
  const std::string session_id_;
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::deque<std::string> frames_;  // each event's JSON text
  bool active_ = true;
  base::SteadyTime last_at_;
  bool truncated_ = false;
};

// The records of all sessions; after a fork one record stands under the
// parent and the child id.
class ReplayBook {
 public:
  explicit ReplayBook(base::Clock& clock) : clock_(clock) {}
  // A fresh record for the session, replacing its earlier one; sweeps out
  // every other record that is no longer pickable.
  std::shared_ptr<TurnReplay> Begin(const std::string& session_id);
  void AliasForFork(const std::string& parent, const std::string& child);
  void Drop(const std::string& session_id);
  void Finish(const std::string& session_id);
  // Adds the event to the record of its "session_id", when there is one.
  void Record(const nlohmann::json& event);
  // The pickable record of the session; an expired one is removed.
  std::shared_ptr<TurnReplay> Pick(const std::string& session_id);
  size_t Size() const;

 private:
  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<TurnReplay>> replays_;
};

}  // namespace quorel::desktop
