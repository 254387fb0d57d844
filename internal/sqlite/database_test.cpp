#include "internal/sqlite/database.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/testing/temp_dir.h"

namespace quorel::sqlite {
namespace {

using base::testing::TempDir;
using namespace std::chrono_literals;

// Opens a database for tests that need it to succeed. The check is EXPECT because gtest's ASSERT
// macros work only in functions returning void; a failure is therefore recorded with the driver's
// message before value() is reached.
std::unique_ptr<Database> MustOpen(const std::filesystem::path& path,
                                   DatabaseOptions options = {}) {
  auto db = Database::Open(path, options);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().What());
  return std::move(db).value();
}

// Returns the first column of the first row and ignores further rows, so the query must yield at
// least one. String() copies the text, which would otherwise end with the local statement.
std::string QueryText(Connection& conn, std::string_view sql) {
  auto stmt = conn.Prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().What();
  auto row = stmt->Step();
  EXPECT_TRUE(row.has_value() && *row);
  return stmt->String(0);
}

TEST(DatabaseTest, EveryPooledConnectionGetsThePragmas) {
  TempDir tmp;
  auto db = MustOpen(tmp / "a.db", {.max_connections = 3});
  const auto ctx = base::Context::Background();
  // Holding the leases makes the pool open three separate connections; returning each one first
  // would let the next Acquire hand the same one out again.
  std::vector<Connection> held;
  for (int i = 0; i < 3; ++i) {
    auto conn = db->Acquire(ctx);
    ASSERT_TRUE(conn.has_value()) << conn.error().What();
    held.push_back(std::move(conn).value());
  }
  for (Connection& conn : held) {
    EXPECT_EQ(QueryText(conn, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(QueryText(conn, "PRAGMA synchronous"), "1");  // NORMAL
    EXPECT_EQ(QueryText(conn, "PRAGMA busy_timeout"), "5000");
    EXPECT_EQ(QueryText(conn, "PRAGMA cache_size"), "-64000");
  }
}

// Each connection's page cache may grow to 64 MB; all of SQLite's memory in
// the process stays near 8 MB however large the databases and pools are.
TEST(DatabaseTest, CachedPagesStayBoundedAcrossConnectionsAndDatabases) {
  TempDir tmp;
  const auto ctx = base::Context::Background();
  std::vector<std::unique_ptr<Database>> dbs;
  for (int d = 0; d < 2; ++d) {
    // Each file gets 12,000 rows of 1,000 characters (500 random bytes in hex), about 12 MB. Eight
    // connections each caching a whole file would need around 96 MB, far above the limit checked
    // at the end.
    dbs.push_back(MustOpen(tmp / ("big" + std::to_string(d) + ".db"), {.max_connections = 4}));
    auto conn = dbs.back()->Acquire(ctx);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("CREATE TABLE t (v TEXT);"
                           "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c"
                           " WHERE i < 12000) INSERT INTO t SELECT hex(randomblob(500)) FROM c")
                    .has_value());
  }
  for (auto& db : dbs) {
    std::vector<Connection> held;  // every connection of the pool reads every page
    for (int c = 0; c < 4; ++c) {
      auto conn = db->Acquire(ctx);
      ASSERT_TRUE(conn.has_value());
      // 12,000 rows times 1,000 characters gives 12,000,000. Summing the lengths makes the
      // connection go through the whole table.
      EXPECT_EQ(QueryText(*conn, "SELECT sum(length(v)) FROM t"), "12000000");
      held.push_back(std::move(conn).value());
    }
  }
  // The leases are back in their pools by now, but dbs keeps both databases open. The limit is 10
  // MiB, which leaves some room above the expected 8 MB.
  EXPECT_LT(sqlite3_memory_used(), int64_t{10} << 20);
}

// A connection that wrote pages nothing reads soon (a session saved after
// every step) lets them go; the pool's memory does not grow with the file.
TEST(DatabaseTest, ReleasedCacheHoldsNoPagesUntilTheNextRead) {
  TempDir tmp;
  auto db = MustOpen(tmp / "a.db");
  auto conn = db->Acquire(base::Context::Background());
  ASSERT_TRUE(conn.has_value());
  // Writes about 2 MB (2,000 rows of 1,000 characters), enough cached pages for the drop of more
  // than 1 MiB expected below.
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (v TEXT);"
                         "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c"
                         " WHERE i < 2000) INSERT INTO t SELECT hex(randomblob(500)) FROM c")
                  .has_value());
  const int64_t full = sqlite3_memory_used();
  conn->ReleaseCache();
  const int64_t released = sqlite3_memory_used();
  EXPECT_LT(released, full - (int64_t{1} << 20));
  // The rows must still be readable after the release: dropping cached pages costs a new read from
  // the file, not data.
  EXPECT_EQ(QueryText(*conn, "SELECT count(*) FROM t"), "2000");
}

