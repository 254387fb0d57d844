/*
 * Keeps sessions and settings in a SQLite database. NewStore opens the file, migrates the schema,
 * settles the undo window, purges what has expired and starts the janitor thread; Close stops that
 * thread before it closes the database. Reads build records from columns by position. Deletion
 * shows up in two ways, as a row with a non-zero deleted_at and as an id in deleted_sessions;
 * SaveSession respects both, so a late save can't bring a session back. GetConfig and SetConfig
 * open and seal the settings whose names mark them as secret.
 */
#include "internal/session/sqlite_session_store.h"

#include <algorithm>
#include <utility>

#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/secrets/secret_box.h"
#include "internal/session/migrate.h"
#include "internal/session/store_sql.h"
#include "internal/sqlite/database.h"

namespace quorel::session {

using base::Error;
using base::Ok;
using base::Result;
using internal::ParseTime;
using internal::TimeText;

namespace {

// ReadSession addresses these by index, so the order here and the numbers there must change
// together; id is 0 and provider_actual is 11.
constexpr std::string_view kSessionColumns =
    "id, name, model, mode, messages, parent_id, created_at, updated_at, archived, sent_len, "
    "model_actual, provider_actual";

Error Wrapped(std::string_view prefix, const Error& cause) { return cause.Wrap(prefix); }

// Reads the twelve columns of kSessionColumns.
Session ReadSession(const sqlite::Statement& stmt) {
  Session s;
  s.id = stmt.String(0);
  s.name = stmt.String(1);
  s.model = stmt.String(2);
  s.mode = stmt.String(3);
  // Bad JSON in this one column does not fail the load: the other fields are still read, and the
  // message list stays empty with a log line.
  auto messages = provider::MessagesFromJson(stmt.Text(4));
  if (messages) {
    s.messages = std::move(messages).value();
  } else {
    base::Log("session", "session {}: stored messages unreadable, loading none: {}",
              base::Quote(s.id), messages.error());
  }
  s.parent_id = stmt.String(5);
  s.created_at = ParseTime(stmt.Text(6));
  s.updated_at = ParseTime(stmt.Text(7));
  s.archived = stmt.Int(8) == 1;
  s.sent_len = stmt.Int(9);
  s.model_actual = stmt.String(10);
  s.provider_actual = stmt.String(11);
  return s;
}

}  // namespace

// ---- Opening and closing ----

SqliteSessionStore::SqliteSessionStore(std::unique_ptr<sqlite::Database> db, base::Clock& clock)
    : db_(std::move(db)), clock_(clock) {}

// Covers a store that nobody closed; after an explicit Close this call returns at once. A
// destructor has nowhere to report the result, so it is dropped.
SqliteSessionStore::~SqliteSessionStore() { (void)Close(); }

Result<std::unique_ptr<SqliteSessionStore>> NewStore(const base::Context& ctx,
                                                     const std::filesystem::path& path,
                                                     base::Clock& clock) {
  auto db = sqlite::Database::Open(path);
  if (!db) {
    if (db.error().Is(sqlite::kCannotOpen)) return db.error().Wrap("open db");
    return db.error();  // "pragma <statement>: <cause>"
  }
  {
    auto conn = (*db)->Acquire(ctx);
    if (!conn) return conn.error().Wrap("migrate");
    if (auto r = internal::Migrate(*conn); !r) return r.error().Wrap("migrate");
  }
  std::unique_ptr<SqliteSessionStore> store(new SqliteSessionStore(std::move(db).value(), clock));
  // Set before the purge and before the janitor thread exists, so neither runs with an unresolved
  // window.
  store->undo_window_.store(store->ResolveUndoWindow(ctx));
  auto purged = store->PurgeExpiredDeletions(ctx);
  // A failed purge does not stop the store from opening; it is logged and the janitor is started
  // all the same.
  if (!purged) {
    base::Log("session", "purge on open: {}", purged.error());
  } else if (*purged > 0) {
    base::Log("session", "purge on open: {} session(s)", *purged);
  }
  store->StartJanitor();
  return store;
}

// Order matters: the janitor is told to stop, then joined, and only then is the database closed,
// so the thread can't use a closed database. Later calls return Ok without repeating the result of
// the first.
Result<> SqliteSessionStore::Close() {
  if (closed_) return Ok();
  closed_ = true;
  if (stop_janitor_) stop_janitor_();
  if (janitor_.joinable()) janitor_.join();
  return db_->Close();
}

// ---- Sessions ----

Result<std::optional<Session>> SqliteSessionStore::LoadSession(const base::Context& ctx,
                                                               std::string_view id) {
  // The body sits in a lambda so that the early returns inside the macros end up here, and one
  // line below adds the prefix to whichever step failed.
  auto read = [&]() -> Result<std::optional<Session>> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1 AND deleted_at = 0",
                                 kSessionColumns)));
    stmt.Bind(1, id);
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    // No row is a normal outcome: GetSession turns the empty optional into a fresh session,
    // GetSessionStrict into kSessionNotFound. A soft-deleted row looks the same.
    if (!row) return std::optional<Session>();
    return std::optional<Session>(ReadSession(stmt));
  };
  auto r = read();
  if (!r) return Wrapped("scan session", r.error());
  return r;
}

