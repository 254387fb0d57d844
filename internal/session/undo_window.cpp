// Soft deletion, restoration and purging of sessions, and the janitor that
// purges sessions whose undo window has passed.

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>

#include "internal/base/log.h"
#include "internal/base/text.h"
#include "internal/session/sqlite_session_store.h"
#include "internal/sqlite/database.h"

namespace quorel::session {

using base::Error;
using base::Ok;
using base::Result;

namespace {

// A whole number of seconds as a window, like a decimal integer parse with an
// optional sign; nullopt when the text is no integer or is negative.
std::optional<base::Duration> ParseWindowSeconds(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The end check rejects trailing text such as "30s", the empty check catches "" and a lone "+",
  // and a number too large for int64_t sets ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || seconds < 0) {
    return std::nullopt;
  }
  // The cap is applied while the value is still in seconds. base::Duration has a finer unit, so
  // converting a huge count first could overflow.
  constexpr int64_t kMaxSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(kMaxUndoWindow).count();
  return std::chrono::seconds(std::min(seconds, kMaxSeconds));
}

// A purged id is remembered, so that a late save cannot bring it back.
constexpr std::string_view kRememberDeleted =
    "INSERT OR REPLACE INTO deleted_sessions (id, deleted_at) VALUES (?1, ?2)";

}  // namespace

base::Duration JanitorTick(base::Duration window) {
  using namespace std::chrono_literals;
  // Half the window, kept between 250 ms and 5 s: a 3 s window ticks every 1.5 s, a 60 s window
  // every 5 s, and a zero window every 250 ms rather than spinning.
  return std::clamp<base::Duration>(window / 2, 250ms, 5s);
}

base::Duration SqliteSessionStore::UndoWindow() const { return undo_window_.load(); }

void SqliteSessionStore::SetUndoWindow(base::Duration window) {
  // A negative window becomes zero, which makes later deletions permanent at once.
  // PurgeExpiredDeletions reads the window on each run, so a new value also applies to sessions
  // that are already soft-deleted.
  undo_window_.store(std::clamp<base::Duration>(window, base::Duration::zero(), kMaxUndoWindow));
}

int64_t SqliteSessionStore::NowUnix() {
  // Whole seconds, the unit of deleted_at. In the sessions table 0 means live, so a deletion stamp
  // has to be positive to be seen as deleted.
  return std::chrono::floor<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
}

base::Duration SqliteSessionStore::ResolveUndoWindow(const base::Context& ctx) {
  // The environment wins over the config row, which wins over the default. An empty variable
  // counts as unset, while "0" is a valid value that turns the undo window off.
  if (const char* env = std::getenv(std::string(kUndoWindowEnv).c_str());
      env != nullptr && *env != '\0') {
    if (auto window = ParseWindowSeconds(base::TrimSpace(env))) return *window;
    base::Log("session", "{}={} не число — беру окно из config", kUndoWindowEnv, base::Quote(env));
  }
  // The method returns a plain Duration, so the lambda gives the early-return macros a Result to
  // return. A missing row is an empty optional, not an error.
  auto read = [&]() -> Result<std::optional<std::string>> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                            conn.Prepare("SELECT value FROM config WHERE key = ?1"));
    stmt.Bind(1, kUndoWindowConfigKey);
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return std::optional<std::string>();
    return std::optional<std::string>(stmt.String(0));
  };
  auto value = read();
  // A failed read and a missing row both fall through to the default without a log line; only
  // unusable text is reported.
  if (value && *value) {
    if (auto window = ParseWindowSeconds(base::TrimSpace(**value))) return *window;
    base::Log("session", "config {}={} не число — беру дефолт {}", kUndoWindowConfigKey,
              base::Quote(**value), base::FormatDuration(kDefaultUndoWindow));
  }
  return kDefaultUndoWindow;
}

void SqliteSessionStore::LazyPurge(const base::Context& ctx) {
  // A purge error is only logged, so that housekeeping cannot fail the delete or restore that
  // triggered it.
  if (auto r = PurgeExpiredDeletions(ctx); !r) base::Log("session", "lazy purge: {}", r.error());
}

