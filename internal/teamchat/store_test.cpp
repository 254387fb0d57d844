#include "internal/teamchat/store.h"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/base/testing/temp_dir.h"
#include "internal/secrets/secret_box.h"
#include "internal/sqlite/database.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::TestStore;
using ::testing::HasSubstr;

std::unique_ptr<sqlite::Database> Raw(const std::filesystem::path& path) {
  auto db = sqlite::Database::Open(path, {.max_connections = 1});
  EXPECT_TRUE(db.has_value());
  return std::move(db).value();
}

void Exec(const std::filesystem::path& path, std::string_view sql) {
  auto db = Raw(path);
  auto conn = db->Acquire(base::Context::Background());
  ASSERT_TRUE(conn.has_value());
  auto r = conn->Exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().What();
}

std::string Query(const std::filesystem::path& path, std::string_view sql) {
  auto db = Raw(path);
  auto conn = db->Acquire(base::Context::Background());
  auto stmt = conn->Prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << stmt.error().What();
  std::string out;
  for (;;) {
    auto row = stmt->Step();
    if (!row || !*row) break;
    if (!out.empty()) out += ";";
    out += stmt->Blob(0);
  }
  return out;
}

std::string FileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(StoreTest, NewWorkspaceMakesKeysOnceAndKeepsThem) {
  TestStore s;
  auto first = s->GetOrCreateKeys();
  ASSERT_TRUE(first.has_value()) << first.error().What();
  EXPECT_EQ(first->identity.size(), 64u);
  EXPECT_EQ(first->x25519.size(), 32u);
  const std::string uid = s->MyUserID();
  EXPECT_EQ(uid, teamproto::UserIDFromIdentity(first->identity.substr(32)));
  auto cert = s->GetOrCreateLANCert();
  ASSERT_TRUE(cert.has_value()) << cert.error().What();
  EXPECT_THAT(cert->first, HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(cert->second, HasSubstr("-----BEGIN PRIVATE KEY-----"));

  const std::string columns_before =
      Query(s.db_path(), "SELECT group_concat(name) FROM pragma_table_info('outbox')");
  s.Reopen();
  auto again = s->GetOrCreateKeys();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->identity, first->identity);
  EXPECT_EQ(again->x25519, first->x25519);
  EXPECT_EQ(s->MyUserID(), uid);
  EXPECT_EQ(s->GetOrCreateLANCert().value(), *cert);
  EXPECT_EQ(Query(s.db_path(), "SELECT group_concat(name) FROM pragma_table_info('outbox')"),
            columns_before);

  // Nothing secret lies in the files in clear.
  for (const char* suffix : {"", "-wal"}) {
    const std::string raw = FileBytes(s.db_path().string() + suffix);
    SCOPED_TRACE(suffix);
    EXPECT_EQ(raw.find(first->identity.substr(0, 32)), std::string::npos);
    EXPECT_EQ(raw.find(first->x25519), std::string::npos);
    EXPECT_EQ(raw.find("PRIVATE KEY"), std::string::npos);
  }
  EXPECT_THAT(Query(s.db_path(), "SELECT key_material FROM keys WHERE kind = 'identity'"),
              ::testing::StartsWith("qsec1:"));
}

