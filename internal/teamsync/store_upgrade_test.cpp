// A store written by a program from before the member states, opened by this
// one: the relay's member list decides at the first pass.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sqlite/database.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamsync/sync_service.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using teamsync::testing::MakeRoomOfThree;
using teamsync::testing::Peer;
using teamsync::testing::StartRelay;

// Fills a store through the present code, takes four of its tables back to fewer columns, and
// checks that one sync pass after reopening brings the relay's removal of a member into it.
// WriteOlderSchema works on the database file through a connection of its own, so the peer's
// service, crypto and store are shut before it and built again after it. The removal happens on
// the relay while that store is closed, so the later pass has to learn of it from the relay.
// StatusOf then reads the outcome from the local store.
const base::Context kBg = base::Context::Background();

// The tables as they were before the member states (and the columns added
// after them): each is made again with its old statement and keeps its rows.
constexpr std::string_view kOlderSchema = R"sql(
CREATE TABLE members_old (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  identity_pub BLOB,
  x25519_pub BLOB,
  role TEXT NOT NULL,
  status TEXT NOT NULL,
  profile TEXT,
  x25519_sig BLOB,
  PRIMARY KEY (room_id, user_id)
);
INSERT INTO members_old SELECT room_id, user_id, identity_pub, x25519_pub, role, status, profile,
  x25519_sig FROM members ORDER BY rowid;
DROP TABLE members;
ALTER TABLE members_old RENAME TO members;
CREATE TABLE rooms_old (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  relay_url TEXT NOT NULL,
  policy_json TEXT,
  created_at INTEGER NOT NULL,
  last_seq INTEGER NOT NULL DEFAULT 0
);
INSERT INTO rooms_old SELECT id, name, relay_url, policy_json, created_at, last_seq FROM rooms;
DROP TABLE rooms;
ALTER TABLE rooms_old RENAME TO rooms;
CREATE TABLE invites_old (
  room_id TEXT PRIMARY KEY,
  secret TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
INSERT INTO invites_old SELECT room_id, secret, created_at FROM invites;
DROP TABLE invites;
ALTER TABLE invites_old RENAME TO invites;
CREATE TABLE lan_pins_old (
  room_id TEXT NOT NULL,
  user_id TEXT NOT NULL,
  fp TEXT NOT NULL,
  first_seen INTEGER NOT NULL,
  PRIMARY KEY (room_id, user_id)
);
INSERT INTO lan_pins_old SELECT room_id, user_id, fp, first_seen FROM lan_pins;
DROP TABLE lan_pins;
ALTER TABLE lan_pins_old RENAME TO lan_pins;
)sql";

// Returns void because ASSERT macros leave the function with a plain return. A failed assertion
// here ends this helper and is recorded against the running test.
void WriteOlderSchema(const std::filesystem::path& db_path) {
  auto db = sqlite::Database::Open(db_path, {.max_connections = 1});
  ASSERT_TRUE(db.has_value()) << db.error().What();
  auto conn = (*db)->Acquire(kBg);
  ASSERT_TRUE(conn.has_value()) << conn.error().What();
  // The script copies a table's rows under a temporary name before dropping the original, and
  // renames after the drop, when the name is free. Columns missing from the older statement go
  // with the dropped table.
  auto done = conn->Exec(kOlderSchema);
  ASSERT_TRUE(done.has_value()) << done.error().What();
}

// "absent" means no row at all, which lets a caller tell a deleted member from one kept with
// another status.
std::string StatusOf(teamchat::Store& st, const std::string& room, const std::string& user) {
  const auto members = st.Members(room).value();
  for (const teamproto::Member& m : members) {
    if (m.user_id == user) return m.status;
  }
  return "absent";
}

TEST(StoreUpgradeTest, AMemberTheRelayRemovedBeforeTheUpgradeIsNotListedNorSealedTo) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer anna("Анна"), boris("Борис"), karl("Карл");
  const teamproto::Room room = MakeRoomOfThree(*relay, anna, boris, karl);
  karl.Queue(room.id, "Карл: до обновления");
  // Карл's pass sends the message and Анна's pass after it fetches it. In the other order her
  // store would not hold the message that the last check looks for.
  ASSERT_TRUE(karl.svc->RunOnce(kBg).has_value());
  ASSERT_TRUE(anna.svc->RunOnce(kBg).has_value());

  // Анна's program of old closes its store; meanwhile the relay removes Карл.
  anna.svc.reset();
  anna.crypto.reset();
  anna.store.Close();
  WriteOlderSchema(anna.store.db_path());
  ASSERT_TRUE(relay->RemoveMember(room.id, karl.uid()).has_value());

  // This program opens it and makes its first pass.
  anna.store.Reopen();
  anna.crypto = teamchat::Crypto::New(*anna.store).value();
  SyncOptions opts;
  opts.hub = &anna.hub;
  // Neither Run nor Start is called, so passes happen just where the test calls RunOnce and the
  // hour is not waited for.
  anna.svc = std::make_unique<SyncService>(*anna.store, *anna.crypto, std::chrono::hours(1), opts);
  ASSERT_TRUE(anna.svc->RunOnce(kBg).has_value());

  // The row has to survive with the removed status; had it been deleted, StatusOf would give
  // "absent" and this would fail.
  EXPECT_EQ(StatusOf(*anna.store, room.id, karl.uid()), teamchat::kMemberRemoved);
  EXPECT_EQ(StatusOf(*anna.store, room.id, boris.uid()), "active");
  const teamchat::Recipients rec = anna.store->Recipients(room.id).value();
  ASSERT_EQ(rec.trusted.size(), 1u);
  EXPECT_EQ(rec.trusted[0].user_id, boris.uid());

  anna.Queue(room.id, "Анна: после обновления");
  ASSERT_TRUE(anna.svc->RunOnce(kBg).has_value());
  const nlohmann::json events = relay->State().value()["rooms"][room.id]["events"];
  ASSERT_FALSE(events.empty());
  const nlohmann::json& last = events.back();
  // Makes sure the event examined is the one just sent, not Карл's earlier message, before its
  // copies are checked.
  ASSERT_EQ(last["author_user_id"], anna.uid());
  for (const auto& copy : last["payloads"]) EXPECT_NE(copy["to"], karl.uid());

  // The old message still verifies with the key kept for its author.
  const auto pubs = anna.store->MemberPubs(room.id).value();
  // Without this flag the loop would pass unnoticed if the old message were gone from the store.
  bool found = false;
  const auto shown = anna.store->Messages(room.id, 0, 100).value();
  for (const teamproto::RoomEvent& e : shown) {
    if (e.author_user_id != karl.uid()) continue;
    found = true;
    EXPECT_EQ(e.body, "Карл: до обновления");
    teamproto::RoomEvent signed_copy = e;
    ASSERT_TRUE(pubs.contains(karl.uid()));
    EXPECT_TRUE(teamchat::VerifyEvent(signed_copy, pubs.at(karl.uid())).has_value());
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace quorel::teamsync
