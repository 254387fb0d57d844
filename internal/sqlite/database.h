#pragma once
// A pool of SQLite connections to one database file, each configured with the
// same pragmas, plus prepared statements with bound parameters and
// transactions. Values always travel as bound parameters, never inside SQL
// text. Database is thread-safe; a Connection and its statements belong to
// one thread at a time.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quorel::sqlite {

// Run on every new connection, in this order: write-ahead log, normal
// synchronisation, a 5-second busy wait and a 64,000 KiB page cache.
inline constexpr std::string_view kPragmas[] = {
    "PRAGMA journal_mode=WAL",
    "PRAGMA synchronous=NORMAL",
    "PRAGMA busy_timeout=5000",
    "PRAGMA cache_size=-64000",
};

// The database file could not be opened (as opposed to configured).
inline constexpr base::ErrorId kCannotOpen{"cannot open database"};

// Twice the processors available at start (at least 2).
int DefaultPoolSize();

struct DatabaseOptions {
  // Most connections open at once; callers beyond it wait for a free one.
  int max_connections = DefaultPoolSize();
};

class Database;

// One prepared statement. Parameters are numbered from 1, columns from 0.
// Column values read as text stay valid until the next Step, Reset or the
// statement's end.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  Statement& Bind(int index, std::string_view text);
  Statement& Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Statement& Bind(int index, int64_t value);
  Statement& Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Statement& Bind(int index, double value);
  Statement& BindNull(int index);
  // Bytes stored as a BLOB (the SQL length() of it counts bytes).
  Statement& BindBlob(int index, std::string_view bytes);

  // Advances to the next row: true when a row is ready, false when done. A
  // failed bind before it is reported here.
  base::Result<bool> Step();
  // Steps until done, for statements that return no rows.
  base::Result<> Run();
  // Makes the statement ready to run again with new bindings.
  void Reset();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  double Double(int column) const;
  std::string_view Text(int column) const;
  std::string String(int column) const { return std::string(Text(column)); }
  // A column's bytes as stored (a BLOB, or a text's bytes); empty for NULL.
  std::string Blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt, const base::Context* ctx);
  // Errors carry kCancelled for an interrupt and kUnavailable for a busy or
  // locked database; the driver's message is the text.
  void NoteBind(int rc);

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  const base::Context* ctx_ = nullptr;
  int bind_rc_ = 0;  // first failed bind, reported by Step
};

// A connection leased from a Database; goes back to the pool when destroyed
// (rolling back a transaction left open). While leased, the end of the
// acquiring context interrupts the statement running on it.
class Connection {
 public:
  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  // One statement; kCancelled/kDeadlineExceeded when the context has ended.
  base::Result<Statement> Prepare(std::string_view sql);
  // Runs SQL text without parameters (schema statements, several allowed).
  base::Result<> Exec(std::string_view sql);
  // Rows changed by the last finished INSERT, UPDATE or DELETE.
  int64_t Changes() const;
  // Lets go of the pages this connection caches and no statement is using
  // (after writing pages nothing will read soon); they are read again from
  // the file when needed.
  void ReleaseCache();

 private:
  friend class Database;
  struct Slot;
  Connection(Database* owner, std::unique_ptr<Slot> slot);

  Database* owner_;
  std::unique_ptr<Slot> slot_;  // heap-held so statements keep stable pointers into it
};

// BEGIN IMMEDIATE on construction (through Begin); rolled back when destroyed
// without Commit.
class Transaction {
 public:
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();

  base::Result<> Commit();

 private:
  friend base::Result<Transaction> Begin(Connection& conn);
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

// Starts a write transaction (taking the write lock at once, so two writers
// never deadlock upgrading their read locks).
base::Result<Transaction> Begin(Connection& conn);

class Database {
 public:
  // Opens (creating) the file and configures a first connection. Errors: the
  // driver's message with identity kCannotOpen when the file cannot be opened;
  // "pragma <statement>: <cause>" when a setting fails.
  static base::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& path,
                                                      DatabaseOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // A free connection, opening one when the pool allows; waits for one
  // otherwise. Fails with the context's error, kClosed after Close, or the
  // open/pragma error of a new connection.
  base::Result<Connection> Acquire(const base::Context& ctx);

  // Closes every connection; leases still out are closed when returned.
  // Returns the first close error. Later calls do nothing.
  base::Result<> Close();

  const std::filesystem::path& path() const { return path_; }

 private:
  friend class Connection;
  Database(std::filesystem::path path, DatabaseOptions options);
  base::Result<std::unique_ptr<Connection::Slot>> OpenSlot();
  void Release(std::unique_ptr<Connection::Slot> slot);

  const std::filesystem::path path_;
  const DatabaseOptions options_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::vector<std::unique_ptr<Connection::Slot>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

}  // namespace quorel::sqlite