Result<Session> SqliteSessionStore::GetSession(const base::Context& ctx, std::string_view id) {
  QUOREL_ASSIGN_OR_RETURN(std::optional<Session> found, LoadSession(ctx, id));
  if (found) return *std::move(found);
  // Nothing is written here. A soft-deleted id also gets this fresh session, but saving it changes
  // nothing, because the stored row still has its deletion mark.
  const base::WallTime now = clock_.Now();
  return Session{.id = std::string(id),
                 .name = "New Session",
                 .mode = Mode(kModeAuto),
                 .created_at = now,
                 .updated_at = now};
}

Result<Session> SqliteSessionStore::GetSessionStrict(const base::Context& ctx,
                                                     std::string_view id) {
  QUOREL_ASSIGN_OR_RETURN(std::optional<Session> found, LoadSession(ctx, id));
  if (!found) return Error(kSessionNotFound);
  return *std::move(found);
}

// Fetches one column, so the stored messages are not read or parsed. The query has no deleted_at
// condition: a soft-deleted row still gives its mode.
Result<Mode> SqliteSessionStore::SessionMode(const base::Context& ctx, std::string_view id) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("SELECT mode FROM sessions WHERE id = ?1"));
  stmt.Bind(1, id);
  QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  if (!row) return Error(kSessionNotFound);
  return stmt.String(0);
}

// True needs both halves: the id is in deleted_sessions and has no row in sessions. An unknown id
// fails the first half, and a session whose row still exists fails the second.
Result<bool> SqliteSessionStore::WasPurged(const base::Context& ctx, std::string_view id) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(R"sql(
SELECT EXISTS (SELECT 1 FROM deleted_sessions WHERE id = ?1)
   AND NOT EXISTS (SELECT 1 FROM sessions WHERE id = ?1))sql"));
  stmt.Bind(1, id);
  QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  return row && stmt.Int(0) != 0;
}