TEST(DatabaseTest, ValuesTravelAsParameters) {
  TempDir tmp;
  auto db = MustOpen(tmp / "a.db");
  auto conn = db->Acquire(base::Context::Background());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (k TEXT, n INTEGER, x REAL, z TEXT)").has_value());
  // If this were pasted into the INSERT, the quote and parenthesis would close the value list and
  // the rest would run as SQL. The newline, double quote and two-byte UTF-8 character check that
  // the text also comes back byte for byte.
  const std::string hostile = "x'); DROP TABLE t; --\n\"\xd0\x96";
  {
    auto ins = conn->Prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
    ASSERT_TRUE(ins.has_value());
    // 1 << 40 does not fit in 32 bits, so a narrowed integer would be noticed. 0.25 is exact in
    // binary, which lets the test compare the double with plain equality.
    ins->Bind(1, hostile).Bind(2, int64_t{1} << 40).Bind(3, 0.25).BindNull(4);
    ASSERT_TRUE(ins->Run().has_value());
    EXPECT_EQ(conn->Changes(), 1);
  }
  auto sel = conn->Prepare("SELECT k, n, x, z FROM t WHERE k = ?1");
  ASSERT_TRUE(sel.has_value());
  sel->Bind(1, hostile);
  auto row = sel->Step();
  ASSERT_TRUE(row.has_value() && *row);
  EXPECT_EQ(sel->Text(0), hostile);
  EXPECT_EQ(sel->Int(1), int64_t{1} << 40);
  EXPECT_EQ(sel->Double(2), 0.25);
  EXPECT_TRUE(sel->IsNull(3));
  // A NULL reads as empty text, so IsNull is what tells it apart from a stored empty string.
  EXPECT_EQ(sel->Text(3), "");
  EXPECT_FALSE(*sel->Step());
}

TEST(DatabaseTest, BlobsKeepEveryByte) {
  TempDir tmp;
  auto db = MustOpen(tmp / "a.db");
  auto conn = db->Acquire(base::Context::Background());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Exec("CREATE TABLE b (v BLOB)").has_value());
  // The length is given because the literal starts with a zero byte; built from a plain C string,
  // the value would be empty.
  const std::string bytes("\0\xff\x01\0z", 5);
  // The empty value is the edge case: SQLite binds NULL when it is handed a null data pointer,
  // even with length 0, so an empty blob needs its own check.
  for (const std::string& v : {bytes, std::string()}) {
    auto ins = conn->Prepare("INSERT INTO b VALUES (?1)");
    ASSERT_TRUE(ins.has_value());
    ins->BindBlob(1, v);
    ASSERT_TRUE(ins->Run().has_value());
  }
  // Rowid order is insertion order here, so the five-byte value comes first and the empty one
  // second.
  auto sel = conn->Prepare("SELECT v, length(v), typeof(v) FROM b ORDER BY rowid");
  ASSERT_TRUE(sel.has_value());
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->Blob(0), bytes);
  EXPECT_EQ(sel->Int(1), 5);
  EXPECT_EQ(sel->Text(2), "blob");
  ASSERT_TRUE(*sel->Step());
  EXPECT_EQ(sel->Blob(0), "");
  EXPECT_EQ(sel->Text(2), "blob");  // empty, not NULL
}