TEST(StoreTest, DatabaseFilesArePrivate) {
  TestStore s;
  ASSERT_TRUE(s->GetOrCreateKeys().has_value());
  for (const char* suffix : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(suffix);
    struct stat st {};
    ASSERT_EQ(::stat((s.db_path().string() + suffix).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A hard link in the workspace's .quorel at the database's name or one of its
// journals' is the user's file elsewhere: it is refused, never written.
TEST(StoreTest, HardLinkedDatabaseFilesAreRefused) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    SCOPED_TRACE(suffix);
    base::testing::TempDir dir;
    const std::string outside = std::string(450, 'n');
    dir.Write("home/notes.log", outside);
    ::chmod((dir / "home/notes.log").c_str(), 0644);
    std::filesystem::create_directories(dir / "ws/.quorel");
    std::filesystem::create_hard_link(dir / "home/notes.log",
                                      (dir / "ws/.quorel/teamchat.db").string() + suffix);
    secrets::SecretBox box(secrets::NewKeyFile(dir / "user/secret.key"));
    StoreOptions options;
    options.secrets = &box;
    auto store = Store::Open(dir / "ws", options);
    ASSERT_FALSE(store.has_value());
    EXPECT_THAT(store.error().What(), HasSubstr("жёсткая ссылка"));
    EXPECT_EQ(dir.Read("home/notes.log"), outside);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "home/notes.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
}

TEST(StoreTest, LANCertificateHasTheAgreedShape) {
  TestStore s;
  auto cert = s->GetOrCreateLANCert();
  ASSERT_TRUE(cert.has_value());
  BIO* bio = BIO_new_mem_buf(cert->first.data(), static_cast<int>(cert->first.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(x, nullptr);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "quorel-lan");
  EXPECT_EQ(X509_check_ca(x), 1);
  EXPECT_TRUE(X509_get_extended_key_usage(x) & XKU_SSL_SERVER);
  EXPECT_TRUE(X509_get_extended_key_usage(x) & XKU_SSL_CLIENT);
  EVP_PKEY* pub = X509_get0_pubkey(x);
  EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_EC);
  EXPECT_EQ(X509_verify(x, pub), 1);
  int days = 0, secs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 1826);
  X509_free(x);
}

TEST(StoreTest, DamagedLANCertificateIsReportedNotReplaced) {
  TestStore s;
  auto sealed = s.box().Seal(base::Context::Background(), "not json", "teamchat.keys.lan_cert");
  ASSERT_TRUE(sealed.has_value());
  Exec(s.db_path(), fmt::format("INSERT INTO keys VALUES ('lan_cert', '{}')", *sealed));
  auto cert = s->GetOrCreateLANCert();
  ASSERT_FALSE(cert.has_value());
  EXPECT_THAT(cert.error().What(),
              ::testing::StartsWith("сертификат прямого соединения повреждён: "));
  EXPECT_EQ(Query(s.db_path(), "SELECT key_material FROM keys WHERE kind = 'lan_cert'"), *sealed);
}

TEST(StoreTest, SealedKeyThatDoesNotOpenIsAnErrorNeverNewKeys) {
  TestStore s;
  ASSERT_TRUE(s->GetOrCreateKeys().has_value());
  // The identity's sealed value copied into the x25519 row does not open there.
  Exec(s.db_path(),
       "UPDATE keys SET key_material = (SELECT key_material FROM keys WHERE kind = 'identity') "
       "WHERE kind = 'x25519'");
  const std::string before = Query(s.db_path(), "SELECT key_material FROM keys ORDER BY kind");
  s.Reopen();
  EXPECT_FALSE(s->GetOrCreateKeys().has_value());
  EXPECT_EQ(s->MyUserID(), "");
  EXPECT_EQ(Query(s.db_path(), "SELECT key_material FROM keys ORDER BY kind"), before);
}

TEST(StoreTest, OldSchemaGainsColumnsAndPins) {
  TestStore s;
  s.Close();
  std::filesystem::remove(s.db_path());
  std::filesystem::remove(s.db_path().string() + "-wal");
  std::filesystem::remove(s.db_path().string() + "-shm");

  // An identity key of an old database, in clear.
  auto ed = NewEd25519Key().value();
  const std::string own_pub = ed.substr(32);
  const std::string own_uid = teamproto::UserIDFromIdentity(own_pub);
  const std::string other_pub(32, '\x07');
  const std::string other_uid = teamproto::UserIDFromIdentity(other_pub);
  {
    auto db = Raw(s.db_path());
    auto conn = db->Acquire(base::Context::Background()).value();
    ASSERT_TRUE(conn.Exec(R"sql(
      CREATE TABLE keys (kind TEXT PRIMARY KEY, key_material BLOB NOT NULL);
      CREATE TABLE members (room_id TEXT NOT NULL, user_id TEXT NOT NULL, identity_pub BLOB,
        x25519_pub BLOB, role TEXT NOT NULL, status TEXT NOT NULL, profile TEXT,
        PRIMARY KEY (room_id, user_id));
      CREATE TABLE pins (room_id TEXT NOT NULL, user_id TEXT NOT NULL, fp TEXT NOT NULL,
        profile TEXT, first_seen INTEGER NOT NULL, accepted INTEGER NOT NULL DEFAULT 0,
        PRIMARY KEY (room_id, user_id));
      CREATE TABLE outbox (id TEXT PRIMARY KEY, room_id TEXT NOT NULL, event_json TEXT NOT NULL,
        state TEXT NOT NULL DEFAULT 'pending', created_at INTEGER NOT NULL);
      INSERT INTO outbox VALUES ('o1', 'r1', '{}', 'pending', 5);
    )sql")
                    .has_value());
    auto ins = conn.Prepare("INSERT INTO keys VALUES ('identity', ?1)").value();
    ins.BindBlob(1, ed);
    ASSERT_TRUE(ins.Run().has_value());
    auto mem = conn.Prepare("INSERT INTO members VALUES (?1, ?2, ?3, NULL, 'member', 'active', ?4)")
                   .value();
    struct Row {
      std::string room, user, pub, profile;
    };
    for (const Row& r : {Row{"r1", own_uid, own_pub, "me"}, Row{"r2", own_uid, own_pub, "me"},
                         Row{"r1", other_uid, other_pub, "Bob"},
                         Row{"r1", "short", std::string(31, 'x'), "Short"}}) {
      mem.Reset();
      mem.Bind(1, r.room).Bind(2, r.user).BindBlob(3, r.pub).Bind(4, r.profile);
      ASSERT_TRUE(mem.Run().has_value());
    }
  }
  s.Reopen();
  EXPECT_EQ(Query(s.db_path(), "SELECT group_concat(name) FROM pragma_table_info('outbox')"),
            "id,room_id,event_json,state,created_at,attempts,last_error,no_recipients,held_keys,"
            "skipped_keys,waiting_direct");
  EXPECT_EQ(
      Query(s.db_path(), "SELECT attempts || '/' || last_error || '/' || held_keys FROM outbox"),
      "0//");
  EXPECT_EQ(
      Query(s.db_path(),
            "SELECT room_id || ':' || user_id || ':' || accepted || ':' || accepted_source "
            "FROM pins ORDER BY room_id, accepted_source"),
      fmt::format("r1:{}:1:migration;r1:{}:1:self;r2:{}:1:self", other_uid, own_uid, own_uid));
  EXPECT_EQ(Query(s.db_path(), "SELECT COUNT(DISTINCT first_seen) FROM pins"), "1");
  EXPECT_EQ(Query(s.db_path(), "SELECT value FROM meta WHERE key = 'pins_backfilled'"), "1");
  // The clear key is read and sealed.
  EXPECT_EQ(s->MyUserID(), own_uid);
  EXPECT_THAT(Query(s.db_path(), "SELECT key_material FROM keys WHERE kind = 'identity'"),
              ::testing::StartsWith("qsec1:"));
}

TEST(StoreTest, BackfillWithAnUnreadableIdentityStillOpens) {
  TestStore s;
  ASSERT_TRUE(s->GetOrCreateKeys().has_value());
  s.Close();
  const std::string other_pub(32, '\x05');
  std::string other_hex;
  for (int i = 0; i < 32; ++i) other_hex += "05";
  Exec(s.db_path(),
       fmt::format("UPDATE keys SET key_material = 'qsec1:AAAA' WHERE kind = "
                   "'identity'; DELETE FROM meta; INSERT INTO members (room_id, user_id, "
                   "identity_pub, x25519_pub, role, status, profile, x25519_sig) "
                   "VALUES ('r', "
                   "'{}', x'{}', NULL, 'member', 'active', 'P', NULL)",
                   teamproto::UserIDFromIdentity(other_pub), other_hex));
  s.Reopen();
  EXPECT_EQ(Query(s.db_path(), "SELECT accepted_source FROM pins"), "migration");
  EXPECT_EQ(Query(s.db_path(), "SELECT key_material FROM keys WHERE kind = 'identity'"),
            "qsec1:AAAA");
}

TEST(StoreTest, LANFingerprintPins) {
  TestStore s;
  const std::string fp(64, 'A');
  ASSERT_TRUE(s->PinLANFingerprint(" r ", "u", fp).has_value());
  EXPECT_EQ(s->KnownFingerprint("r", "u"), std::string(64, 'a'));
  EXPECT_TRUE(s->PinLANFingerprint("r", "u", std::string(64, 'a')).has_value());
  auto other = s->PinLANFingerprint("r", "u", std::string(64, 'b'));
  ASSERT_FALSE(other.has_value());
  EXPECT_TRUE(other.error().Is(kLANPinMismatch));
  EXPECT_EQ(s->KnownFingerprint("r", "u"), std::string(64, 'a'));
  EXPECT_EQ(s->KnownFingerprint("r", "nobody"), std::nullopt);
  for (const auto& [room, fp_bad] :
       std::vector<std::pair<std::string, std::string>>{{"r", std::string(63, 'a')},
                                                        {"r", std::string(65, 'a')},
                                                        {"r", std::string(63, 'a') + "g"},
                                                        {"", std::string(64, 'a')}}) {
    SCOPED_TRACE(fp_bad);
    auto r = s->PinLANFingerprint(room, "v", fp_bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "teamchat: отпечаток прямого соединения негоден");
  }
}

// The bound-hello mark lives with the pins: alone it is no pin, a later pin
// keeps it, and marking a pinned member keeps its pin.
TEST(StoreTest, BoundHelloMarkLivesWithThePins) {
  TestStore s;
  EXPECT_FALSE(s->LANBoundHello("r", "w"));
  ASSERT_TRUE(s->MarkLANBoundHello("r", "w").has_value());
  EXPECT_TRUE(s->LANBoundHello("r", "w"));
  EXPECT_EQ(s->KnownFingerprint("r", "w"), std::nullopt);
  ASSERT_TRUE(s->PinLANFingerprint("r", "w", std::string(64, 'c')).has_value());
  EXPECT_EQ(s->KnownFingerprint("r", "w"), std::string(64, 'c'));
  EXPECT_TRUE(s->LANBoundHello("r", "w"));
  ASSERT_TRUE(s->PinLANFingerprint("r", "x", std::string(64, 'd')).has_value());
  ASSERT_TRUE(s->MarkLANBoundHello("r", "x").has_value());
  EXPECT_EQ(s->KnownFingerprint("r", "x"), std::string(64, 'd'));
  EXPECT_TRUE(s->LANBoundHello("r", "x"));
  EXPECT_FALSE(s->LANBoundHello("other", "x"));
}

TEST(StoreTest, NewIDIsSixteenHexCharacters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    std::string id = NewID().value();
    EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{16}"));
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace quorel::teamchat