Result<> SqliteSessionStore::SaveSession(const base::Context& ctx, const Session& session) {
  base::JsonWriter w;
  provider::WriteJson(w, session.messages);
  if (auto status = w.status(); !status) return Wrapped("marshal messages", status.error());
  const std::string messages = w.Take();

  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  // A deleted session stays deleted until the user restores it: a save of a
  // soft-deleted row or of a purged id (a turn that was still running when
  // the user deleted its session) changes nothing.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(R"sql(
INSERT INTO sessions (id, name, model, mode, messages, parent_id, created_at, updated_at,
                      messages_count, archived, sent_len, last_user_message)
SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12
WHERE NOT EXISTS (SELECT 1 FROM deleted_sessions WHERE id = ?1)
ON CONFLICT(id) DO UPDATE SET
  name = excluded.name, model = excluded.model, mode = excluded.mode,
  messages = excluded.messages, messages_count = excluded.messages_count,
  updated_at = excluded.updated_at, sent_len = excluded.sent_len,
  last_user_message = excluded.last_user_message
WHERE sessions.deleted_at = 0)sql"));
  // On a conflict the update leaves parent_id, created_at and archived as stored, so ?6, ?7 and
  // ?10 matter only for a new row. The route columns are not in the statement; SetRouteActual
  // writes them. The update time comes from the clock, not from the session passed in. Count and
  // preview are stored beside the messages so that a list can use them without parsing the
  // history.
  stmt.Bind(1, session.id)
      .Bind(2, session.name)
      .Bind(3, session.model)
      .Bind(4, session.mode)
      .Bind(5, messages)
      .Bind(6, session.parent_id)
      .Bind(7, TimeText(session.created_at, base::TimeZone::kLocal))
      .Bind(8, TimeText(clock_.Now(), base::TimeZone::kLocal))
      .Bind(9, static_cast<int64_t>(session.messages.size()))
      .Bind(10, session.archived ? 1 : 0)
      .Bind(11, session.sent_len)
      .Bind(12, LastUserMessage(session.messages));
  QUOREL_RETURN_IF_ERROR(stmt.Run());
  // Zero changes means one of the two conditions blocked the write: the id is in deleted_sessions,
  // or the existing row has a non-zero deleted_at. The caller still gets Ok, so a turn that
  // outlives its session does not fail.
  if (conn.Changes() == 0) {
    base::Log("session", "save of deleted session {} dropped", base::Quote(session.id));
  }
  // A turn saves its session after every step, each time the whole history
  // in new pages; kept cached, they grew the program turn after turn.
  conn.ReleaseCache();
  return Ok();
}

Result<std::vector<SessionSummary>> SqliteSessionStore::List(const base::Context& ctx,
                                                             bool archived) {
  auto list = [&]() -> Result<std::vector<SessionSummary>> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    std::vector<SessionSummary> out;
    // Positions in the result whose stored preview is NULL. They are only noted during the scan;
    // the inner block ends the list statement before the follow-up queries run on the same
    // connection. A NULL in the third row records index 2, as that row has not been pushed yet.
    std::vector<size_t> missing_preview;
    {
      QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(internal::kListSql));
      stmt.Bind(1, archived ? 1 : 0).Bind(2, kListLimit);
      for (;;) {
        QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
        if (!row) break;
        if (stmt.IsNull(9)) missing_preview.push_back(out.size());
        out.push_back(SessionSummary{.id = stmt.String(0),
                                     .name = stmt.String(1),
                                     .model = stmt.String(2),
                                     .mode = stmt.String(3),
                                     .parent_id = stmt.String(4),
                                     .archived = stmt.Int(5) == 1,
                                     .message_count = stmt.Int(6),
                                     .created_at = ParseTime(stmt.Text(7)),
                                     .updated_at = ParseTime(stmt.Text(8)),
                                     .last_user_message = stmt.String(9)});
      }
    }
    // Rows without a kept preview get it computed by the database.
    for (size_t index : missing_preview) {
      QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                              conn.Prepare(fmt::format("SELECT {} FROM sessions WHERE id = ?1",
                                                       internal::kLastUserMessageSql)));
      stmt.Bind(1, out[index].id);
      QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (row) out[index].last_user_message = stmt.String(0);
    }
    return out;
  };
  auto r = list();
  if (!r) return Wrapped("list sessions", r.error());
  return r;
}

Result<std::vector<SessionSummary>> SqliteSessionStore::ListSessions(const base::Context& ctx) {
  return List(ctx, false);
}

