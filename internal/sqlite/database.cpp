#include "internal/sqlite/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "internal/base/log.h"

namespace quorel::sqlite {

using base::Error;
using base::Ok;
using base::Result;

namespace {

Error ErrorOf(sqlite3* db, int rc) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xff) {
    case SQLITE_INTERRUPT:
      return Error(base::kCancelled, std::move(text));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return Error(base::kUnavailable, std::move(text));
    default:
      return Error(std::move(text));
  }
}

// The context's own error when it has ended (the statement was interrupted
// for it), else the driver's.
Error StepError(sqlite3* db, int rc, const base::Context* ctx) {
  if (ctx != nullptr && ctx->Done()) {
    Result<> err = ctx->Err();
    if (!err) return err.error();
  }
  return ErrorOf(db, rc);
}

}  // namespace

int DefaultPoolSize() {
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::max(2u, 2 * n));
}

struct Connection::Slot {
  ~Slot() {
    interrupt.reset();
    if (db != nullptr) sqlite3_close_v2(db);
  }
  sqlite3* db = nullptr;
  base::Context ctx = base::Context::Background();
  std::optional<std::stop_callback<std::function<void()>>> interrupt;
};

// ---- Statement ----

Statement::Statement(sqlite3* db, sqlite3_stmt* stmt, const base::Context* ctx)
    : db_(db), stmt_(stmt), ctx_(ctx) {}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      ctx_(other.ctx_),
      bind_rc_(other.bind_rc_) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
    ctx_ = other.ctx_;
    bind_rc_ = other.bind_rc_;
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

void Statement::NoteBind(int rc) {
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::Bind(int index, std::string_view text) {
  NoteBind(
      sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::BindBlob(int index, std::string_view bytes) {
  // A zero-length blob still needs a non-null pointer, or SQLite stores NULL.
  static const char kEmpty = 0;
  NoteBind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : bytes.data(), bytes.size(),
                               SQLITE_TRANSIENT));
  return *this;
}

Statement& Statement::Bind(int index, int64_t value) {
  NoteBind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::Bind(int index, double value) {
  NoteBind(sqlite3_bind_double(stmt_, index, value));
  return *this;
}

Statement& Statement::BindNull(int index) {
  NoteBind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Result<bool> Statement::Step() {
  if (bind_rc_ != SQLITE_OK) return Error(fmt::format("bind: {}", sqlite3_errstr(bind_rc_)));
  if (ctx_ != nullptr && ctx_->Done()) return StepError(db_, SQLITE_INTERRUPT, ctx_);
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return StepError(db_, rc, ctx_);
}

Result<> Statement::Run() {
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, Step());
    if (!row) return Ok();
  }
}

void Statement::Reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_rc_ = SQLITE_OK;
}

bool Statement::IsNull(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

int64_t Statement::Int(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::Double(int column) const { return sqlite3_column_double(stmt_, column); }

std::string_view Statement::Text(int column) const {
  const unsigned char* p = sqlite3_column_text(stmt_, column);
  if (p == nullptr) return {};
  return {reinterpret_cast<const char*>(p),
          static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::string Statement::Blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_, column);
  if (p == nullptr) return {};
  return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, column))};
}

// ---- Connection ----

Connection::Connection(Database* owner, std::unique_ptr<Slot> slot)
    : owner_(owner), slot_(std::move(slot)) {}

Connection::Connection(Connection&& other) noexcept
    : owner_(other.owner_), slot_(std::move(other.slot_)) {}

