#include "internal/teamchat/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <set>
#include <utility>

#include <openssl/sha.h>

#include "internal/base/digest.h"
#include "internal/base/errno_error.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/unique_fd.h"
#include "internal/secrets/secret_box.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/lan_cert.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::teamchat {
namespace {

using base::Ok;
using base::Result;

constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys (
  kind TEXT PRIMARY KEY,
  key_material BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  relay_url TEXT NOT NULL,
  policy_json TEXT,
  created_at INTEGER NOT NULL,
  last_seq INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS members (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  identity_pub BLOB,
  x25519_pub BLOB,
  role TEXT NOT NULL,
  status TEXT NOT NULL,
  profile TEXT,
  PRIMARY KEY (room_id, user_id)
);
CREATE TABLE IF NOT EXISTS pins (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  fp TEXT NOT NULL,
  profile TEXT,
  first_seen INTEGER NOT NULL,
  accepted INTEGER NOT NULL DEFAULT 0,
  rejected INTEGER NOT NULL DEFAULT 0,
  accepted_source TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (room_id, user_id)
);
CREATE TABLE IF NOT EXISTS events (
  room_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  event_id TEXT NOT NULL,
  event_json TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (room_id, seq),
  UNIQUE (room_id, event_id)
);
-- What the timeline's listing shows of a stored event, written beside it:
-- the event without its body, sealed copies and signature, the body's first
-- bytes and its whole size, so a long row is never read to list it.
CREATE TABLE IF NOT EXISTS event_heads (
  room_id TEXT NOT NULL,
  event_id TEXT NOT NULL,
  slim_json TEXT NOT NULL,
  head BLOB NOT NULL,
  body_size INTEGER NOT NULL,
  PRIMARY KEY (room_id, event_id)
) WITHOUT ROWID;
-- A stored event changed or removed without its head loses the head: the
-- listing then reads the whole row, and writes the head again.
CREATE TRIGGER IF NOT EXISTS event_head_changed AFTER UPDATE OF event_json ON events BEGIN
  DELETE FROM event_heads WHERE room_id = old.room_id AND event_id = old.event_id;
END;
CREATE TRIGGER IF NOT EXISTS event_head_removed AFTER DELETE ON events BEGIN
  DELETE FROM event_heads WHERE room_id = old.room_id AND event_id = old.event_id;
END;
CREATE TABLE IF NOT EXISTS lan_pins (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  fp TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  PRIMARY KEY (room_id, user_id)
);
CREATE TABLE IF NOT EXISTS watermarks (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  delivered_seq INTEGER NOT NULL DEFAULT 0,
  read_seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (room_id, user_id)
);
CREATE TABLE IF NOT EXISTS presence (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  status TEXT NOT NULL,
  PRIMARY KEY (room_id, user_id)
);
CREATE TABLE IF NOT EXISTS desired_presence (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  status TEXT NOT NULL,
  PRIMARY KEY (room_id, user_id)
);
CREATE TABLE IF NOT EXISTS outbox (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  event_json TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS drafts (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  text TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'pending',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS invites (
  room_id TEXT PRIMARY KEY,
  secret TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS file_uploads (
  file_id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  name TEXT NOT NULL,
  mime TEXT NOT NULL,
  size INTEGER NOT NULL,
  key BLOB NOT NULL,
  state TEXT NOT NULL DEFAULT 'uploading',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

// Indexes of the hot reads; created after the migrations, which they need.
constexpr std::string_view kIndexes = R"sql(
CREATE INDEX IF NOT EXISTS outbox_room_state ON outbox(room_id, state, created_at);
)sql";

struct Migration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
  // Run once, right after the column was added to a table that may hold
  // rows written before it existed; empty when the default suits them.
  std::string_view backfill = {};
};

// Columns added to older tables, in this order, each only when missing.
constexpr Migration kMigrations[] = {
    {"outbox", "attempts", "INTEGER NOT NULL DEFAULT 0"},
    {"outbox", "last_error", "TEXT NOT NULL DEFAULT ''"},
    {"outbox", "no_recipients", "INTEGER NOT NULL DEFAULT 0"},
    {"outbox", "held_keys", "TEXT NOT NULL DEFAULT ''"},
    {"outbox", "skipped_keys", "TEXT NOT NULL DEFAULT ''"},
    {"outbox", "waiting_direct", "INTEGER NOT NULL DEFAULT 0"},
    {"pins", "rejected", "INTEGER NOT NULL DEFAULT 0"},
    {"pins", "accepted_source", "TEXT NOT NULL DEFAULT ''"},
    // The signature that binds a member's X25519 key to the room, kept so the
    // key can be passed on with its proof.
    {"members", "x25519_sig", "BLOB"},
    // Where the relay's member answers left the member: '' never listed by
    // the relay (a member met on the local network only), 'listed' in its
    // last answer, 'gone' listed before and no more (the relay removed it),
    // 'forgotten' listed before a relay that started over and not since
    // (still in the room), 'unsettled' kept from before these states (the
    // relay's next answer decides, as for a listed one).
    {"members", "relay_state", "TEXT NOT NULL DEFAULT ''",
     "UPDATE members SET relay_state = 'unsettled'"},
    // When the newest invite code of the room was issued (Unix ms), so a
    // local-network join can honour the code's expiry.
    {"invites", "issued_at", "INTEGER NOT NULL DEFAULT 0"},
    // Whether the member was seen with the hello bound to its connection (a
    // row with an empty fp holds only that mark, no pin).
    {"lan_pins", "bound_hello", "INTEGER NOT NULL DEFAULT 0"},
    // Where the relay's numbering of the room begins in the stored one: a
    // relay that started its numbering over (it lost its state) numbers on
    // above everything stored before, so the history keeps its order.
    {"rooms", "seq_base", "INTEGER NOT NULL DEFAULT 0"},
    // What a member is known to hold of the history stored before the relay
    // last started over (-1: all of it); its marks never reach past the
    // first event above this that still waits there to be sent again.
    {"watermarks", "kept_seq", "INTEGER NOT NULL DEFAULT -1"},
};

Result<std::set<std::string>> TableColumns(sqlite::Connection& conn, std::string_view table) {
  // The table name comes from the constant list above, never from input.
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                          conn.Prepare(fmt::format("PRAGMA table_info({})", table)));
  std::set<std::string> columns;
  for (;;) {
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) break;
    columns.insert(stmt.String(1));
  }
  return columns;
}

std::string Hex(const unsigned char* p, size_t n) {
  return base::LowerHex(std::string_view(reinterpret_cast<const char*>(p), n));
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string SecretLabel(std::string_view kind) { return fmt::format("teamchat.keys.{}", kind); }

// A file with more than one name: a hard link planted in the workspace makes
// the database (or a journal of it) the file at that other name, anywhere on
// the same file system, and SQLite would write it in place.
base::Error HardLinked(const std::filesystem::path& path) {
  return base::MakeError(
      "teamchat: {} — жёсткая ссылка (у файла есть другие имена, возможно вне рабочей папки): "
      "база не открыта; удалите этот файл",
      path.string());
}

bool HasOtherNames(const struct stat& st) { return S_ISREG(st.st_mode) && st.st_nlink > 1; }

// Creates the file 0600 before SQLite opens it; SQLite gives the -wal and
// -shm files the database file's mode. A link planted at the name is refused
// (O_NOFOLLOW): what it points at is neither created nor has its mode changed;
// so is a hard link at the name or at a journal's.
Result<> CreatePrivateFile(const std::filesystem::path& path) {
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    const std::filesystem::path journal = path.string() + suffix;
    struct stat st {};
    if (::lstat(journal.c_str(), &st) == 0 && HasOtherNames(st)) return HardLinked(journal);
  }
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::ErrnoError(errno, fmt::format("teamchat: создать {}", path.string()));
  base::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return base::ErrnoError(errno, fmt::format("teamchat: создать {}", path.string()));
  }
  if (HasOtherNames(st)) return HardLinked(path);
  if (::fchmod(fd, 0600) != 0) {
    return base::ErrnoError(errno, fmt::format("teamchat: права {}", path.string()));
  }
  return Ok();
}

}  // namespace