Result<> SqliteSessionStore::DeleteSession(const base::Context& ctx, std::string_view id) {
  // With no undo window the row is removed for good; otherwise it is only stamped and stays
  // restorable.
  if (UndoWindow() <= base::Duration::zero()) return PurgeSession(ctx, id);
  LazyPurge(ctx);
  auto update = [&]() -> Result<int64_t> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    // The deleted_at = 0 condition preserves the first stamp: a session deleted at 100 and again
    // at 110 still expires counting from 100. The second call changes no row and reports not
    // found, just as for an unknown id.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare("UPDATE sessions SET deleted_at = ?1 WHERE id = ?2 AND deleted_at = 0"));
    stmt.Bind(1, NowUnix()).Bind(2, id);
    QUOREL_RETURN_IF_ERROR(stmt.Run());
    return conn.Changes();
  };
  auto changed = update();
  if (!changed) return changed.error().Wrap("delete session");
  if (*changed == 0) return base::Fail(base::kNotFound, "session {} not found", id);
  return Ok();
}

Result<> SqliteSessionStore::PurgeSession(const base::Context& ctx, std::string_view id) {
  // The row is removed whether it is live or already soft-deleted. An early return leaves the
  // transaction uncommitted, so the deletions are undone together.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  auto tx = sqlite::Begin(conn);
  if (!tx) return tx.error().Wrap("begin delete session");
  {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                            conn.Prepare("DELETE FROM usage WHERE session_id = ?1"));
    stmt.Bind(1, id);
    if (auto r = stmt.Run(); !r) return r.error().Wrap("delete usage");
  }
  {
    // This must be the last statement before Changes() is read, because SQLite reports the count
    // of the most recent one. Deleting usage afterwards would let usage rows decide whether the
    // session was found.
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                            conn.Prepare("DELETE FROM sessions WHERE id = ?1"));
    stmt.Bind(1, id);
    if (auto r = stmt.Run(); !r) return r.error().Wrap("delete session");
  }
  // Without a session row nothing is removed: the usage rows stay (rollback).
  if (conn.Changes() == 0) return base::Fail(base::kNotFound, "session {} not found", id);
  {
    // Written in the same transaction as the removal, so there is no moment when the row is gone
    // but its id is not yet remembered.
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(kRememberDeleted));
    stmt.Bind(1, id).Bind(2, NowUnix());
    if (auto r = stmt.Run(); !r) return r.error().Wrap("remember deleted session");
  }
  return tx->Commit();
}

Result<> SqliteSessionStore::PurgeAllSessions(const base::Context& ctx) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  // One transaction, so no session is left without its usage or the reverse.
  auto tx = sqlite::Begin(conn);
  if (!tx) return tx.error().Wrap("begin delete all sessions");
  if (auto r = conn.Exec("DELETE FROM usage"); !r) return r.error().Wrap("delete all usage");
  {
    // Must run before the sessions are deleted, since it reads their ids from that table. Sessions
    // that were already soft-deleted are included and are remembered with the current time, not
    // their earlier stamp.
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(R"sql(
INSERT OR REPLACE INTO deleted_sessions (id, deleted_at) SELECT id, ?1 FROM sessions)sql"));
    stmt.Bind(1, NowUnix());
    if (auto r = stmt.Run(); !r) return r.error().Wrap("remember deleted sessions");
  }
  if (auto r = conn.Exec("DELETE FROM sessions"); !r) {
    return r.error().Wrap("delete all sessions");
  }
  if (auto r = tx->Commit(); !r) return r.error().Wrap("delete all sessions");
  return Ok();
}

Result<> SqliteSessionStore::DeleteAllSessions(const base::Context& ctx) {
  if (UndoWindow() <= base::Duration::zero()) return PurgeAllSessions(ctx);
  LazyPurge(ctx);
  // Sessions deleted earlier keep their stamps and so their own deadlines. Having nothing to
  // delete is a success here, unlike in DeleteSession.
  auto update = [&]() -> Result<> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare("UPDATE sessions SET deleted_at = ?1 WHERE deleted_at = 0"));
    stmt.Bind(1, NowUnix());
    return stmt.Run();
  };
  if (auto r = update(); !r) return r.error().Wrap("delete all sessions");
  return Ok();
}

Result<> SqliteSessionStore::RestoreSession(const base::Context& ctx, std::string_view id) {
  // Purging first means a session whose window has passed is normally gone before the update, even
  // if the janitor has not reached it yet.
  LazyPurge(ctx);
  // 1: restored; 0: no such row; -1: the row is live.
  auto restore = [&]() -> Result<int> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    {
      QUOREL_ASSIGN_OR_RETURN(
          sqlite::Statement stmt,
          conn.Prepare("UPDATE sessions SET deleted_at = 0 WHERE id = ?1 AND deleted_at > 0"));
      stmt.Bind(1, id);
      QUOREL_RETURN_IF_ERROR(stmt.Run());
      if (conn.Changes() == 1) return 1;
    }
    // The update matched nothing, which happens for a missing row as well as a live one. The count
    // tells them apart, so the caller gets either kSessionNotFound or an invalid-argument error.
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                            conn.Prepare("SELECT COUNT(*) FROM sessions WHERE id = ?1"));
    stmt.Bind(1, id);
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    return row && stmt.Int(0) > 0 ? -1 : 0;
  };
  auto outcome = restore();
  if (!outcome) return outcome.error().Wrap("restore session");
  if (*outcome == 0) return Error(kSessionNotFound);
  if (*outcome < 0) return base::Fail(base::kInvalidArgument, "session {} is not deleted", id);
  return Ok();
}

