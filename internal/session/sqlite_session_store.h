#pragma once
// Stores chat sessions, their usage and a key/value settings table in one
// SQLite file, with undoable deletion: a deleted session stays restorable for
// the undo window, then a purge (lazy, on open, or by the janitor thread)
// removes it with its usage rows. Thread-safe; every call may block on the
// database and honours ctx.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/session/session.h"
#include "internal/session/session_store.h"

namespace quorel::secrets {
class SecretBox;
}  // namespace quorel::secrets

namespace quorel::sqlite {
class Database;
class Connection;
}  // namespace quorel::sqlite

namespace quorel::session {

// How long a deleted session stays restorable unless configured otherwise.
inline constexpr base::Duration kDefaultUndoWindow = std::chrono::seconds(30);
// Longer windows are cut to this (deletions then effectively wait forever).
inline constexpr base::Duration kMaxUndoWindow = std::chrono::hours(24 * 365 * 100);
// Environment variable and config key of the window, in whole seconds.
inline constexpr std::string_view kUndoWindowEnv = "QUOREL_SESSION_UNDO_SECONDS";
inline constexpr std::string_view kUndoWindowConfigKey = "session_undo_window_seconds";
// Most rows a session list returns.
inline constexpr int kListLimit = 100;

// Input and output price of a model in US dollars per million tokens.
using PriceFunc = std::function<std::pair<double, double>(std::string_view model)>;

class SqliteSessionStore final : public SessionStore,
                                 public SessionModeReader,
                                 public PurgedSessionReader {
 public:
  ~SqliteSessionStore() override;
  SqliteSessionStore(const SqliteSessionStore&) = delete;
  SqliteSessionStore& operator=(const SqliteSessionStore&) = delete;

  // Stops the janitor and closes the database. Later calls do nothing. No
  // other call may follow.
  base::Result<> Close();

  // ---- Sessions ----

  // The live session; an unknown or deleted id yields a fresh, unsaved session
  // ("New Session", mode "auto", no model, no messages, times now).
  base::Result<Session> GetSession(const base::Context& ctx, std::string_view id) override;
  // The live session, or kSessionNotFound.
  base::Result<Session> GetSessionStrict(const base::Context& ctx, std::string_view id);
  // The stored mode of the row, deleted or not; kSessionNotFound without one.
  base::Result<Mode> SessionMode(const base::Context& ctx, std::string_view id) override;
  // Whether the id was purged and no live or deleted row has it now.
  base::Result<bool> WasPurged(const base::Context& ctx, std::string_view id) override;
  // Inserts the row, or updates name, model, mode, messages and sent_len of an
  // existing one (its parent, creation time and archived flag stay; the actual
  // route and deletion stamp are never written here). A deleted session stays
  // deleted: saving a soft-deleted or purged id changes nothing (logged).
  base::Result<> SaveSession(const base::Context& ctx, const Session& session) override;
  // Live sessions not archived / archived, newest update first, at most 100.
  base::Result<std::vector<SessionSummary>> ListSessions(const base::Context& ctx) override;
  base::Result<std::vector<SessionSummary>> ListArchivedSessions(const base::Context& ctx);
  // Live sessions forked from the parent, archived or not, in no set order
  // (without archived flag and message count).
  base::Result<std::vector<SessionSummary>> GetSessionByParent(const base::Context& ctx,
                                                               std::string_view parent_id);
  // Set or clear the archived flag (also of a deleted row). "session <id> not
  // found" (kNotFound) when there is no row.
  base::Result<> ArchiveSession(const base::Context& ctx, std::string_view id);
  base::Result<> UnarchiveSession(const base::Context& ctx, std::string_view id);
  // Creates and saves a fork holding the parent's messages up to the cut at
  // `message_index` (out-of-range indexes mean the last message; a cut after a
  // non-user message runs on to just before the next user message). An empty
  // name gives "<parent name> (fork)". A parent without messages (unknown,
  // deleted or empty) is kInvalidArgument.
  base::Result<Session> ForkSession(const base::Context& ctx, std::string_view parent_id,
                                    int64_t message_index, std::string_view name);
  // Records what actually answered; empty parts are left alone, an empty id or
  // both parts empty do nothing, a missing row is no error.
  base::Result<> SetRouteActual(const base::Context& ctx, std::string_view id,
                                std::string_view model, std::string_view provider) override;

  // ---- Settings ----

  // Every setting. Secret settings (IsSecretSetting) come back in clear; one
  // that cannot be opened (damaged, or protected under a lost key) is logged
  // by name and left out, as if it were not set.
  base::Result<std::map<std::string, std::string>> GetConfig(const base::Context& ctx);
  // Stores one setting; a secret one protected by the secret box when one is
  // set (an old clear value is thus protected by its next save).
  base::Result<> SetConfig(const base::Context& ctx, std::string_view key, std::string_view value);
  // The box that protects secret settings at rest (borrowed; must outlive the
  // store). Without one they are stored as given. Set it before other threads
  // use the store.
  void SetSecretBox(secrets::SecretBox* box) { secret_box_.store(box); }

  // ---- Deletion and the undo window ----

  // Soft delete, or immediate purge (with its usage rows) when the window is
  // zero; a purged id is remembered so later saves cannot revive it. "session <id> not found"
  // (kNotFound) for an unknown or deleted id.
  base::Result<> DeleteSession(const base::Context& ctx, std::string_view id) override;
  // Soft delete of every live session (archived included), or with a zero
  // window the removal of every session and usage row in one transaction.
  base::Result<> DeleteAllSessions(const base::Context& ctx);
  // Undoes a soft delete. kSessionNotFound when the row is gone (or its window
  // has passed); "session <id> is not deleted" for a live one.
  base::Result<> RestoreSession(const base::Context& ctx, std::string_view id);
  // Undoes every pending soft delete; returns how many.
  base::Result<int64_t> RestoreAllSessions(const base::Context& ctx);
  // Removes the sessions whose window has passed, with their usage rows (the
  // daily and per-session totals keep them); returns how many sessions.
  base::Result<int64_t> PurgeExpiredDeletions(const base::Context& ctx);
  base::Duration UndoWindow() const;
  // Negative windows count as zero; windows beyond kMaxUndoWindow are cut.
  void SetUndoWindow(base::Duration window);

  // ---- Usage and statistics ----

  // Writes the usage row and, for the sources "fact" and "summary", its share
  // of the daily and per-session totals, all in one transaction. A record with
  // no input and no output tokens is ignored.
  base::Result<> AddUsage(const base::Context& ctx, const UsageRecord& record) override;
  base::Result<std::vector<UsageRecord>> AllUsage(const base::Context& ctx);
  base::Result<std::vector<UsageRecord>> UsageForSession(const base::Context& ctx,
                                                         std::string_view session_id);
  // Every day-and-model total, by day.
  base::Result<std::vector<session::DailyUsage>> DailyUsage(const base::Context& ctx);
  // Every per-session total, in no set order.
  base::Result<std::vector<SessionUsage>> AllSessionUsage(const base::Context& ctx);
  // US dollars spent over all recorded days (cache hits at a thirtieth of the
  // input price). Never fails: a failed query is logged and counts 0.
  double CumulativeSpend(const base::Context& ctx, const PriceFunc& price);
  // US dollars of the calls recorded at or after `since`, priced the same way.
  // Never fails: a failed query is logged and counts 0.
  double SpendSince(const base::Context& ctx, base::WallTime since, const PriceFunc& price);
  // Every live session, oldest update first, with its messages (archived flag,
  // sent length and actual route left empty).
  base::Result<std::vector<Session>> AllSessions(const base::Context& ctx);
  // Computed inside the database over the stored histories; sessions whose
  // history is not valid JSON are left out.
  base::Result<MessageAggregateMap> MessageAggregates(const base::Context& ctx);
  base::Result<ToolAggregateMap> ToolCallAggregates(const base::Context& ctx);

 private:
  friend base::Result<std::unique_ptr<SqliteSessionStore>> NewStore(
      const base::Context& ctx, const std::filesystem::path& path, base::Clock& clock);

  SqliteSessionStore(std::unique_ptr<sqlite::Database> db, base::Clock& clock);

  base::Result<std::vector<SessionSummary>> List(const base::Context& ctx, bool archived);
  base::Result<> SetArchived(const base::Context& ctx, std::string_view id, bool archived);
  // Found session, nullopt when there is no live row.
  base::Result<std::optional<Session>> LoadSession(const base::Context& ctx, std::string_view id);
  base::Duration ResolveUndoWindow(const base::Context& ctx);
  base::Result<> PurgeSession(const base::Context& ctx, std::string_view id);
  base::Result<> PurgeAllSessions(const base::Context& ctx);
  void LazyPurge(const base::Context& ctx);
  void StartJanitor();
  void JanitorLoop(base::Duration tick);
  int64_t NowUnix();

  std::unique_ptr<sqlite::Database> db_;
  base::Clock& clock_;
  std::atomic<base::Duration> undo_window_{kDefaultUndoWindow};
  std::atomic<secrets::SecretBox*> secret_box_{nullptr};

  base::Context janitor_ctx_ = base::Context::Background();
  base::CancelFunc stop_janitor_;
  std::thread janitor_;
  bool closed_ = false;
};

// Opens, configures and migrates the database at `path`, resolves the undo
// window (environment, then the config key, then 30 s), purges expired
// deletions and starts the janitor. `clock` stamps saves and deletions and
// drives the janitor; it must outlive the store. Errors: "open db: <cause>",
// "pragma <statement>: <cause>", "migrate: <cause>".
base::Result<std::unique_ptr<SqliteSessionStore>> NewStore(
    const base::Context& ctx, const std::filesystem::path& path,
    base::Clock& clock = base::SystemClock::Get());

// Whether a setting holds a secret kept protected at rest: its name ends in
// "_api_key", "_password", "_secret" or "_token".
bool IsSecretSetting(std::string_view key);

// The janitor's tick for a window: half of it, kept within 250 ms and 5 s.
base::Duration JanitorTick(base::Duration window);

}  // namespace quorel::session