Result<std::string> NewID() {
  QUOREL_ASSIGN_OR_RETURN(Bytes b, RandomBytes(8));
  return Hex(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

std::string RoomHash(std::string_view room_id) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(room_id.data()), room_id.size(), digest);
  return Hex(digest, 8);
}

Store::Store(std::filesystem::path path, std::unique_ptr<sqlite::Database> db, StoreOptions options)
    : path_(std::move(path)),
      db_(std::move(db)),
      secrets_(options.secrets != nullptr ? options.secrets : &secrets::UserSecretBox()),
      now_ms_(std::move(options.now_ms)) {}

Store::~Store() { (void)Close(); }

Result<std::unique_ptr<Store>> Store::Open(const std::filesystem::path& root,
                                           StoreOptions options) {
  const std::filesystem::path dir = root / ".quorel";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::MakeError("teamchat: создать {}: {}", dir.string(), ec.message());
  const std::filesystem::path path = dir / "teamchat.db";
  QUOREL_RETURN_IF_ERROR(CreatePrivateFile(path));
  auto db = sqlite::Database::Open(path, {.max_connections = 1});
  if (!db) return db.error().Wrap("teamchat: открыть базу");
  std::unique_ptr<Store> store(new Store(path, std::move(db).value(), std::move(options)));
  if (auto r = store->Init(); !r) {
    (void)store->Close();
    return r.error().Wrap("teamchat: открыть базу");
  }
  return store;
}

