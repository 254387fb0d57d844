/*
 * Exercises the team chat store from outside: rooms are saved, listed and deleted, and members
 * arrive with good, forged, malformed or conflicting keys and names. Every test builds its own
 * TestStore, so no rows carry over between tests. Identity supplies real key pairs and signed
 * members, which a test then damages in one field to see what the store refuses. Where the store's
 * own methods are not enough, a second SQLite connection to the same file plants rows or reads the
 * tables raw, and so sees only what the store has committed.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamproto/signed_messages.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::Identity;
using teamchat::testing::TestStore;
using teamproto::Room;

// Returns the first column of the result, rows joined with ";": ids a and b give "a;b". The
// connection is opened anew for the call, so the answer does not depend on anything the store
// holds in memory.
std::string Query(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path, {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  auto stmt = conn.Prepare(sql).value();
  std::string out;
  for (;;) {
    auto row = stmt.Step();
    // An error ends the loop just as the last row does, so a failed step shows up as a short or
    // empty string in the comparison.
    if (!row || !*row) break;
    if (!out.empty()) out += ";";
    out += stmt.Blob(0);
  }
  return out;
}

Room MakeRoom(std::string id, int64_t created_at, std::string relay = "wss://relay.example") {
  Room r;
  r.id = std::move(id);
  // Built from r.id because the parameter was moved from on the line before.
  r.name = "Room " + r.id;
  r.relay_url = std::move(relay);
  r.created_at = created_at;
  r.policy.assistant_read = "enabled";
  r.policy.retention = "30d";
  return r;
}

// Saving a known id updates the name but not created_at or last_seq. The rooms are saved as b,
// then a, and listed as a, then b, so the listing does not follow the order of saving.
TEST(RoomsTest, SaveListFindAndPolicy) {
  TestStore s;
  ASSERT_TRUE(s->SaveRoom(MakeRoom("b", 20)).has_value());
  ASSERT_TRUE(s->SaveRoom(MakeRoom("a", 10)).has_value());
  Room again = MakeRoom("b", 99);
  again.name = "renamed";
  again.last_seq = 7;
  ASSERT_TRUE(s->SaveRoom(again).has_value());

  auto rooms = s->Rooms();
  ASSERT_TRUE(rooms.has_value());
  ASSERT_EQ(rooms->size(), 2u);
  EXPECT_EQ((*rooms)[0].id, "a");
  EXPECT_EQ((*rooms)[1].name, "renamed");
  EXPECT_EQ((*rooms)[1].created_at, 20);  // the first created_at stays
  EXPECT_EQ((*rooms)[1].last_seq, 0);  // and so does the cursor: only the sync moves it
  EXPECT_EQ((*rooms)[1].policy.retention, "30d");
  // The listing leaves the members unset, which is different from an empty list.
  EXPECT_FALSE((*rooms)[1].members.has_value());

  EXPECT_TRUE(s->Room("zzz").error().Is(base::kNotFound));
  // RoomHash gives 16 lowercase hex digits, the first 8 bytes of a SHA-256. The lookup gets them
  // in upper case with spaces around and must still find the room.
  EXPECT_EQ(s->RoomByHash("  " +
                          [] {
                            std::string h = RoomHash("a");
                            for (char& c : h) c = static_cast<char>(toupper(c));
                            return h;
                          }() +
                          " "),
            "a");
  // With the first digit cut off, 15 remain: a partial hash finds nothing, and the miss is nullopt
  // rather than an error.
  EXPECT_EQ(s->RoomByHash(RoomHash("a").substr(1)), std::nullopt);
  EXPECT_EQ(s->RoomByHash("0000000000000000"), std::nullopt);

  ASSERT_TRUE(s->SetRoomAssistantRead("b", "mentions_only").has_value());
  // Compared as stored text, so this also fixes the order of the JSON fields. Only assistant_read
  // changes; the 30d retention set by MakeRoom has to survive the rewrite.
  EXPECT_EQ(
      Query(s.db_path(), "SELECT policy_json FROM rooms WHERE id = 'b'"),
      R"({"assistant_read":"mentions_only","assistant_draft":false,"assistant_auto_send":false,"retention":"30d"})");
  EXPECT_EQ(s->Room("b")->last_seq, 0);
  for (std::string_view id : {"", "nope"}) {
    auto r = s->SetRoomAssistantRead(id, "enabled");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "комната не найдена");
  }
}

// Deletion has to be one transaction. A trigger makes the delete from drafts fail, and rows in
// other tables must still be there afterwards; once the trigger is gone, the same call empties the
// tables listed below and leaves the second room alone.
TEST(RoomsTest, DeleteRoomTakesEveryTableOrNothing) {
  TestStore s;
  Identity bob;
  ASSERT_TRUE(s->SaveRoom(MakeRoom("r", 1)).has_value());
  ASSERT_TRUE(s->SaveRoom(MakeRoom("keep", 2)).has_value());
  for (std::string_view room : {"r", "keep"}) {
    ASSERT_TRUE(s->SaveMember(room, bob.AsMember(room)).has_value());
    ASSERT_TRUE(s->PinLANFingerprint(room, bob.uid(), std::string(64, 'a')).has_value());
  }
  auto db = sqlite::Database::Open(s.db_path(), {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  // The inserts without a column list depend on the exact number of columns in the table. outbox,
  // invites and watermarks name theirs because migrations add columns to them; a new column in
  // events, drafts, presence, desired_presence or file_uploads would break this setup.
  ASSERT_TRUE(conn.Exec(R"sql(
    INSERT INTO events VALUES ('r', 1, 'e', '{}', 1), ('keep', 1, 'e', '{}', 1);
    INSERT INTO outbox (id, room_id, event_json, created_at) VALUES ('o1', 'r', '{}', 1);
    INSERT INTO drafts VALUES ('d', 'r', 't', 'pending', 1);
    INSERT INTO invites (room_id, secret, created_at) VALUES ('r', 's', 1);
    INSERT INTO watermarks (room_id, user_id, delivered_seq, read_seq) VALUES ('r', 'u', 1, 1);
    INSERT INTO presence VALUES ('r', 'u', 'online');
    INSERT INTO desired_presence VALUES ('r', 'u', 'online');
    INSERT INTO file_uploads VALUES ('f', 'r', 'n', 'm', 1, x'00', 'uploading', 1);
    CREATE TRIGGER fail_drafts BEFORE DELETE ON drafts BEGIN SELECT RAISE(ABORT, 'test refuses'); END;
  )sql")
                  .has_value());

  auto failed = s->DeleteRoom("r");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().What(), ::testing::HasSubstr("test refuses"));
  // These hold whether members and events come before or after drafts in the deletion: either they
  // were not reached or they were rolled back.
  EXPECT_EQ(Query(s.db_path(), "SELECT COUNT(*) FROM members WHERE room_id = 'r'"), "1");
  EXPECT_EQ(Query(s.db_path(), "SELECT COUNT(*) FROM events WHERE room_id = 'r'"), "1");

  // The retry goes through the same store, so the failed attempt must not leave a transaction open
  // behind it.
  ASSERT_TRUE(conn.Exec("DROP TRIGGER fail_drafts").has_value());
  ASSERT_TRUE(s->DeleteRoom("r").has_value());
  for (std::string_view table :
       {"members", "pins", "lan_pins", "events", "outbox", "drafts", "invites", "watermarks",
        "presence", "desired_presence", "file_uploads"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(Query(s.db_path(), fmt::format("SELECT COUNT(*) FROM {} WHERE room_id = 'r'", table)),
              "0");
  }
  EXPECT_EQ(Query(s.db_path(), "SELECT group_concat(id) FROM rooms"), "keep");
  EXPECT_EQ(Query(s.db_path(), "SELECT COUNT(*) FROM members WHERE room_id = 'keep'"), "1");
  // A second deletion of r is reported like an unknown room, not accepted as already done.
  for (std::string_view id : {"", "r"}) {
    EXPECT_EQ(s->DeleteRoom(id).error().What(), "комната не найдена");
  }
}

// SaveMember has three outcomes: true for a new row, false for an existing row updated, and an
// error when the user id is already bound to another valid key.
TEST(MembersTest, KeyRules) {
  TestStore s;
  Identity bob, eve;
  const std::string room = "r";
  Member first = bob.AsMember(room, "Bob");
  ASSERT_EQ(s->SaveMember(room, first), true);

  // Another key for the same user id: refused, nothing changes.
  Member foreign = eve.AsMember(room, "Bob?");
  foreign.user_id = bob.uid();
  EXPECT_FALSE(s->SaveMember(room, foreign).has_value());

  // Same key, new role and profile: updated, not new.
  Member renamed = first;
  renamed.role = "owner";
  renamed.profile = "Bobby";
  EXPECT_EQ(s->SaveMember(room, renamed), false);
  auto members = s->Members(room).value();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].identity_pub, bob.crypto->IdentityPub());
  EXPECT_EQ(members[0].x25519_pub, bob.crypto->X25519Pub());
  EXPECT_EQ(members[0].x25519_sig, first.x25519_sig);  // kept to pass on
  EXPECT_EQ(members[0].role, "owner");
  EXPECT_EQ(members[0].profile, "Bobby");
  EXPECT_EQ(s->MemberPubs(room).value().at(bob.uid()), bob.crypto->IdentityPub());
  EXPECT_TRUE(s->IsMember(room, bob.uid()));
  EXPECT_FALSE(s->IsMember(room, eve.uid()));
}

// A relay passes names on; it does not make them. Once the user trusts a
// key, the name pinned with it stays until the member signs another, and what
// the relay says meanwhile is only the member's claim.
TEST(MembersTest, ATrustedMembersNameChangesOnlyOnItsOwnWord) {
  TestStore s;
  Identity anna, eve;
  const std::string room = "r";
  // Both helpers read the store again at each call, by two different methods, so a name changed in
  // one view only would be noticed.
  auto names = [&] { return s->MemberNames(room).value().at(anna.uid()); };
  auto shown = [&] { return s->Members(room).value().at(0).profile; };
  ASSERT_TRUE(s->SaveMember(room, anna.AsMember(room, "Анна")).has_value());
  // Undecided, the key has no name to keep yet.
  ASSERT_TRUE(s->SaveMembers(room, {anna.AsMember(room, "Аннушка")}).has_value());
  EXPECT_EQ(shown(), "Аннушка");
  // From here the name is pinned as "Аннушка", the last one saved before the key was accepted.
  ASSERT_TRUE(s->SetPinAccepted(room, anna.uid(), true).has_value());
  enum class Sig { kNone, kAnna, kEve, kAnnaOtherRoom };
  struct Case {
    std::string name;
    Sig sig;
    std::string want_shown, want_claimed;
  };
  // The cases run in this order against one store and build on each other. The first three fail to
  // move the pinned name and show up only as claims; the signed one replaces it and clears the
  // claim; the last repeats an unsigned name to show that the new pin holds just as firmly.
  const Case cases[] = {
      {"Борис", Sig::kNone, "Аннушка", "Борис"},
      {"Администратор", Sig::kEve, "Аннушка", "Администратор"},
      {"Ann", Sig::kAnnaOtherRoom, "Аннушка", "Ann"},
      {"Анна", Sig::kAnna, "Анна", ""},
      {"Борис", Sig::kNone, "Анна", "Борис"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Member m = anna.AsMember(room, c.name);
    if (c.sig == Sig::kAnna) m.profile_sig = anna.crypto->ProfileSig(room, c.name).value();
    if (c.sig == Sig::kEve) m.profile_sig = eve.crypto->ProfileSig(room, c.name).value();
    // A genuine signature by the right key, but made for room q: the room is part of what is
    // signed, so it proves nothing in r.
    if (c.sig == Sig::kAnnaOtherRoom) m.profile_sig = anna.crypto->ProfileSig("q", c.name).value();
    ASSERT_TRUE(s->SaveMembers(room, {m}).has_value());
    EXPECT_EQ(shown(), c.want_shown);
    EXPECT_EQ(names().shown, c.want_shown);
    EXPECT_EQ(names().claimed, c.want_claimed);
    EXPECT_EQ(s->Recipients(room).value().trusted.at(0).profile, c.want_shown);
  }
}

// A member whose X25519 key lacks a valid signature is still saved, only without that key. The
// signature must come from the member's own identity key and cover both this key and this room.
TEST(MembersTest, X25519KeyNeedsASignedSource) {
  TestStore s;
  Identity bob, eve;
  struct Case {
    std::string name;
    Member member;
    bool keeps_key;
  };
  Member unsigned_key = bob.AsMember("r1");
  unsigned_key.x25519_sig.clear();
  Member forged = bob.AsMember("r2");
  forged.x25519_pub = eve.crypto->X25519Pub();  // the sig covers bob's own key
  Member other_room = bob.AsMember("elsewhere");
  const Case cases[] = {
      {"signed", bob.AsMember("r0"), true},
      {"no signature", unsigned_key, false},
      {"forged signature", forged, false},
      {"signature for another room", other_room, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Case number n is saved in room r<n>, so the order of the cases must match the rooms signed
    // above. Moving "signed" from first place would make its signature belong to another room.
    const std::string room = "r" + std::to_string(n++);
    ASSERT_TRUE(s->SaveMember(room, c.member).has_value());
    auto stored = s->Members(room).value();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].identity_pub, bob.crypto->IdentityPub());
    EXPECT_EQ(!stored[0].x25519_pub.empty(), c.keeps_key);
  }
  // A later signed save brings the key; a later forged one never replaces it.
  ASSERT_TRUE(s->SaveMember("r1", bob.AsMember("r1")).has_value());
  EXPECT_EQ(s->Members("r1").value()[0].x25519_pub, bob.crypto->X25519Pub());
  // Eve's X25519 key and signature under Bob's id and identity key. The save succeeds, since the
  // identity matches, but the signature does not verify against it and Bob's key stays.
  Member resigned = eve.AsMember("r1");
  resigned.user_id = bob.uid();
  resigned.identity_pub = bob.crypto->IdentityPub();
  ASSERT_TRUE(s->SaveMember("r1", resigned).has_value());
  EXPECT_EQ(s->Members("r1").value()[0].x25519_pub, bob.crypto->X25519Pub());
}

TEST(MembersTest, MalformedKeysAndLANMembers) {
  TestStore s;
  Identity bob;
  Member short_key = bob.AsMember("r");
  short_key.identity_pub.resize(31);
  // A 31-byte identity key is stored as it came, but no signature can be checked with it, so the
  // X25519 key is dropped.
  ASSERT_EQ(s->SaveMember("r", short_key), true);
  EXPECT_EQ(s->Members("r").value()[0].identity_pub.size(), 31u);
  EXPECT_EQ(s->Members("r").value()[0].x25519_pub, "");
  // A malformed key does not hold the place: the valid one replaces it where a valid foreign key
  // would be refused. The result is false because the row already existed.
  ASSERT_EQ(s->SaveMember("r", bob.AsMember("r")), false);
  EXPECT_EQ(s->Members("r").value()[0].identity_pub, bob.crypto->IdentityPub());
  EXPECT_EQ(s->Members("r").value()[0].x25519_pub, bob.crypto->X25519Pub());

  // Unlike SaveMember, the local network path rejects an empty or 31-byte identity key outright
  // and leaves no row.
  for (Member bad : {Member{}, short_key}) {
    auto r = s->AddLANMember("lan", bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), "teamchat: участник без годного ключа");
  }
  EXPECT_TRUE(s->Members("lan").value().empty());
  Member peer = bob.AsMember("lan");
  peer.x25519_sig.clear();  // the hello was verified by the caller
  auto list = s->AddLANMember("lan", peer);
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].x25519_pub, bob.crypto->X25519Pub());
  s->NoteLANProfile("lan", bob.uid(), "Боб");
  EXPECT_EQ(s->Members("lan").value()[0].profile, "Боб");
}

// SaveMembers returns true when the list brought at least one new member. A foreign key in it is
// skipped without failing the rest: of the four entries in the last call, Bob and Carol are known,
// the foreign one is left out and Dave is new, which makes three rows.
TEST(MembersTest, SaveMembersReportsNewOnesAndLeavesOutForeignKeys) {
  TestStore s;
  Identity me_probe, bob, carol, eve;
  const std::string me = s->MyUserID();
  ASSERT_FALSE(me.empty());
  std::vector<Member> list = {bob.AsMember("r", "Bob"), carol.AsMember("r", "Carol")};
  EXPECT_EQ(s->SaveMembers("r", list), true);
  list[0].role = "owner";
  EXPECT_EQ(s->SaveMembers("r", list), false);
  Member foreign = eve.AsMember("r");
  foreign.user_id = bob.uid();
  list.push_back(foreign);
  list.push_back(me_probe.AsMember("r", "Dave"));
  EXPECT_EQ(s->SaveMembers("r", list), true);
  auto members = s->Members("r").value();
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].identity_pub, bob.crypto->IdentityPub());
}

}  // namespace
}  // namespace quorel::teamchat

namespace quorel::teamchat {
namespace {

TEST(MembersTest, OwnRowTakesTheOwnProfile) {
  testing::TestStore s;
  Member own;
  own.user_id = s->MyUserID();
  // The stored identity is 64 bytes with the public key in the second half, so this takes the last
  // 32.
  own.identity_pub = s->GetOrCreateKeys().value().identity.substr(32);
  own.profile = "from relay";
  ASSERT_TRUE(s->SaveMember("r", own).has_value());
  EXPECT_EQ(s->Members("r").value()[0].profile, "from relay");  // no own profile yet
  {
    auto db = sqlite::Database::Open(s.db_path(), {.max_connections = 1}).value();
    auto conn = db->Acquire(base::Context::Background()).value();
    ASSERT_TRUE(conn.Exec("INSERT INTO meta VALUES ('profile', '  Я  ')").has_value());
  }
  // The same member is saved again, still named "from relay". The store's own profile now wins,
  // trimmed of its spaces, and reaches the pin as well as the member row.
  ASSERT_TRUE(s->SaveMember("r", own).has_value());
  EXPECT_EQ(s->Members("r").value()[0].profile, "Я");
  EXPECT_EQ(s->PinFor("r", own.user_id).value()->profile, "Я");
}

}  // namespace
}  // namespace quorel::teamchat