TEST(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  TempDir tmp;
  auto db = MustOpen(tmp / "a.db");
  auto conn = db->Acquire(base::Context::Background());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (n INTEGER)").has_value());
  {
    // Not committed: tx ends with this block while conn lives on, so the insert of 1 must be
    // undone before the next Begin.
    auto tx = Begin(*conn);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (1)").has_value());
  }
  {
    auto tx = Begin(*conn);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  // Joining the values shows which rows survived, not just how many: "1,2" would mean the first
  // transaction had been kept.
  EXPECT_EQ(QueryText(*conn, "SELECT group_concat(n) FROM t"), "2");
}

TEST(DatabaseTest, ConnectionReturnedWithOpenTransactionIsRolledBack) {
  TempDir tmp;
  // With a pool of one, the second lease cannot come from another connection. That matters because
  // another connection would not see the uncommitted row and would report 0 even if the
  // transaction were still open.
  auto db = MustOpen(tmp / "a.db", {.max_connections = 1});
  const auto ctx = base::Context::Background();
  {
    auto conn = db->Acquire(ctx);
    ASSERT_TRUE(
        conn->Exec("CREATE TABLE t (n INTEGER); BEGIN; INSERT INTO t VALUES (1);").has_value());
  }
  auto conn = db->Acquire(ctx);
  ASSERT_TRUE(conn.has_value());
  EXPECT_EQ(QueryText(*conn, "SELECT count(*) FROM t"), "0");
  // SQLite refuses BEGIN inside a transaction, so a successful Begin proves that the earlier one
  // has ended.
  EXPECT_TRUE(Begin(*conn).has_value()) << "no transaction left open";
}

TEST(DatabaseTest, EndedContextInterruptsARunningStatement) {
  TempDir tmp;
  auto db = MustOpen(tmp / "a.db");
  // The same 50 ms cover Acquire and Prepare, which must finish before the deadline for the Step
  // below to be what gets interrupted.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 50ms);
  auto conn = db->Acquire(ctx);
  ASSERT_TRUE(conn.has_value());
  // The recursion has no end condition and max(x) needs every row before it can return one, so
  // Step can finish only by being interrupted.
  auto stmt = conn->Prepare(
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT max(x) FROM c");
  ASSERT_TRUE(stmt.has_value());
  auto row = stmt->Step();
  ASSERT_FALSE(row.has_value());
  // The interrupt has to be reported as the context's own reason, a passed deadline, rather than
  // as a plain cancellation.
  EXPECT_TRUE(row.error().Is(base::kDeadlineExceeded)) << row.error().What();
  cancel();
}

TEST(DatabaseTest, AcquireWaitsForAFreeConnectionWithinItsContext) {
  TempDir tmp;
  auto db = MustOpen(tmp / "a.db", {.max_connections = 1});
  // Keeps the pool's single connection leased until the test ends, so the second Acquire has
  // nothing to wait for but its 20 ms deadline.
  auto held = db->Acquire(base::Context::Background());
  ASSERT_TRUE(held.has_value());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 20ms);
  auto second = db->Acquire(ctx);
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().Is(base::kDeadlineExceeded));
  cancel();
}

TEST(DatabaseTest, OpenErrorsAndClose) {
  TempDir tmp;
  // SQLite creates a missing database file but not a missing folder, so this open must fail with
  // the driver's message.
  auto missing = Database::Open(tmp / "no-such-folder" / "a.db");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().What().find("unable to open"), std::string::npos)
      << missing.error().What();

  auto db = MustOpen(tmp / "a.db");
  ASSERT_TRUE(db->Close().has_value());
  auto conn = db->Acquire(base::Context::Background());
  ASSERT_FALSE(conn.has_value());
  EXPECT_TRUE(conn.error().Is(base::kClosed));
  // Closing again is not an error; it must succeed without doing anything.
  EXPECT_TRUE(db->Close().has_value());
}