Result<std::vector<SessionSummary>> SqliteSessionStore::ListArchivedSessions(
    const base::Context& ctx) {
  return List(ctx, true);
}

Result<std::vector<SessionSummary>> SqliteSessionStore::GetSessionByParent(
    const base::Context& ctx, std::string_view parent_id) {
  auto children = [&]() -> Result<std::vector<SessionSummary>> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    // The preview falls back inside the query itself, so no second pass is needed. There is no
    // ORDER BY and no limit, and archived and message_count are not selected, so they stay at
    // their defaults.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare(fmt::format("SELECT id, name, model, mode, parent_id, created_at, updated_at, "
                                 "COALESCE(last_user_message, {}) FROM sessions "
                                 "WHERE parent_id = ?1 AND deleted_at = 0",
                                 internal::kLastUserMessageSql)));
    stmt.Bind(1, parent_id);
    std::vector<SessionSummary> out;
    for (;;) {
      QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      out.push_back(SessionSummary{.id = stmt.String(0),
                                   .name = stmt.String(1),
                                   .model = stmt.String(2),
                                   .mode = stmt.String(3),
                                   .parent_id = stmt.String(4),
                                   .created_at = ParseTime(stmt.Text(5)),
                                   .updated_at = ParseTime(stmt.Text(6)),
                                   .last_user_message = stmt.String(7)});
    }
    return out;
  };
  auto r = children();
  if (!r) return Wrapped("children", r.error());
  return r;
}

Result<> SqliteSessionStore::SetArchived(const base::Context& ctx, std::string_view id,
                                         bool archived) {
  const std::string_view prefix = archived ? "archive session" : "unarchive session";
  auto update = [&]() -> Result<int64_t> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                            conn.Prepare("UPDATE sessions SET archived = ?1 WHERE id = ?2"));
    stmt.Bind(1, archived ? 1 : 0).Bind(2, id);
    QUOREL_RETURN_IF_ERROR(stmt.Run());
    return conn.Changes();
  };
  auto changed = update();
  if (!changed) return Wrapped(prefix, changed.error());
  // SQLite counts a matched row even when the value stays the same, so archiving twice succeeds,
  // and zero means that no row has this id.
  if (*changed == 0) return base::Fail(base::kNotFound, "session {} not found", id);
  return Ok();
}

Result<> SqliteSessionStore::ArchiveSession(const base::Context& ctx, std::string_view id) {
  return SetArchived(ctx, id, true);
}

Result<> SqliteSessionStore::UnarchiveSession(const base::Context& ctx, std::string_view id) {
  return SetArchived(ctx, id, false);
}

Result<Session> SqliteSessionStore::ForkSession(const base::Context& ctx,
                                                std::string_view parent_id, int64_t message_index,
                                                std::string_view name) {
  // GetSession answers an unknown parent with a fresh session, so a wrong id is caught not here
  // but by the check for an empty message list below.
  auto parent = GetSession(ctx, parent_id);
  if (!parent) return Wrapped("fork: get parent", parent.error());
  const auto& messages = parent->messages;
  const auto n = static_cast<int64_t>(messages.size());
  if (n == 0) {
    return base::Fail(base::kInvalidArgument, "fork: parent session {} has no messages", parent_id);
  }
  // Picks the last message to copy; an index out of range means the whole history. An index inside
  // a reply moves forward to the end of that reply, so tool results stay with the call before
  // them. With roles user, assistant, tool, user, assistant, index 1 moves to 2 and stops before
  // the user message at 3, giving three messages; index 3 is itself a user message and stays,
  // giving four.
  int64_t cut = (message_index < 0 || message_index >= n) ? n - 1 : message_index;
  if (messages[cut].role != "user") {
    while (cut + 1 < n && messages[cut + 1].role != "user") ++cut;
  }
  const base::WallTime now = clock_.Now();
  // The sent length and the route fields keep their defaults, as no request has been made for the
  // fork yet. SaveSession reads the clock again, so the stored updated_at may be slightly later
  // than the one returned.
  Session fork{.id = base::NewUuid(),
               .name = name.empty() ? parent->name + " (fork)" : std::string(name),
               .messages = {messages.begin(), messages.begin() + cut + 1},
               .model = parent->model,
               .mode = parent->mode,
               .parent_id = std::string(parent_id),
               .created_at = now,
               .updated_at = now};
  if (auto r = SaveSession(ctx, fork); !r) return Wrapped("fork: save", r.error());
  return fork;
}