Connection::~Connection() {
  if (!slot_) return;
  slot_->interrupt.reset();
  if (sqlite3_get_autocommit(slot_->db) == 0) {
    sqlite3_exec(slot_->db, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  slot_->ctx = base::Context::Background();
  owner_->Release(std::move(slot_));
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  if (slot_->ctx.Done()) return StepError(slot_->db, SQLITE_INTERRUPT, &slot_->ctx);
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(slot_->db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return StepError(slot_->db, rc, &slot_->ctx);
  }
  return Statement(slot_->db, stmt, &slot_->ctx);
}

Result<> Connection::Exec(std::string_view sql) {
  if (slot_->ctx.Done()) return StepError(slot_->db, SQLITE_INTERRUPT, &slot_->ctx);
  std::string text(sql);
  int rc = sqlite3_exec(slot_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return StepError(slot_->db, rc, &slot_->ctx);
  return Ok();
}

int64_t Connection::Changes() const { return sqlite3_changes64(slot_->db); }

// ---- Transaction ----

Result<Transaction> Begin(Connection& conn) {
  QUOREL_RETURN_IF_ERROR(conn.Exec("BEGIN IMMEDIATE"));
  return Transaction(&conn);
}

void Connection::ReleaseCache() { sqlite3_db_release_memory(slot_->db); }

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() {
  if (conn_ != nullptr) (void)conn_->Exec("ROLLBACK");
}

Result<> Transaction::Commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return base::Fail(base::kInternal, "commit: transaction already ended");
  Result<> r = conn->Exec("COMMIT");
  // A failed COMMIT leaves the transaction open; end it so the connection is usable.
  if (!r) (void)conn->Exec("ROLLBACK");
  return r;
}

// ---- Database ----

Database::Database(std::filesystem::path path, DatabaseOptions options)
    : path_(std::move(path)), options_(options) {}

Database::~Database() { (void)Close(); }

namespace {

// Gives the file to its owner alone when it is ours and others may read it.
void OwnerOnly(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || !S_ISREG(st.st_mode)) return;
  if ((st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
}

// The database holds the user's conversations: it is created readable by
// the user alone, and an older file made readable by others is tightened,
// with its journals (SQLite gives new journals the database's mode).
void MakePrivate(const std::filesystem::path& path) {
  if (path.empty() || path == ":memory:") return;
  // O_NOFOLLOW: a database planted as a link is refused below, and what it
  // points at is neither created nor has its mode changed here.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // the open below reports why
  OwnerOnly(fd);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    std::string journal = path.string() + suffix;
    int jfd = ::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
    if (jfd < 0) continue;
    OwnerOnly(jfd);
    ::close(jfd);
  }
}

// Every connection may cache up to 64 MB of pages, and a pool holds many
// connections to each database: a program that runs for days would keep
// growing with its databases. SQLite keeps all its memory in the process near
// this mark by reusing cached pages; a page it no longer holds is read again
// from the system's file cache.
constexpr int64_t kSoftHeapLimit = int64_t{8} << 20;

}  // namespace

Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& path,
                                                 DatabaseOptions options) {
  static std::once_flag limit_once;
  std::call_once(limit_once, [] { sqlite3_soft_heap_limit64(kSoftHeapLimit); });
  if (options.max_connections < 1) options.max_connections = 1;
  MakePrivate(path);
  std::unique_ptr<Database> db(new Database(path, options));
  QUOREL_ASSIGN_OR_RETURN(std::unique_ptr<Connection::Slot> first, db->OpenSlot());
  db->open_ = 1;
  db->idle_.push_back(std::move(first));
  return db;
}

Result<std::unique_ptr<Connection::Slot>> Database::OpenSlot() {
  auto slot = std::make_unique<Connection::Slot>();
  // SQLITE_OPEN_NOFOLLOW refuses a link anywhere in the name it is given:
  // the folder is given resolved (a folder above the database may be a link
  // of the user's), so what it refuses is a database file that is a link.
  std::filesystem::path open_path = path_;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (!path_.empty() && path_ != ":memory:") {
    flags |= SQLITE_OPEN_NOFOLLOW;
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::canonical(
        path_.has_parent_path() ? path_.parent_path() : std::filesystem::path("."), ec);
    if (!ec) open_path = folder / path_.filename();
  }
  int rc = sqlite3_open_v2(open_path.c_str(), &slot->db, flags, nullptr);
  std::error_code link_ec;
  if (rc != SQLITE_OK && std::filesystem::is_symlink(path_, link_ec)) {
    return base::Error(
        kCannotOpen,
        fmt::format("{}: the database file is a symbolic link — refused", path_.string()));
  }
  if (rc != SQLITE_OK) {
    return base::Error(kCannotOpen,
                       slot->db != nullptr ? sqlite3_errmsg(slot->db) : sqlite3_errstr(rc));
  }
  for (std::string_view pragma : kPragmas) {
    std::string text(pragma);
    rc = sqlite3_exec(slot->db, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return Error::WithCause(fmt::format("pragma {}: {}", pragma, sqlite3_errmsg(slot->db)),
                              ErrorOf(slot->db, rc));
    }
  }
  return slot;
}

Result<Connection> Database::Acquire(const base::Context& ctx) {
  std::unique_ptr<Connection::Slot> slot;
  {
    std::unique_lock lock(mu_);
    const bool ready = ctx.Wait(
        cv_, lock, [&] { return closed_ || !idle_.empty() || open_ < options_.max_connections; });
    if (!ready) {
      Result<> err = ctx.Err();
      return err ? Error(base::kCancelled) : err.error();
    }
    if (closed_) return base::Fail(base::kClosed, "database {} is closed", path_.string());
    if (!idle_.empty()) {
      slot = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;
    }
  }
  if (!slot) {
    auto opened = OpenSlot();
    if (!opened) {
      std::lock_guard lock(mu_);
      --open_;
      cv_.notify_one();
      return opened.error();
    }
    slot = std::move(opened).value();
  }
  slot->ctx = ctx;
  sqlite3* db = slot->db;
  slot->interrupt.emplace(ctx.StopToken(), std::function<void()>([db] { sqlite3_interrupt(db); }));
  return Connection(this, std::move(slot));
}

void Database::Release(std::unique_ptr<Connection::Slot> slot) {
  std::lock_guard lock(mu_);
  if (closed_) {
    --open_;
    return;  // slot closes as it goes
  }
  idle_.push_back(std::move(slot));
  cv_.notify_one();
}

Result<> Database::Close() {
  std::vector<std::unique_ptr<Connection::Slot>> idle;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Ok();
    closed_ = true;
    idle.swap(idle_);
    open_ -= static_cast<int>(idle.size());
    cv_.notify_all();
  }
  Result<> result = Ok();
  for (auto& slot : idle) {
    int rc = sqlite3_close_v2(slot->db);
    if (rc != SQLITE_OK && result) result = ErrorOf(nullptr, rc);
    slot->db = nullptr;
  }
  return result;
}

}  // namespace quorel::sqlite