Result<> Store::Close() {
  std::lock_guard lock(mu_);
  return db_->Close();
}

int64_t Store::Now() const {
  if (now_ms_) return now_ms_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<sqlite::Connection> Store::Conn() { return db_->Acquire(ctx_); }

Result<> Store::Init() {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_RETURN_IF_ERROR(conn.Exec(kSchema));
  for (const Migration& m : kMigrations) {
    QUOREL_ASSIGN_OR_RETURN(std::set<std::string> columns, TableColumns(conn, m.table));
    if (columns.contains(std::string(m.column))) continue;
    QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
    QUOREL_RETURN_IF_ERROR(
        conn.Exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", m.table, m.column, m.definition)));
    if (!m.backfill.empty()) QUOREL_RETURN_IF_ERROR(conn.Exec(m.backfill));
    QUOREL_RETURN_IF_ERROR(tx.Commit());
  }
  QUOREL_RETURN_IF_ERROR(conn.Exec(kIndexes));
  return BackfillPinsLocked(conn);
}

Result<> Store::BackfillPinsLocked(sqlite::Connection& conn) {
  {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement flag,
                            conn.Prepare("SELECT value FROM meta WHERE key = 'pins_backfilled'"));
    QUOREL_ASSIGN_OR_RETURN(bool row, flag.Step());
    if (row && flag.Text(0) == "1") return Ok();
  }
  // Without a readable identity the own row is recognised by nobody: every
  // pin then comes from the migration.
  std::string own_fp;
  if (auto identity = ReadSecretLocked(conn, "identity"); identity && identity->size() == 64) {
    own_fp = teamproto::UserIDFromIdentity(std::string_view(*identity).substr(32));
  }
  struct Row {
    std::string room_id, user_id, identity_pub, profile;
  };
  std::vector<Row> rows;
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement stmt,
        conn.Prepare("SELECT m.room_id, m.user_id, m.identity_pub, COALESCE(m.profile, '') "
                     "FROM members m LEFT JOIN pins p "
                     "ON p.room_id = m.room_id AND p.user_id = m.user_id "
                     "WHERE p.user_id IS NULL"));
    for (;;) {
      QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
      if (!row) break;
      rows.push_back({stmt.String(0), stmt.String(1), stmt.Blob(2), stmt.String(3)});
    }
  }
  QUOREL_ASSIGN_OR_RETURN(sqlite::Transaction tx, sqlite::Begin(conn));
  const int64_t now = Now();
  for (const Row& r : rows) {
    if (r.identity_pub.size() != 32) continue;
    const std::string fp = teamproto::UserIDFromIdentity(r.identity_pub);
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement ins,
        conn.Prepare("INSERT OR IGNORE INTO pins (room_id, user_id, fp, profile, first_seen, "
                     "accepted, rejected, accepted_source) VALUES (?1, ?2, ?3, ?4, ?5, 1, 0, ?6)"));
    ins.Bind(1, r.room_id)
        .Bind(2, r.user_id)
        .Bind(3, fp)
        .Bind(4, r.profile)
        .Bind(5, now)
        .Bind(6, !own_fp.empty() && fp == own_fp ? "self" : "migration");
    QUOREL_RETURN_IF_ERROR(ins.Run());
  }
  QUOREL_ASSIGN_OR_RETURN(sqlite::Statement set,
                          conn.Prepare("INSERT INTO meta (key, value) VALUES ('pins_backfilled', "
                                       "'1') ON CONFLICT(key) DO UPDATE SET value = '1'"));
  QUOREL_RETURN_IF_ERROR(set.Run());
  return tx.Commit();
}