Result<int64_t> SqliteSessionStore::RestoreAllSessions(const base::Context& ctx) {
  // Expired sessions are purged first and so are not part of the returned count, which is 0 when
  // nothing was left to restore.
  LazyPurge(ctx);
  auto restore = [&]() -> Result<int64_t> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    QUOREL_RETURN_IF_ERROR(conn.Exec("UPDATE sessions SET deleted_at = 0 WHERE deleted_at > 0"));
    return conn.Changes();
  };
  auto count = restore();
  if (!count) return count.error().Wrap("restore all sessions");
  return count;
}

Result<int64_t> SqliteSessionStore::PurgeExpiredDeletions(const base::Context& ctx) {
  // Stamps at or before the cutoff have expired. At 1000.7 s with a 30 s window the cutoff is 970,
  // so a session stamped 970 is purged and one stamped 971 stays. With a zero window the cutoff is
  // the current second.
  const int64_t cutoff =
      std::chrono::floor<std::chrono::seconds>((clock_.Now() - UndoWindow()).time_since_epoch())
          .count();
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  auto tx = sqlite::Begin(conn);
  if (!tx) return tx.error().Wrap("begin purge");
  {
    // The usage rows go first because the subquery finds them through the session rows. The three
    // statements share one cutoff, computed once, so they select the same sessions even if the
    // clock moves on.
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(R"sql(
DELETE FROM usage WHERE session_id IN
  (SELECT id FROM sessions WHERE deleted_at > 0 AND deleted_at <= ?1))sql"));
    stmt.Bind(1, cutoff);
    if (auto r = stmt.Run(); !r) return r.error().Wrap("purge usage");
  }
  {
    // Copies the original deletion time rather than the time of the purge, and has to run while
    // the session rows still exist.
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(R"sql(
INSERT OR REPLACE INTO deleted_sessions (id, deleted_at)
  SELECT id, deleted_at FROM sessions WHERE deleted_at > 0 AND deleted_at <= ?1)sql"));
    stmt.Bind(1, cutoff);
    if (auto r = stmt.Run(); !r) return r.error().Wrap("remember purged sessions");
  }
  int64_t purged = 0;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare("DELETE FROM sessions WHERE deleted_at > 0 AND deleted_at <= ?1"));
    stmt.Bind(1, cutoff);
    if (auto r = stmt.Run(); !r) return r.error().Wrap("purge sessions");
    // Read straight after the session delete, so the result counts sessions and not usage rows.
    purged = conn.Changes();
  }
  if (auto r = tx->Commit(); !r) return r.error().Wrap("purge commit");
  return purged;
}

void SqliteSessionStore::StartJanitor() {
  // The context must be in place before the thread starts, because JanitorLoop reads janitor_ctx_
  // at once. The thread captures this, so it has to be stopped and joined before the store is
  // destroyed. Starting again while janitor_ is still joinable would call std::terminate.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  janitor_ctx_ = std::move(ctx);
  stop_janitor_ = std::move(cancel);
  // The tick is fixed when the janitor starts; a later SetUndoWindow keeps it.
  janitor_ = std::thread([this, tick = JanitorTick(UndoWindow())] { JanitorLoop(tick); });
}

void SqliteSessionStore::JanitorLoop(base::Duration tick) {
  // Sleeping comes first, so the first purge happens one tick after the start. The loop ends when
  // Sleep returns false.
  while (clock_.Sleep(janitor_ctx_, tick)) {
    // An exception that escaped the thread function would terminate the process; here it is logged
    // and the next tick tries again.
    try {
      auto purged = PurgeExpiredDeletions(janitor_ctx_);
      if (!purged) {
        // A purge that fails once the context is done is part of shutting down, so it ends the
        // loop without being logged.
        if (janitor_ctx_.Done()) return;
        base::Log("session", "janitor purge: {}", purged.error());
      } else if (*purged > 0) {
        base::Log("session", "janitor purged {} session(s)", *purged);
      }
    } catch (const std::exception& e) {
      base::Log("session", "janitor purge: {}", e.what());
    }
  }
}

}  // namespace quorel::session