// A database file planted as a link (a cloned workspace's teamchat.db, say)
// is refused, and what it points at is neither written, created nor has its
// mode changed; a folder above the database that is a link is the user's
// own arrangement and is fine.
TEST(DatabaseTest, ALinkedDatabaseFileIsRefused) {
  TempDir tmp;
  // An empty file is a valid new database to SQLite, so an open that followed the link could write
  // to it. Its unchanged size of 0 is checked later.
  tmp.Write("elsewhere/empty.db", "");
  ASSERT_EQ(::chmod((tmp / "elsewhere/empty.db").c_str(), 0644), 0);
  std::filesystem::create_directories(tmp / "state");
  std::filesystem::create_symlink(tmp / "elsewhere/empty.db", tmp / "state/linked.db");
  // The target does not exist, so following this link with a creating open would make none.db
  // appear.
  std::filesystem::create_symlink(tmp / "elsewhere/none.db", tmp / "state/dangling.db");
  for (const char* name : {"linked.db", "dangling.db"}) {
    SCOPED_TRACE(name);
    // Two outcomes are accepted: Open fails with a message mentioning the link, or it succeeds and
    // the first write fails.
    auto db = Database::Open(tmp / "state" / name);
    if (db) {
      auto conn = (*db)->Acquire(base::Context::Background());
      ASSERT_TRUE(conn.has_value());
      EXPECT_FALSE(conn->Exec("CREATE TABLE t(x)").has_value());
    } else {
      EXPECT_NE(db.error().What().find("link"), std::string::npos) << db.error().What();
    }
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "elsewhere/empty.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(std::filesystem::exists(tmp / "elsewhere/none.db"));

  // Here the link is the folder, not the database file, so opening must work and real.db must
  // appear as a regular file in the folder behind it.
  std::filesystem::create_directory_symlink(tmp / "state", tmp / "alias");
  auto through = MustOpen(tmp / "alias/real.db");
  auto conn = through->Acquire(base::Context::Background());
  ASSERT_TRUE(conn.has_value());
  EXPECT_TRUE(conn->Exec("CREATE TABLE t(x)").has_value());
  EXPECT_TRUE(std::filesystem::is_regular_file(tmp / "state/real.db"));
}

// The conversations are the user's alone: a new database and its journals
// are 0600 whatever the umask, and an older file others could read is
// tightened when it is opened.
TEST(DatabaseTest, TheFileAndItsJournalsAreReadableByTheUserAlone) {
  TempDir tmp;
  // Under 022 a file created with ordinary permissions is readable by group and others, so 0600
  // below cannot come from a strict umask. The umask belongs to the whole process, hence the saved
  // value.
  const mode_t old_umask = ::umask(022);
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  {
    auto db = MustOpen(tmp / "new.db");
    auto conn = db->Acquire(base::Context::Background());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Exec("CREATE TABLE t(x)").has_value());
    ASSERT_TRUE(conn->Exec("INSERT INTO t VALUES (1)").has_value());
    // Checked while the connection is still open, because SQLite normally removes the -wal and
    // -shm files when the last connection closes.
    for (const char* name : {"new.db", "new.db-wal", "new.db-shm"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(mode(tmp / name), 0600u);
    }
  }
  tmp.Write("old.db", "");
  tmp.Write("old.db-wal", "");
  // Modes are set explicitly since the umask would otherwise decide them; opening must then
  // tighten both the database and the journal already lying beside it.
  ASSERT_EQ(::chmod((tmp / "old.db").c_str(), 0644), 0);
  ASSERT_EQ(::chmod((tmp / "old.db-wal").c_str(), 0664), 0);
  auto old = MustOpen(tmp / "old.db");
  EXPECT_EQ(mode(tmp / "old.db"), 0600u);
  EXPECT_EQ(mode(tmp / "old.db-wal"), 0600u);
  ::umask(old_umask);
}

TEST(DatabaseConcurrencyTest, WritersOnAPoolDoNotLoseRows) {
  TempDir tmp;
  auto db = MustOpen(tmp / "a.db", {.max_connections = 4});
  {
    auto conn = db->Acquire(base::Context::Background());
    ASSERT_TRUE(conn->Exec("CREATE TABLE t (n INTEGER)").has_value());
  }
  // Twice as many threads as connections, so Acquire has to make threads wait as well as SQLite's
  // write lock.
  constexpr int kThreads = 8;
  constexpr int kRows = 50;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        auto conn = db->Acquire(base::Context::Background());
        if (!conn) {
          ++failures;
          continue;
        }
        auto tx = Begin(*conn);
        auto ins = conn->Prepare("INSERT INTO t VALUES (?1)");
        // The conditions run left to right and stop at the first failure, so Commit happens only
        // after a successful insert. Otherwise tx rolls back at the end of the iteration, before
        // conn returns to the pool. Values are distinct: thread 3, row 7 stores 3007.
        if (!tx || !ins || !ins->Bind(1, t * 1000 + i).Run() || !tx->Commit()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto conn = db->Acquire(base::Context::Background());
  // 8 threads times 50 rows must leave exactly 400.
  EXPECT_EQ(QueryText(*conn, "SELECT count(*) FROM t"), std::to_string(kThreads * kRows));
}

}  // namespace
}  // namespace quorel::sqlite