// ---- secrets at rest ----

Result<Bytes> Store::ReadSecretLocked(sqlite::Connection& conn, std::string_view kind) {
  std::string stored;
  {
    QUOREL_ASSIGN_OR_RETURN(sqlite::Statement stmt,
                            conn.Prepare("SELECT key_material FROM keys WHERE kind = ?1"));
    stmt.Bind(1, kind);
    QUOREL_ASSIGN_OR_RETURN(bool row, stmt.Step());
    if (!row) return base::MakeError(base::kNotFound, "teamchat: нет ключа {}", kind);
    stored = stmt.Blob(0);
  }
  if (secrets::IsSealed(stored)) {
    auto plain = secrets_->Open(ctx_, stored, SecretLabel(kind));
    if (!plain) return plain.error().Wrap(fmt::format("teamchat: ключ {} не открывается", kind));
    return plain;
  }
  // A clear value of an older database: seal it now.
  QUOREL_RETURN_IF_ERROR(WriteSecretLocked(conn, kind, stored));
  return stored;
}

Result<> Store::WriteSecretLocked(sqlite::Connection& conn, std::string_view kind,
                                  std::string_view plain) {
  QUOREL_ASSIGN_OR_RETURN(std::string sealed, secrets_->Seal(ctx_, plain, SecretLabel(kind)));
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement stmt,
      conn.Prepare("INSERT INTO keys (kind, key_material) VALUES (?1, ?2) "
                   "ON CONFLICT(kind) DO UPDATE SET key_material = excluded.key_material"));
  stmt.Bind(1, kind).BindBlob(2, sealed);
  return stmt.Run();
}

// ---- identity ----

Result<PrivateKeys> Store::GetOrCreateKeys() {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  PrivateKeys keys;
  struct Kind {
    std::string_view name;
    Bytes* out;
    Result<Bytes> (*make)();
  };
  for (const Kind& k : {Kind{"identity", &keys.identity, &NewEd25519Key},
                        Kind{"x25519", &keys.x25519, &NewX25519Key}}) {
    auto stored = ReadSecretLocked(conn, k.name);
    if (stored) {
      *k.out = std::move(stored).value();
      continue;
    }
    if (!stored.error().Is(base::kNotFound)) return stored.error();
    QUOREL_ASSIGN_OR_RETURN(*k.out, k.make());
    QUOREL_RETURN_IF_ERROR(WriteSecretLocked(conn, k.name, *k.out));
  }
  return keys;
}

Result<std::pair<std::string, std::string>> Store::GetOrCreateLANCert() {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  auto stored = ReadSecretLocked(conn, "lan_cert");
  if (!stored) {
    if (!stored.error().Is(base::kNotFound)) return stored.error();
    QUOREL_ASSIGN_OR_RETURN(LANCertificate made,
                            NewLANCertificate(std::chrono::system_clock::now()));
    base::JsonWriter w;
    w.BeginObject().Field("cert", made.cert_pem).Field("key", made.key_pem).EndObject();
    QUOREL_RETURN_IF_ERROR(WriteSecretLocked(conn, "lan_cert", w.str()));
    return std::make_pair(std::move(made.cert_pem), std::move(made.key_pem));
  }
  auto parsed = base::ParseJson(*stored);
  std::string cert, key;
  if (parsed && parsed->is_object()) {
    auto c = base::ReadStringMember(*parsed, "cert", cert);
    auto k = base::ReadStringMember(*parsed, "key", key);
    if (!c) parsed = std::unexpected(c.error());
    if (!k) parsed = std::unexpected(k.error());
  } else if (parsed) {
    parsed = std::unexpected(base::Error("not an object"));
  }
  if (!parsed) {
    return base::Error::WithCause(
        fmt::format("сертификат прямого соединения повреждён: {}", parsed.error().What()),
        parsed.error());
  }
  return std::make_pair(std::move(cert), std::move(key));
}

