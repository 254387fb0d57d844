/*
 * Keeps the recent events of each session's turn so they can be handed out again. ReplayBook maps
 * session ids to TurnReplay records: Begin opens one, Record appends to it, Finish starts its
 * expiry and Pick returns it while it is still usable. Book and record have their own mutexes;
 * where both are held, the book's is taken first.
 */
#include "desktop/chat/turn_replay.h"

namespace quorel::desktop {

TurnReplay::TurnReplay(std::string session_id, base::Clock& clock)
    : session_id_(std::move(session_id)), clock_(clock), last_at_(clock.Steady()) {}

// When full, the oldest frame makes room and `truncated_` stays set, so Snapshot can report the
// gap. Invalid UTF-8 is replaced while dumping instead of throwing.
void TurnReplay::Add(const nlohmann::json& event) {
  std::lock_guard lock(mu_);
  if (frames_.size() >= kTurnReplayMax) {
    frames_.pop_front();
    truncated_ = true;
  }
  // Kept as its text: a fraction of the memory of the tree, in one block.
  frames_.push_back(event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  last_at_ = clock_.Steady();
}

std::pair<std::vector<nlohmann::json>, bool> TurnReplay::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> events;
  events.reserve(frames_.size());
  for (const std::string& frame : frames_) {
    // With exceptions off, text that fails to parse gives a discarded value rather than ending the
    // snapshot.
    events.push_back(nlohmann::json::parse(frame, nullptr, /*allow_exceptions=*/false));
  }
  return {std::move(events), truncated_};
}

void TurnReplay::Finish() {
  std::lock_guard lock(mu_);
  active_ = false;
  last_at_ = clock_.Steady();
}

bool TurnReplay::Pickable() const {
  std::lock_guard lock(mu_);
  if (active_) return true;
  // A finished record needs at least one frame and expires `kTurnReplayTtl` after its last event
  // or its finish, whichever came later.
  return !frames_.empty() && clock_.Steady() - last_at_ < kTurnReplayTtl;
}

std::shared_ptr<TurnReplay> ReplayBook::Begin(const std::string& session_id) {
  auto record = std::make_shared<TurnReplay>(session_id, clock_);
  std::lock_guard lock(mu_);
  replays_[session_id] = record;
  // Expired records of other sessions are swept here; the new one is exempt.
  std::erase_if(replays_, [&](const auto& entry) {
    return entry.first != session_id && !entry.second->Pickable();
  });
  return record;
}

void ReplayBook::AliasForFork(const std::string& parent, const std::string& child) {
  if (child.empty() || child == parent) return;
  std::lock_guard lock(mu_);
  auto it = replays_.find(parent);
  // Both ids then share one record, and an existing record of the child is left alone.
  if (it != replays_.end() && !replays_.contains(child)) replays_[child] = it->second;
}

void ReplayBook::Drop(const std::string& session_id) {
  std::lock_guard lock(mu_);
  // Removes this id only; a record shared with a fork stays under the other.
  replays_.erase(session_id);
}

void ReplayBook::Finish(const std::string& session_id) {
  std::shared_ptr<TurnReplay> record;
  {
    std::lock_guard lock(mu_);
    auto it = replays_.find(session_id);
    if (it != replays_.end()) record = it->second;
  }
  if (record) record->Finish();
}

void ReplayBook::Record(const nlohmann::json& event) {
  auto sid = event.find("session_id");
  if (sid == event.end() || !sid->is_string() || sid->get_ref<const std::string&>().empty()) {
    return;
  }
  std::shared_ptr<TurnReplay> record;
  {
    std::lock_guard lock(mu_);
    auto it = replays_.find(sid->get_ref<const std::string&>());
    if (it != replays_.end()) record = it->second;
  }
  if (record) record->Add(event);
}

std::shared_ptr<TurnReplay> ReplayBook::Pick(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto it = replays_.find(session_id);
  if (it == replays_.end()) return nullptr;
  if (!it->second->Pickable()) {
    // Expired entries are also removed on lookup, without waiting for the next Begin.
    replays_.erase(it);
    return nullptr;
  }
  return it->second;
}

size_t ReplayBook::Size() const {
  std::lock_guard lock(mu_);
  return replays_.size();
}

}  // namespace quorel::desktop
