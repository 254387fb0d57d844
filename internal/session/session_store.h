#pragma once
// SessionStore: what the agent needs of session persistence, and the optional
// capability of reading a session's stored mode alone. Implementations are
// thread-safe; every call may block on storage and honours ctx.

#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/session/session.h"

namespace quorel::session {

// Compared by identity: the session does not exist (or is deleted).
inline constexpr base::ErrorId kSessionNotFound{"session not found"};

class SessionStore {
 public:
  virtual ~SessionStore() = default;

  // Stores one usage row (and its share of the totals).
  virtual base::Result<> AddUsage(const base::Context& ctx, const UsageRecord& record) = 0;
  // Deletes a session (undoably for a while, where the store supports it).
  virtual base::Result<> DeleteSession(const base::Context& ctx, std::string_view id) = 0;
  // The session; an unknown id yields a fresh, unsaved session.
  virtual base::Result<Session> GetSession(const base::Context& ctx, std::string_view id) = 0;
  // At most 100 sessions neither archived nor deleted, newest update first.
  virtual base::Result<std::vector<SessionSummary>> ListSessions(const base::Context& ctx) = 0;
  // Inserts or replaces the session with its messages.
  virtual base::Result<> SaveSession(const base::Context& ctx, const Session& session) = 0;
  // Records the model and provider that actually answered.
  virtual base::Result<> SetRouteActual(const base::Context& ctx, std::string_view id,
                                        std::string_view model, std::string_view provider) = 0;
};

// Optional capability of a SessionStore (probe with dynamic_cast): the stored
// mode of a session, so a queued save keeps a mode the user changed meanwhile.
class SessionModeReader {
 public:
  virtual ~SessionModeReader() = default;
  // kSessionNotFound when there is no row.
  virtual base::Result<Mode> SessionMode(const base::Context& ctx, std::string_view id) = 0;
};

// Optional capability of a SessionStore (probe with dynamic_cast): whether a
// session is gone for good (deleted and past its undo window), so the files
// kept for it elsewhere can go too. Unknown ids are not purged.
class PurgedSessionReader {
 public:
  virtual ~PurgedSessionReader() = default;
  virtual base::Result<bool> WasPurged(const base::Context& ctx, std::string_view id) = 0;
};

}  // namespace quorel::session