std::string Store::MyUserID() {
  std::lock_guard lock(uid_mu_);
  for (int attempt = 0; attempt < 2 && uid_.empty(); ++attempt) {
    auto crypto = Crypto::New(*this);
    if (crypto) {
      uid_ = (*crypto)->UserID();
    } else {
      base::Log("team-chat", "identity: {}", crypto.error().What());
    }
  }
  return uid_;
}

Result<> Store::PinLANFingerprint(std::string_view room_id, std::string_view user_id,
                                  std::string_view fp) {
  const std::string room = Trim(room_id);
  const std::string user = Trim(user_id);
  const std::string want = Lower(Trim(fp));
  bool hex = want.size() == 64;
  for (char c : want) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (room.empty() || user.empty() || !hex) {
    return base::MakeError(base::kInvalidArgument,
                           "teamchat: отпечаток прямого соединения негоден");
  }
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  {
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement ins,
        conn.Prepare("INSERT OR IGNORE INTO lan_pins (room_id, user_id, fp, first_seen) "
                     "VALUES (?1, ?2, ?3, ?4)"));
    ins.Bind(1, room).Bind(2, user).Bind(3, want).Bind(4, Now());
    QUOREL_RETURN_IF_ERROR(ins.Run());
  }
  {
    // A row that held only the bound-hello mark takes the pin.
    QUOREL_ASSIGN_OR_RETURN(
        sqlite::Statement upd,
        conn.Prepare("UPDATE lan_pins SET fp = ?3 WHERE room_id = ?1 AND user_id = ?2 AND fp = ''"));
    upd.Bind(1, room).Bind(2, user).Bind(3, want);
    QUOREL_RETURN_IF_ERROR(upd.Run());
  }
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement sel,
      conn.Prepare("SELECT fp FROM lan_pins WHERE room_id = ?1 AND user_id = ?2"));
  sel.Bind(1, room).Bind(2, user);
  QUOREL_ASSIGN_OR_RETURN(bool row, sel.Step());
  if (!row) return base::MakeError(base::kNotFound, "teamchat: отпечаток не сохранён");
  if (Lower(sel.String(0)) != want) return base::Error(kLANPinMismatch);
  return Ok();
}

std::optional<std::string> Store::KnownFingerprint(std::string_view room_id,
                                                   std::string_view user_id) {
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return std::nullopt;
  auto sel = conn->Prepare("SELECT fp FROM lan_pins WHERE room_id = ?1 AND user_id = ?2");
  if (!sel) return std::nullopt;
  sel->Bind(1, room_id).Bind(2, user_id);
  auto row = sel->Step();
  if (!row || !*row) return std::nullopt;
  std::string fp = sel->String(0);
  if (fp.empty()) return std::nullopt;  // only the bound-hello mark
  return fp;
}

Result<> Store::MarkLANBoundHello(std::string_view room_id, std::string_view user_id) {
  std::lock_guard lock(mu_);
  QUOREL_ASSIGN_OR_RETURN(sqlite::Connection conn, Conn());
  QUOREL_ASSIGN_OR_RETURN(
      sqlite::Statement ins,
      conn.Prepare("INSERT INTO lan_pins (room_id, user_id, fp, first_seen, bound_hello) "
                   "VALUES (?1, ?2, '', ?3, 1) "
                   "ON CONFLICT(room_id, user_id) DO UPDATE SET bound_hello = 1"));
  ins.Bind(1, room_id).Bind(2, user_id).Bind(3, Now());
  return ins.Run();
}

bool Store::LANBoundHello(std::string_view room_id, std::string_view user_id) {
  std::lock_guard lock(mu_);
  auto conn = Conn();
  if (!conn) return false;
  auto sel =
      conn->Prepare("SELECT bound_hello FROM lan_pins WHERE room_id = ?1 AND user_id = ?2");
  if (!sel) return false;
  sel->Bind(1, room_id).Bind(2, user_id);
  auto row = sel->Step();
  return row && *row && sel->Int(0) != 0;
}

}  // namespace quorel::teamchat
