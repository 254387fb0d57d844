/*
 * Brings a new or older session database to the current schema by running the same statements at
 * every opening. No version number is consulted, so each step has to be harmless when repeated.
 * The order carries dependencies: tables come before their added columns, columns before the
 * indexes and fills that name them, and the usage totals come last. A column that cannot be added
 * or filled is logged and the run goes on, while most other failures end it.
 */
#include "internal/session/migrate.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/session/store_sql.h"
#include "internal/sqlite/database.h"

namespace quorel::session::internal {
namespace {

using base::Ok;
using base::Result;

// The base shape only. IF NOT EXISTS leaves an existing table as it is, so a column added here
// alone would never reach older databases; new ones belong in kSessionColumns, which is applied to
// new and old databases alike.
constexpr std::string_view kCreateSessions = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id         TEXT PRIMARY KEY,
  name       TEXT NOT NULL DEFAULT '',
  model      TEXT NOT NULL DEFAULT 'deepseek-v4-flash',
  mode       TEXT NOT NULL DEFAULT 'auto',
  messages   TEXT NOT NULL DEFAULT '[]',
  parent_id  TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql";

// Ids of purged sessions: a save that arrives after its session was deleted
// (a turn still running at the time) must not bring it back.
constexpr std::string_view kCreateDeletedSessions =
    "CREATE TABLE IF NOT EXISTS deleted_sessions (id TEXT PRIMARY KEY, deleted_at INTEGER NOT "
    "NULL)";

constexpr std::string_view kCreateConfig =
    "CREATE TABLE IF NOT EXISTS config (key TEXT PRIMARY KEY, value TEXT NOT NULL)";

// One column for ALTER TABLE ADD COLUMN. SQLite accepts NOT NULL there only with a non-null
// default, which the existing rows then read.
struct AddedColumn {
  std::string_view name;
  std::string_view definition;
  std::string_view log_label;  // "migration <label>: <cause>"
};

// parent_id is in the base table as well, so on a new database its ALTER reports a duplicate
// column and is passed over.
constexpr AddedColumn kSessionColumns[] = {
    {"parent_id", "TEXT NOT NULL DEFAULT ''", ""},
    {"messages_count", "INTEGER NOT NULL DEFAULT 0", " messages_count"},
    {"archived", "INTEGER NOT NULL DEFAULT 0", " archived"},
    {"sent_len", "INTEGER NOT NULL DEFAULT 0", " sent_len"},
    {"model_actual", "TEXT NOT NULL DEFAULT ''", " model_actual"},
    {"provider_actual", "TEXT NOT NULL DEFAULT ''", " provider_actual"},
    {"deleted_at", "INTEGER NOT NULL DEFAULT 0", " deleted_at"},
    // The list's preview, kept with every save so a list never reads the
    // histories. NULL on rows written before it existed: filled below.
    {"last_user_message", "TEXT", " last_user_message"},
};

// The two cache token columns are not here; Migrate adds them to new and old tables alike, before
// the back-fill sums them.
constexpr std::string_view kCreateUsage = R"sql(
CREATE TABLE IF NOT EXISTS usage (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id    TEXT NOT NULL,
  ts            TEXT NOT NULL,
  model         TEXT NOT NULL DEFAULT '',
  input_tokens  INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  source        TEXT NOT NULL DEFAULT 'fact'
))sql";

// The primary keys are also what INSERT OR IGNORE in the back-fills tests against, so a total that
// already exists is kept and not doubled.
constexpr std::string_view kCreateAggregates = R"sql(
CREATE TABLE IF NOT EXISTS usage_daily (
  day               TEXT NOT NULL,
  model             TEXT NOT NULL DEFAULT '',
  calls             INTEGER NOT NULL DEFAULT 0,
  input_tokens      INTEGER NOT NULL DEFAULT 0,
  output_tokens     INTEGER NOT NULL DEFAULT 0,
  cache_hit_tokens  INTEGER NOT NULL DEFAULT 0,
  cache_miss_tokens INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (day, model)
);
CREATE TABLE IF NOT EXISTS usage_session (
  session_id        TEXT PRIMARY KEY,
  calls             INTEGER NOT NULL DEFAULT 0,
  input_tokens      INTEGER NOT NULL DEFAULT 0,
  output_tokens     INTEGER NOT NULL DEFAULT 0,
  cache_hit_tokens  INTEGER NOT NULL DEFAULT 0,
  cache_miss_tokens INTEGER NOT NULL DEFAULT 0
);)sql";

// Lists answer from this index alone (it carries every listed column), so a
// list never touches the rows and their multi-megabyte histories.
constexpr std::string_view kCreateListIndex = R"sql(
CREATE INDEX IF NOT EXISTS idx_sessions_list ON sessions(
  archived, deleted_at, updated_at DESC, id, name, model, mode, parent_id, created_at,
  messages_count, last_user_message))sql";

// The first 10 characters of ts are the day, the YYYY-MM-DD part of an ISO timestamp. Grouping
// repeats the table's primary key, so the select gives one row for each key.
constexpr std::string_view kBackfillDaily = R"sql(
INSERT OR IGNORE INTO usage_daily
  (day, model, calls, input_tokens, output_tokens, cache_hit_tokens, cache_miss_tokens)
SELECT substr(ts, 1, 10), model, COUNT(*), SUM(input_tokens), SUM(output_tokens),
       SUM(cache_hit_tokens), SUM(cache_miss_tokens)
FROM usage WHERE source = 'fact' GROUP BY substr(ts, 1, 10), model)sql";

// Uses the same 'fact' filter as the daily fill, so both tables are built from the same usage
// rows.
constexpr std::string_view kBackfillSession = R"sql(
INSERT OR IGNORE INTO usage_session
  (session_id, calls, input_tokens, output_tokens, cache_hit_tokens, cache_miss_tokens)
