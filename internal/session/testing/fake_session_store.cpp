/*
 * Keeps sessions in a map ordered by id and usage records in a vector, both guarded by one mutex.
 * The SessionStore operations lock it, then return the error armed by FailWith before they read or
 * change anything, so a failed call leaves no trace. The inspection methods skip that check and
 * hand back copies, which lets a test look at the contents while a failure is still armed.
 * Timestamps come from the injected clock, which must outlive the store.
 */
#include "internal/session/testing/fake_session_store.h"

#include <algorithm>

namespace quorel::session::testing {

using base::Ok;
using base::Result;

// Reads failure_ without locking, so the caller must already hold mu_; locking here would
// deadlock, since std::mutex is not recursive.
Result<> FakeSessionStore::Failure() const {
  if (failure_) return *failure_;
  return Ok();
}

Result<> FakeSessionStore::AddUsage(const base::Context&, const UsageRecord& record) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(Failure());
  // A record with zero input and zero output tokens is dropped, yet the call still succeeds.
  if (record.input_tokens != 0 || record.output_tokens != 0) usage_.push_back(record);
  return Ok();
}

Result<> FakeSessionStore::DeleteSession(const base::Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(Failure());
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Fail(base::kNotFound, "session {} not found", id);
  sessions_.erase(it);
  return Ok();
}

Result<Session> FakeSessionStore::GetSession(const base::Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(Failure());
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  // An unknown id yields a fresh session that is not added to the map: Stored still returns
  // nullopt until SaveSession runs.
  const base::WallTime now = clock_.Now();
  return Session{.id = std::string(id),
                 .name = "New Session",
                 .mode = Mode(kModeAuto),
                 .created_at = now,
                 .updated_at = now};
}

Result<std::vector<SessionSummary>> FakeSessionStore::ListSessions(const base::Context&) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(Failure());
  std::vector<SessionSummary> out;
  for (const auto& [id, s] : sessions_) {
    if (s.archived) continue;
    out.push_back(SessionSummary{.id = s.id,
                                 .name = s.name,
                                 .model = s.model,
                                 .mode = s.mode,
                                 .parent_id = s.parent_id,
                                 .message_count = static_cast<int64_t>(s.messages.size()),
                                 .created_at = s.created_at,
                                 .updated_at = s.updated_at,
                                 .last_user_message = LastUserMessage(s.messages)});
  }
  // Newest first. The map is walked in id order and the sort is stable, so sessions with equal
  // updated_at stay ordered by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  // The cut must follow the sort, otherwise the 100 lowest ids would be kept instead of the 100
  // most recent sessions.
  if (out.size() > 100) out.resize(100);
  return out;
}

Result<> FakeSessionStore::SaveSession(const base::Context&, const Session& session) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(Failure());
  // Counted after the failure check, so SaveCount covers successful saves only.
  ++saves_;
  Session stored = session;
  stored.updated_at = clock_.Now();
  for (auto& m : stored.messages) m.images.clear();
  // On an update these five fields keep their stored values, whatever the caller passes. A stale
  // copy therefore cannot undo what SetRouteActual recorded.
  if (auto it = sessions_.find(session.id); it != sessions_.end()) {
    stored.parent_id = it->second.parent_id;
    stored.created_at = it->second.created_at;
    stored.archived = it->second.archived;
    stored.model_actual = it->second.model_actual;
    stored.provider_actual = it->second.provider_actual;
    it->second = std::move(stored);
  } else {
    // A first save takes parent_id, created_at and archived from the caller, but the actual route
    // starts empty and is filled by SetRouteActual.
    stored.model_actual.clear();
    stored.provider_actual.clear();
    sessions_.emplace(session.id, std::move(stored));
  }
  return Ok();
}

Result<> FakeSessionStore::SetRouteActual(const base::Context&, std::string_view id,
                                          std::string_view model, std::string_view provider) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(Failure());
  auto it = sessions_.find(id);
  // An unknown id is ignored here, unlike in DeleteSession and SessionMode. An empty model or
  // provider leaves the recorded one unchanged.
  if (it == sessions_.end()) return Ok();
  if (!model.empty()) it->second.model_actual = model;
  if (!provider.empty()) it->second.provider_actual = provider;
  return Ok();
}

Result<Mode> FakeSessionStore::SessionMode(const base::Context&, std::string_view id) {
  std::lock_guard lock(mu_);
  QUOREL_RETURN_IF_ERROR(Failure());
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return base::Error(kSessionNotFound);
  return it->second.mode;
}

void FakeSessionStore::FailWith(base::Error error) {
  std::lock_guard lock(mu_);
  failure_ = std::move(error);
}

void FakeSessionStore::ClearFailure() {
  std::lock_guard lock(mu_);
  failure_.reset();
}

std::optional<Session> FakeSessionStore::Stored(std::string_view id) const {
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(id); it != sessions_.end()) return it->second;
  return std::nullopt;
}

std::vector<UsageRecord> FakeSessionStore::Usage() const {
  std::lock_guard lock(mu_);
  return usage_;
}

int FakeSessionStore::SaveCount() const {
  std::lock_guard lock(mu_);
  return saves_;
}

}  // namespace quorel::session::testing
