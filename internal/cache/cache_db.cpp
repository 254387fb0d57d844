/*
 * Keeps cached answers in one SQLite table with a unique fingerprint for each row. Every operation
 * acquires a connection and runs its SQL on it, so no statement is shared between calls. Open does
 * not create the table, so Migrate has to run before the other calls on a new file. Migrate,
 * Insert and Stats report errors, while the lookups turn a failure into an empty result and
 * UpdateHit drops it.
 */
#include "internal/cache/cache_db.h"

#include <utility>

#include "internal/sqlite/database.h"

namespace quorel::cache {
namespace {

using base::Ok;
using base::Result;

// IF NOT EXISTS lets this run on every start, but it leaves an existing table as it is: a column
// added here would not reach older files. The UNIQUE fingerprint is what the ON CONFLICT clause in
// Insert depends on.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS ssm_cache (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
  fingerprint TEXT NOT NULL UNIQUE,
  query       TEXT NOT NULL,
  response    TEXT NOT NULL,
  model       TEXT DEFAULT '',
  tokens_in   INTEGER DEFAULT 0,
  tokens_out  INTEGER DEFAULT 0,
  hit_count   INTEGER DEFAULT 1,
  created_at  TEXT DEFAULT CURRENT_TIMESTAMP,
  last_hit_at TEXT DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_cache_fingerprint ON ssm_cache(fingerprint);
CREATE INDEX IF NOT EXISTS idx_cache_hit ON ssm_cache(hit_count DESC);
)sql";

// The order must match the column numbers 0 to 9 in ReadEntry.
constexpr std::string_view kColumns =
    "id, fingerprint, query, response, model, tokens_in, tokens_out, hit_count, created_at, "
    "last_hit_at";

// Call only after Step has reported a row. Columns count from 0, whereas bound parameters count
// from 1.
Entry ReadEntry(const sqlite::Statement& stmt) {
  return Entry{.id = stmt.Int(0),
               .fingerprint = stmt.String(1),
               .query = stmt.String(2),
               .response = stmt.String(3),
               .model = stmt.String(4),
               .tokens_in = stmt.Int(5),
               .tokens_out = stmt.Int(6),
               .hit_count = stmt.Int(7),
               .created_at = stmt.String(8),
               .last_hit_at = stmt.String(9)};
}

}  // namespace

DB::DB(std::unique_ptr<sqlite::Database> db) : db_(std::move(db)) {}

// A destructor cannot return the error; call Close first if it matters.
DB::~DB() { (void)Close(); }

Result<std::unique_ptr<DB>> DB::Open(const std::filesystem::path& path) {
  auto db = sqlite::Database::Open(path);
  if (!db) {
    if (db.error().Is(sqlite::kCannotOpen)) return db.error().Wrap("open cache db");
    return db.error();  // "pragma <statement>: <cause>"
  }
  // The constructor is private, so std::make_unique could not reach it.
  return std::unique_ptr<DB>(new DB(std::move(db).value()));
}

Result<> DB::Migrate(const base::Context& ctx) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  return conn.Exec(kSchema);
}

Result<> DB::Insert(const base::Context& ctx, std::string_view fingerprint, std::string_view query,
                    std::string_view response, std::string_view model, int64_t tokens_in,
                    int64_t tokens_out, std::string_view now) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  // A new row starts at hit_count 1, so the count includes the first use. Storing the same
  // fingerprint twice leaves one row with a count of 2, the first response and the later
  // last_hit_at. ?7 fills both time columns of a new row.
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT INTO ssm_cache (fingerprint, query, response, model, tokens_in, "
                   "tokens_out, hit_count, created_at, last_hit_at) "
                   "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, ?7) "
                   "ON CONFLICT(fingerprint) DO UPDATE SET hit_count = hit_count + 1, "
                   "last_hit_at = excluded.last_hit_at"));
  stmt.Bind(1, fingerprint)
      .Bind(2, query)
      .Bind(3, response)
      .Bind(4, model)
      .Bind(5, tokens_in)
      .Bind(6, tokens_out)
      .Bind(7, now);
  return stmt.Run();
}

// A failure looks the same as a missing entry, so the caller sees a cache miss in both cases.
std::optional<Entry> DB::GetByFingerprint(const base::Context& ctx, std::string_view fingerprint) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return std::nullopt;
  auto stmt =
      conn->Prepare(fmt::format("SELECT {} FROM ssm_cache WHERE fingerprint = ?1", kColumns));
  if (!stmt) return std::nullopt;
  stmt->Bind(1, fingerprint);
  auto row = stmt->Step();
  if (!row || !*row) return std::nullopt;
  return ReadEntry(*stmt);
}

std::vector<Entry> DB::GetAll(const base::Context& ctx) {
  std::vector<Entry> entries;
  auto conn = db_->Acquire(ctx);
  if (!conn) return entries;
  auto stmt =
      conn->Prepare(fmt::format("SELECT {} FROM ssm_cache ORDER BY hit_count DESC", kColumns));
  if (!stmt) return entries;
  for (;;) {
    auto row = stmt->Step();
    // An error ends the loop just as the last row does, and the entries read so far are returned.
    if (!row || !*row) break;
    entries.push_back(ReadEntry(*stmt));
  }
  return entries;
}

// An id that is not in the table matches no row and changes nothing.
void DB::UpdateHit(const base::Context& ctx, int64_t id, std::string_view now) {
  auto conn = db_->Acquire(ctx);
  if (!conn) return;
  auto stmt = conn->Prepare(
      "UPDATE ssm_cache SET hit_count = hit_count + 1, last_hit_at = ?1 WHERE id = ?2");
  if (!stmt) return;
  stmt->Bind(1, now).Bind(2, id);
  (void)stmt->Run();
}

Result<cache::Stats> DB::Stats(const base::Context& ctx) {
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, db_->Acquire(ctx));
  // SUM over an empty table is NULL, which COALESCE turns into 0. Tokens are added once per entry,
  // not once per hit.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare("SELECT COUNT(*), COALESCE(SUM(hit_count), 0), "
                                       "COALESCE(SUM(tokens_in + tokens_out), 0) FROM ssm_cache"));
  QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
  cache::Stats stats;
  if (!row) return stats;
  stats.total_entries = stmt.Int(0);
  stats.total_hits = stmt.Int(1);
  stats.tokens_saved = stmt.Int(2);
  // Each entry's first use is one of its hits, so hits minus entries are the reuses: 4 entries
  // with 10 hits give 6 / 10 = 0.6. The guard leaves the rate at 0 for an empty table instead of
  // dividing by zero.
  if (stats.total_entries > 0 && stats.total_hits > 0) {
    stats.hit_rate = static_cast<double>(stats.total_hits - stats.total_entries) /
                     static_cast<double>(stats.total_hits);
  }
  return stats;
}

Result<> DB::Close() {
  if (!db_) return Ok();
  return db_->Close();
}

}  // namespace quorel::cache