Result<> SqliteSessionStore::SetRouteActual(const base::Context& ctx, std::string_view id,
                                            std::string_view model, std::string_view provider) {
  // With both names empty the update would change nothing, so no connection is taken. An id
  // without a row also ends in Ok, because the count of changed rows is not checked.
  if (id.empty() || (model.empty() && provider.empty())) return Ok();
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  // Empty parts keep their stored value.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare(R"sql(
UPDATE sessions SET
  model_actual = CASE WHEN ?2 = '' THEN model_actual ELSE ?2 END,
  provider_actual = CASE WHEN ?3 = '' THEN provider_actual ELSE ?3 END
WHERE id = ?1)sql"));
  stmt.Bind(1, id).Bind(2, model).Bind(3, provider);
  return stmt.Run();
}

// ---- Settings ----

Result<std::map<std::string, std::string>> SqliteSessionStore::GetConfig(const base::Context& ctx) {
  auto read = [&]() -> Result<std::map<std::string, std::string>> {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt, conn.Prepare("SELECT key, value FROM config"));
    std::map<std::string, std::string> out;
    for (;;) {
      QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      out.insert_or_assign(stmt.String(0), stmt.String(1));
    }
    return out;
  };
  auto r = read();
  if (!r) return Wrapped("get config", r.error());
  secrets::SecretBox* box = secret_box_.load();
  for (auto it = r->begin(); it != r->end();) {
    // Plain settings pass through, and so does a secret name whose value is not sealed.
    if (!IsSecretSetting(it->first) || !secrets::IsSealed(it->second)) {
      ++it;
      continue;
    }
    auto opened =
        box != nullptr
            ? box->Open(ctx, it->second, it->first)
            : Result<std::string>(base::Error(base::kUnavailable, "no secret box to open it with"));
    if (opened) {
      it->second = std::move(*opened);
      ++it;
    } else {
      base::Log("session", "setting {}: {} — treated as not set", it->first, opened.error().What());
      // The erase call returns the next element, so this branch does not advance the iterator
      // itself. Dropping the entry means callers see a missing key, not the sealed text.
      it = r->erase(it);
    }
  }
  return r;
}

// Both config methods use this test, so the list decides what is sealed and what is opened. The
// ending is matched with its underscore and by case: mail_password qualifies, password and
// password_hint do not. Taking a suffix out would make GetConfig return values already sealed
// under such names unopened.
bool IsSecretSetting(std::string_view key) {
  for (std::string_view suffix : {"_api_key", "_password", "_secret", "_token"}) {
    if (key.ends_with(suffix)) return true;
  }
  return false;
}

Result<> SqliteSessionStore::SetConfig(const base::Context& ctx, std::string_view key,
                                       std::string_view value) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("INSERT INTO config (key, value) VALUES (?1, ?2) "
                                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  std::string stored(value);
  if (secrets::SecretBox* box = secret_box_.load(); box != nullptr && IsSecretSetting(key)) {
    auto sealed = box->Seal(ctx, value, key);
    // Returns before the statement has run, so a failed seal leaves the previous value in place.
    if (!sealed) return base::Fail("set config {}: {}", key, sealed.error().What());
    stored = std::move(*sealed);
  }
  stmt.Bind(1, key).Bind(2, stored);
  return stmt.Run();
}

}  // namespace quorel::session
