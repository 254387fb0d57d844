#pragma once
// FakeSessionStore: an in-memory SessionStore (with the SessionMode capability)
// for tests of its callers. Records what it was given and can be told to fail
// the next calls. Thread-safe.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/session/session_store.h"

namespace quorel::session::testing {

class FakeSessionStore final : public SessionStore, public SessionModeReader {
 public:
  explicit FakeSessionStore(base::Clock& clock = base::SystemClock::Get()) : clock_(clock) {}

  base::Result<> AddUsage(const base::Context& ctx, const UsageRecord& record) override;
  base::Result<> DeleteSession(const base::Context& ctx, std::string_view id) override;
  base::Result<Session> GetSession(const base::Context& ctx, std::string_view id) override;
  base::Result<std::vector<SessionSummary>> ListSessions(const base::Context& ctx) override;
  base::Result<> SaveSession(const base::Context& ctx, const Session& session) override;
  base::Result<> SetRouteActual(const base::Context& ctx, std::string_view id,
                                std::string_view model, std::string_view provider) override;
  base::Result<Mode> SessionMode(const base::Context& ctx, std::string_view id) override;

  // Every following call fails with `error` until ClearFailure.
  void FailWith(base::Error error);
  void ClearFailure();

  // What has been stored so far.
  std::optional<Session> Stored(std::string_view id) const;
  std::vector<UsageRecord> Usage() const;
  int SaveCount() const;

 private:
  base::Result<> Failure() const;

  base::Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, Session, std::less<>> sessions_;
  std::vector<UsageRecord> usage_;
  std::optional<base::Error> failure_;
  int saves_ = 0;
};

}  // namespace quorel::session::testing