SELECT session_id, COUNT(*), SUM(input_tokens), SUM(output_tokens),
       SUM(cache_hit_tokens), SUM(cache_miss_tokens)
FROM usage WHERE source = 'fact' GROUP BY session_id)sql";

// SQLite has no ADD COLUMN IF NOT EXISTS and gives this case only a general error code, so the
// message text is what tells it apart.
bool IsDuplicateColumn(const base::Error& e) {
  return e.What().find("duplicate column") != std::string::npos;
}

// Adds the column; true when it was added now (not there before).
bool AddColumn(sqlite::Connection& conn, std::string_view table, const AddedColumn& column,
               std::string_view log_format_prefix) {
  // Tries the change and judges by the outcome instead of looking the columns up first. The names
  // go into the SQL unescaped, so they must be constants, as those in this file are.
  Result<> r = conn.Exec(
      fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column.name, column.definition));
  if (r) return true;
  if (!IsDuplicateColumn(r.error())) {
    // Labels bring their own leading space: "migration" and " archived" give "migration archived:
    // ...", while the empty label of parent_id gives "migration: ...".
    base::Log("session", "{}{}: {}", log_format_prefix, column.log_label, r.error());
  }
  // False covers a column that was already there and one that could not be added; neither is to be
  // filled.
  return false;
}

// A row in usage_daily is taken as the sign that the totals already exist. With no usage recorded
// the selects give no rows, so the tables stay empty and the next opening simply tries again.
Result<> BackfillAggregates(sqlite::Connection& conn) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement count,
                          conn.Prepare("SELECT COUNT(*) FROM usage_daily"));
  QUOREL_ASSIGN_OR_RETURN(bool row, count.Step());
  if (row && count.Int(0) > 0) return Ok();
  QUOREL_RETURN_IF_ERROR(conn.Exec(kBackfillDaily));
  return conn.Exec(kBackfillSession);
}

}  // namespace

Result<> Migrate(sqlite::Connection& conn) {
  QUOREL_RETURN_IF_ERROR(conn.Exec(kCreateSessions));
  (void)conn.Exec(kCreateConfig);

  // These turn true only in the run whose ALTER adds the column, so the full-table updates below
  // do not repeat at every opening.
  bool counts_added = false;
  bool previews_added = false;
  for (const AddedColumn& column : kSessionColumns) {
    const bool added = AddColumn(conn, "sessions", column, "migration");
    if (column.name == "messages_count") counts_added = added;
    if (column.name == "last_user_message") previews_added = added;
  }
  // Rows older than the message count would list 0 messages until their next
  // save; count them once, inside the database.
  if (counts_added) {
    // The JSON functions raise an error on malformed text, which would undo the whole UPDATE. The
    // WHERE passes over such rows and those that hold no array, and they keep the default 0;
    // ["a","b"] gives 2.
    if (auto r = conn.Exec("UPDATE sessions SET messages_count = json_array_length(messages) "
                           "WHERE json_valid(messages) AND json_type(messages) = 'array'");
        !r) {
      base::Log("session", "migration messages_count: {}", r.error());
    }
  }
  if (previews_added) {
    // Needs no WHERE: the column has just been added, so every row still holds NULL.
    if (auto r = conn.Exec(
            fmt::format("UPDATE sessions SET last_user_message = {}", kLastUserMessageSql));
        !r) {
      base::Log("session", "migration last_user_message: {}", r.error());
    }
  }

  // Must follow the column loop, since deleted_at is not in the base table and an index on an
  // unknown column fails.
  QUOREL_RETURN_IF_ERROR(
      conn.Exec("CREATE INDEX IF NOT EXISTS idx_sessions_deleted ON sessions(deleted_at)"));
  QUOREL_RETURN_IF_ERROR(conn.Exec(kCreateUsage));
  // Rows already there read the default 0, so the back-fill's sums are numbers; a sum over NULLs
  // alone would be NULL, which the totals do not accept.
  for (std::string_view column : {"cache_hit_tokens", "cache_miss_tokens"}) {
    Result<> r = conn.Exec(
        fmt::format("ALTER TABLE usage ADD COLUMN {} INTEGER NOT NULL DEFAULT 0", column));
    if (!r && !IsDuplicateColumn(r.error())) {
      base::Log("session", "usage migration {}: {}", column, r.error());
    }
  }
  QUOREL_RETURN_IF_ERROR(
      conn.Exec("CREATE INDEX IF NOT EXISTS idx_usage_session ON usage(session_id)"));
  QUOREL_RETURN_IF_ERROR(conn.Exec("CREATE INDEX IF NOT EXISTS idx_usage_ts ON usage(ts)"));
  QUOREL_RETURN_IF_ERROR(
      conn.Exec("CREATE INDEX IF NOT EXISTS idx_sessions_updated ON sessions(updated_at DESC)"));
  // Needs archived, messages_count and last_user_message from the loop above. IF NOT EXISTS goes
  // by the index name alone, so a changed column list reaches existing databases only under a new
  // name or after a drop.
  QUOREL_RETURN_IF_ERROR(conn.Exec(kCreateListIndex));
  QUOREL_RETURN_IF_ERROR(conn.Exec(
      "CREATE INDEX IF NOT EXISTS idx_sessions_parent ON sessions(parent_id, deleted_at)"));
  QUOREL_RETURN_IF_ERROR(conn.Exec(kCreateAggregates));
  QUOREL_RETURN_IF_ERROR(conn.Exec(kCreateDeletedSessions));
  // Comes last because it reads the cache token columns of usage and writes to the tables made
  // just above.
  return BackfillAggregates(conn);
}

}  // namespace quorel::session::internal
