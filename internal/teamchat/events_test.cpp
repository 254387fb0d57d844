#include <functional>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sqlite/database.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::Identity;
using teamchat::testing::TestStore;

RoomEvent Ev(std::string id, int64_t seq, std::string room = "r") {
  RoomEvent e;
  e.id = std::move(id);
  e.room_id = std::move(room);
  e.seq = seq;
  e.kind = "text";
  e.created_at = 1;
  return e;
}

teamproto::Room RoomWith(std::string id, std::string relay) {
  teamproto::Room r;
  r.id = std::move(id);
  r.name = "n";
  r.relay_url = std::move(relay);
  return r;
}

std::string StatusOfMember(Store& s, const std::string& room, const std::string& user) {
  const auto members = s.Members(room).value();
  for (const Member& m : members) {
    if (m.user_id == user) return m.status;
  }
  return "absent";
}

void Exec(TestStore& s, std::string_view sql) {
  auto db = sqlite::Database::Open(s.db_path(), {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  ASSERT_TRUE(conn.Exec(sql).has_value());
}

// Alice seals and signs in her workspace; Bob verifies, opens and stores it
// in his.
TEST(EventsTest, TwoIdentitiesTwoStores) {
  TestStore alice_ws, bob_ws;
  auto alice = Crypto::New(*alice_ws).value();
  auto bob = Crypto::New(*bob_ws).value();
  const std::string room = "room-ab";
  auto member = [&](const Crypto& c) { return teamchat::testing::MemberOf(c, room); };
  for (TestStore* ws : {&alice_ws, &bob_ws}) {
    ASSERT_TRUE((*ws)->SaveRoom(RoomWith(room, "wss://relay")).has_value());
    ASSERT_TRUE((*ws)->SaveMembers(room, {member(*alice), member(*bob)}).has_value());
  }
  ASSERT_TRUE(alice_ws->SetPinAccepted(room, bob->UserID(), true).has_value());
  ASSERT_TRUE(bob_ws->SetPinAccepted(room, alice->UserID(), true).has_value());

  auto recipients = alice_ws->Recipients(room).value();
  ASSERT_EQ(recipients.trusted.size(), 1u);
  RoomEvent e = Ev("e1", 0, room);
  e.author_user_id = alice->UserID();
  e.body = "hello Bob";
  ASSERT_TRUE(alice->Encrypt(e, recipients.trusted).has_value());
  e.body.clear();
  ASSERT_TRUE(alice->Sign(e).has_value());
  e.seq = 1;  // the relay numbers it

  auto wire = teamproto::FromJson<RoomEvent>(teamproto::ToJson(e)).value();
  auto pubs = bob_ws->MemberPubs(room).value();
  ASSERT_TRUE(VerifyEvent(wire, pubs[wire.author_user_id]).has_value());
  wire.body = bob->Decrypt(wire).value();
  wire.path = "relay";
  ASSERT_TRUE(bob_ws->SaveEvent(wire).has_value());
  auto stored = bob_ws->Event(room, "e1").value();
  EXPECT_EQ(stored.body, "hello Bob");
  EXPECT_TRUE(VerifyEvent(stored, alice->IdentityPub()).has_value());
  auto msgs = bob_ws->Messages(room, 0, 200).value();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].key_state, "");  // an accepted author carries none
}

TEST(EventsTest, SaveEventNumbering) {
  TestStore s;
  RoomEvent direct = Ev("d", 0);
  direct.path = "lan";
  direct.body = "plain";
  ASSERT_TRUE(s->SaveEvent(direct).has_value());
  EXPECT_EQ(s->Messages("r", 0, 10).value()[0].seq, 1);  // shown after the relay part
  RoomEvent relay_copy = Ev("d", 57);
  relay_copy.path = "relay";
  ASSERT_TRUE(s->SaveEvent(relay_copy).has_value());
  auto got = s->Event("r", "d").value();
  EXPECT_EQ(got.seq, 57);
  EXPECT_EQ(got.path, "lan");
  EXPECT_EQ(got.body, "plain");  // the relay copy brought none

  // Repeats change nothing.
  RoomEvent again = Ev("d", 60);
  again.body = "other";
  ASSERT_TRUE(s->SaveEvent(again).has_value());
  ASSERT_TRUE(s->SaveEvent(Ev("d", -5)).has_value());
  EXPECT_EQ(s->Event("r", "d").value().seq, 57);
  EXPECT_EQ(s->Event("r", "d").value().body, "plain");

  // Direct numbers go down from the smallest negative one.
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(s->SaveEvent(Ev("p" + std::to_string(i), 100 + i)).has_value());
  ASSERT_TRUE(s->SaveEvent(Ev("n1", 0)).has_value());
  ASSERT_TRUE(s->SaveEvent(Ev("n2", -9)).has_value());
  ASSERT_TRUE(s->SaveEvent(Ev("n3", 0)).has_value());
  ASSERT_TRUE(s->SaveEvent(Ev("other-room", 0, "r2")).has_value());
  auto db = sqlite::Database::Open(s.db_path(), {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  auto q = conn.Prepare(
                   "SELECT group_concat(seq) FROM (SELECT seq FROM events WHERE event_id "
                   "IN ('n1','n2','n3','other-room') ORDER BY event_id)")
               .value();
  ASSERT_TRUE(*q.Step());
  EXPECT_EQ(q.String(0), "-1,-2,-3,-1");

  // Two different events on one relay number: the database refuses the second.
  EXPECT_FALSE(s->SaveEvent(Ev("clash", 57)).has_value());
  EXPECT_EQ(s->Event("r", "d").value().seq, 57);
}

TEST(EventsTest, SaveEventsIsOneTransaction) {
  TestStore s;
  ASSERT_TRUE(s->SaveRoom(RoomWith("r", "wss://x")).has_value());
  ASSERT_TRUE(s->SaveEvents("r", {Ev("a", 1), Ev("b", 2)}, 0, 2).has_value());
  EXPECT_EQ(s->LastSeq("r").value(), 2);
  // A failure on the second event undoes the whole batch and its cursor.
  Exec(s,
       "CREATE TRIGGER refuse_d BEFORE INSERT ON events WHEN NEW.event_id = 'd' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_FALSE(s->SaveEvents("r", {Ev("c", 3), Ev("d", 4)}, 2, 4).has_value());
  EXPECT_EQ(s->LastSeq("r").value(), 2);
  EXPECT_TRUE(s->Event("r", "c").error().Is(base::kNotFound));
  EXPECT_FALSE(s->SaveEvents("r", {Ev("x", 9, "r2")}, 2, 9).has_value());
  EXPECT_TRUE(s->LastSeq("nope").error().Is(base::kNotFound));
}

// The pull's numbers win over numbers a post's answer gave: my own event is
// found by its id and takes its pulled number with its stored text; an event
// that holds a pulled number and is not in the pull waits at a local number.
TEST(EventsTest, PulledNumbersWin) {
  TestStore s;
  ASSERT_TRUE(s->SaveRoom(RoomWith("r", "wss://x")).has_value());
  RoomEvent mine = Ev("mine", 1);
  mine.body = "моё";
  mine.path = "relay";
  ASSERT_TRUE(s->SaveEvent(mine).has_value());
  ASSERT_TRUE(s->SaveEvent(Ev("told", 2)).has_value());
  ASSERT_TRUE(s->SaveEvents("r", {Ev("other", 1), Ev("mine", 3)}, 0, 3).has_value());
  EXPECT_EQ(s->Event("r", "other").value().seq, 1);
  const RoomEvent moved = s->Event("r", "mine").value();
  EXPECT_EQ(moved.seq, 3);
  EXPECT_EQ(moved.body, "моё");
  EXPECT_EQ(s->Event("r", "told").value().seq, 2);  // held by nobody else: stays
  ASSERT_TRUE(s->SaveEvents("r", {Ev("x", 2)}, 3, 4).has_value());
  EXPECT_EQ(s->Event("r", "x").value().seq, 2);
  EXPECT_LT(s->Event("r", "told").value().seq, 0);
  RoomEvent told = Ev("told", 4);
  ASSERT_TRUE(s->SaveEvents("r", {told}, 4, 4).has_value());
  EXPECT_EQ(s->Event("r", "told").value().seq, 4);
  EXPECT_EQ(s->LastSeq("r").value(), 4);
}

TEST(EventsTest, MessagesWorkedExample) {
  TestStore s;
  Identity carol, dave;
  ASSERT_TRUE(s->SaveRoom(RoomWith("r", "wss://relay")).has_value());
  ASSERT_TRUE(s->SaveMember("r", carol.AsMember("r", "Carol")).has_value());
  ASSERT_TRUE(s->SaveMember("r", dave.AsMember("r", "Dave")).has_value());
  ASSERT_TRUE(s->SetPinAccepted("r", dave.uid(), false).has_value());
  std::vector<RoomEvent> relay;
  for (int i = 1; i <= 40; ++i) {
    RoomEvent e = Ev("e" + std::to_string(i), i);
    e.author_user_id =
        i == 1 ? carol.uid() : (i == 2 ? dave.uid() : (i == 3 ? "stranger" : s->MyUserID()));
    relay.push_back(e);
  }
  ASSERT_TRUE(s->SaveEvents("r", relay, 0, 40).has_value());
  ASSERT_TRUE(s->SaveEvent(Ev("d1", 0)).has_value());
  ASSERT_TRUE(s->SaveEvent(Ev("d2", 0)).has_value());
  auto item = s->AddOutbox("r", Ev("q1", 0));
  ASSERT_TRUE(item.has_value());

  auto msgs = s->Messages("r", 0, 200).value();
  ASSERT_EQ(msgs.size(), 43u);
  EXPECT_EQ(msgs[0].key_state, "pending");   // carol: pinned, undecided
  EXPECT_EQ(msgs[1].key_state, "rejected");  // dave
  EXPECT_EQ(msgs[2].key_state, "pending");   // no pin
  EXPECT_EQ(msgs[3].key_state, "");          // own
  EXPECT_EQ(msgs[39].seq, 40);
  EXPECT_EQ(msgs[40].id, "d1");
  EXPECT_EQ(msgs[40].seq, 41);
  EXPECT_EQ(msgs[41].id, "d2");
  EXPECT_EQ(msgs[41].seq, 42);
  EXPECT_EQ(msgs[42].id, "q1");
  EXPECT_EQ(msgs[42].seq, 43);
  EXPECT_EQ(msgs[42].status, "queued");
  EXPECT_EQ(msgs[42].outbox_id, *item);
  EXPECT_EQ(msgs[42].author_user_id, s->MyUserID());

  auto tail = s->Messages("r", 38, 0).value();
  ASSERT_EQ(tail.size(), 2u);  // no direct events or outbox items
  EXPECT_EQ(tail[0].seq, 39);
  EXPECT_EQ(s->Messages("r", 0, -1).value().size(), 43u);
  EXPECT_EQ(s->Messages("r", 0, 5).value().front().seq, 36);

  EXPECT_EQ(s->Event("r", "q1").value().id, "q1");
  EXPECT_TRUE(s->Event("r", "none").error().Is(base::kNotFound));

  // A row that does not decode is left out, not the whole listing.
  Exec(s, "UPDATE events SET event_json = '{\"seq\":\"x\"}' WHERE event_id = 'e5'");
  EXPECT_EQ(s->Messages("r", 0, 200).value().size(), 42u);
}

TEST(EventsTest, OutboxStatusRules) {
  TestStore s;
  ASSERT_TRUE(s->SaveRoom(RoomWith("r", "")).has_value());
  HeldKey held;
  held.user_id = "h";
  HeldKey skipped;
  skipped.user_id = "s";
  skipped.rejected = true;
  struct Case {
    std::string name;
    bool failed, waiting, no_recipients, relay_mode;
    std::vector<HeldKey> held, skipped;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"failed wins", true, true, false, false, {}, {}, "failed"},
      {"waiting direct", false, true, false, false, {}, {}, "waiting_direct"},
      {"no channel even with held keys", false, false, false, true, {held}, {}, "no_channel"},
      {"held", false, false, true, false, {held}, {skipped}, "unconfirmed_key"},
      {"no recipients", false, false, true, false, {}, {skipped}, "no_recipients"},
      {"skipped", false, false, false, false, {}, {skipped}, "rejected_recipients"},
      {"plain", false, false, false, false, {}, {}, "queued"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec(s, "DELETE FROM outbox");
    Exec(s, c.relay_mode ? "INSERT OR REPLACE INTO meta VALUES ('chat_transport', ' Relay ')"
                         : "DELETE FROM meta WHERE key = 'chat_transport'");
    std::string id = s->AddOutbox("r", Ev("q", 0)).value();
    if (c.failed) {
      ASSERT_TRUE(s->MarkOutboxFailed(id).has_value());
    }
    ASSERT_TRUE(s->MarkOutboxWaitingDirect(id, c.waiting).has_value());
    ASSERT_TRUE(s->MarkOutboxNoRecipients(id, c.no_recipients).has_value());
    ASSERT_TRUE(s->MarkOutboxHeldKeys(id, c.held).has_value());
    ASSERT_TRUE(s->MarkOutboxSkippedKeys(id, c.skipped).has_value());
    auto msgs = s->Messages("r", 0, 0).value();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].status, c.want);
    if (c.want == "unconfirmed_key") {
      EXPECT_EQ(msgs[0].held_keys, c.held);
      EXPECT_EQ(msgs[0].skipped_keys, c.skipped);
    }
  }
}

// Every single-byte change of a signed event's JSON is either refused by the
// decoder, refused by the signature check, or leaves the signed content as it
// was; nothing crashes.
TEST(EventsTest, MutatedEventsAreRefusedCleanly) {
  Identity alice, bob;
  RoomEvent e = Ev("0011223344556677", 0, "room");
  e.author_user_id = alice.uid();
  e.mentions = {bob.uid()};
  e.file_name = "a<b>.txt";
  e.file_size = 12;
  e.body = "text";
  ASSERT_TRUE(alice.crypto->Encrypt(e, {bob.AsMember("room")}).has_value());
  e.body.clear();
  ASSERT_TRUE(alice.crypto->Sign(e).has_value());
  const std::string json = teamproto::ToJson(e);
  const std::string canonical = CanonicalBytes(e);

  std::mt19937 rng(7);
  const char replacements[] = {'"', '\\', '{', '}', '[', ']',  ',',    ':',
                               '0', '9',  'A', 'z', '=', '\0', '\x80', ' '};
  int decoded = 0, verified = 0;
  for (size_t pos = 0; pos < json.size(); ++pos) {
    for (char rep : {replacements[rng() % sizeof replacements], static_cast<char>(json[pos] ^ 1)}) {
      if (rep == json[pos]) continue;
      std::string mutated = json;
      mutated[pos] = rep;
      auto ev = teamproto::FromJson<RoomEvent>(mutated);
      if (!ev) {
        EXPECT_FALSE(ev.error().What().empty());
        continue;
      }
      ++decoded;
      auto ok = VerifyEvent(*ev, alice.crypto->IdentityPub());
      if (ok) {
        ++verified;
        EXPECT_EQ(CanonicalBytes(*ev), canonical) << mutated;
      } else {
        EXPECT_TRUE(ok.error().Is(kBadSignature));
      }
    }
  }
  EXPECT_GT(decoded, 0);
  // Truncations at every length.
  for (size_t n = 0; n < json.size(); ++n) {
    auto ev = teamproto::FromJson<RoomEvent>(std::string_view(json).substr(0, n));
    EXPECT_FALSE(ev.has_value());
  }
}

// The listing reads each stored body's head and size in SQLite: for every
// body length around the base64 groups and the head's limit, ASCII,
// Cyrillic, four-byte characters, many lines, no body at all, a row an older
// program wrote with its sealed copies and signature, a direct event and an
// unsent one, the head is the body's first bytes and the size its length;
// everything else is what Messages gives.
TEST(EventsTest, ListingGivesHeadsAndSizes) {
  TestStore s;
  ASSERT_TRUE(s->SaveRoom(RoomWith("r", "wss://relay")).has_value());
  constexpr size_t kHead = 300;
  auto repeat = [](std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
  };
  std::vector<std::string> bodies = {"",
                                     "привет",
                                     repeat("a", kHead - 1),
                                     repeat("a", kHead),
                                     repeat("a", kHead + 1),
                                     repeat("a", kHead + 2),
                                     repeat("б", kHead),
                                     repeat("строка\n", 200),
                                     repeat("😀", 1000),
                                     repeat("слово ", 50000)};
  for (size_t n = 0; n < 8; ++n) bodies.push_back(repeat("x", n));
  int64_t seq = 0;
  for (const std::string& body : bodies) {
    ++seq;
    RoomEvent e = Ev("e" + std::to_string(seq), seq);
    e.body = body;
    ASSERT_TRUE(s->SaveEvent(e).has_value());
  }
  // A row as an older program stored it: sealed copies and a signature in
  // the event's JSON.
  ++seq;
  RoomEvent old = Ev("old", seq);
  old.body = repeat("старое ", 1000);
  old.payloads = std::vector<teamproto::EncryptedConv>{
      {.to = "u", .alg = "x25519", .ep = Bytes(32, 'e'), .n = Bytes(12, 'n'), .ct = Bytes(9000, 'c')}};
  old.sig = Bytes(64, 's');
  bodies.push_back(old.body);
  Exec(s, fmt::format("INSERT INTO events (room_id, seq, event_id, event_json, created_at) "
                      "VALUES ('r', {}, 'old', '{}', 1)",
                      seq, teamproto::ToJson(old)));
  RoomEvent direct = Ev("d", 0);
  direct.body = repeat("напрямую ", 100);
  bodies.push_back(direct.body);
  ASSERT_TRUE(s->SaveEvent(direct).has_value());
  RoomEvent unsent = Ev("q", 0);
  unsent.body = repeat("в очереди ", 100);
  bodies.push_back(unsent.body);
  ASSERT_TRUE(s->AddOutbox("r", unsent).has_value());

  const auto whole = s->Messages("r", 0, 200).value();
  const auto listed = s->Listing("r", 200, kHead).value();
  ASSERT_EQ(listed.size(), bodies.size());
  ASSERT_EQ(whole.size(), bodies.size());
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(whole[i].id);
    EXPECT_EQ(whole[i].body, bodies[i]);
    EXPECT_EQ(listed[i].event.body, bodies[i].substr(0, kHead));
    EXPECT_EQ(listed[i].body_size, static_cast<int64_t>(bodies[i].size()));
    EXPECT_FALSE(listed[i].event.payloads.has_value());
    EXPECT_FALSE(listed[i].event.sig.has_value());
    RoomEvent rest = whole[i];
    rest.body = listed[i].event.body;
    rest.payloads.reset();
    rest.sig.reset();
    EXPECT_EQ(listed[i].event, rest);
  }
  EXPECT_TRUE(whole[bodies.size() - 3].payloads.has_value());  // the old row, read whole
}

int64_t Count(TestStore& s, std::string_view sql) {
  auto db = sqlite::Database::Open(s.db_path(), {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  auto stmt = conn.Prepare(sql).value();
  EXPECT_TRUE(stmt.Step().value());
  return stmt.Int(0);
}

// The head a listing shows is written beside its event: after every way an
// event is stored, numbered, moved aside or given its body, and after rows
// changed, removed or added by a writer that knows nothing of heads (an
// older program, a store from before heads), the listing is the whole
// timeline cut to its heads, and so is the next one, read from the heads
// written meanwhile. What the store wrote has its head before any listing;
// after one, every stored event has.
TEST(EventsTest, ListingFollowsEveryWayAnEventIsWritten) {
  constexpr size_t kHead = 64;
  auto text = [](std::string_view word, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += std::string(word) + " ";
    return out;
  };
  auto with = [&](std::string id, int64_t seq, std::string body) {
    RoomEvent e = Ev(std::move(id), seq);
    e.body = std::move(body);
    return e;
  };
  auto sealed = [&](std::string id, int64_t seq) {
    RoomEvent e = Ev(std::move(id), seq);
    e.payloads = std::vector<teamproto::EncryptedConv>{{.to = "u",
                                                        .alg = "x25519",
                                                        .ep = Bytes(32, 'e'),
                                                        .n = Bytes(12, 'n'),
                                                        .ct = Bytes(900, 'c')}};
    e.sig = Bytes(64, 's');
    return e;
  };
  auto ok = [](const auto& r) { ASSERT_TRUE(r.has_value()) << r.error().What(); };
  struct Case {
    std::string name;
    std::function<void(TestStore&)> write;
    bool by_another_writer = false;
  };
  const std::vector<Case> cases = {
      {"pulled, direct and sent again",
       [&](TestStore& s) {
         ok(s->SaveEvents("r", {with("a", 1, text("первое", 40)), with("b", 2, "коротко")}, 0, 2));
         ok(s->SaveEvent(with("d", 0, text("напрямую", 30))));
         ok(s->SaveEvent(with("a", 1, "другой текст того же события")));
       }},
      {"a relay copy numbers a direct one",
       [&](TestStore& s) {
         ok(s->SaveEvent(with("d", 0, text("напрямую", 30))));
         RoomEvent relay = sealed("d", 1);
         relay.path = "relay";
         ok(s->SaveEvents("r", {relay}, 0, 1));
       }},
      {"a pulled event moves another aside, which is numbered again",
       [&](TestStore& s) {
         ok(s->SaveEvents("r", {with("a", 1, text("первое", 40))}, 0, 1));
         ok(s->SaveEvents("r", {with("b", 1, text("второе", 40)), sealed("a", 2)}, 1, 2));
       }},
      {"a history event sent again after the relay started over",
       [&](TestStore& s) {
         ok(s->SaveEvents("r", {with("h1", 1, text("история", 20)), with("h2", 2, text("ещё", 20))},
                          0, 2));
         Exec(s, "UPDATE rooms SET seq_base = 2, last_seq = 0 WHERE id = 'r'");
         ok(s->SaveRelayEvent(with("h1", 1, text("история", 20))));
       }},
      {"a body opened later",
       [&](TestStore& s) {
         ok(s->SaveEvents("r", {sealed("x", 1)}, 0, 1));
         ok(s->SetEventBody("r", "x", text("открыто позже", 50)));
       }},
      {"rows changed, moved, removed and added by another writer",
       [&](TestStore& s) {
         ok(s->SaveEvents("r",
                          {with("a", 1, text("а", 90)), with("b", 2, text("б", 90)),
                           with("c", 3, text("в", 90))},
                          0, 3));
         Exec(s, fmt::format("UPDATE events SET event_json = '{}' WHERE event_id = 'a'",
                             teamproto::ToJson(with("a", 1, text("изменено извне", 20)))));
         Exec(s, "UPDATE events SET seq = 7 WHERE event_id = 'b'");
         Exec(s, "DELETE FROM events WHERE event_id = 'c'");
         Exec(s, fmt::format("INSERT INTO events (room_id, seq, event_id, event_json, created_at) "
                             "VALUES ('r', 3, 'c', '{}', 1)",
                             teamproto::ToJson(with("c", 3, text("вставлено снова", 20)))));
       },
       true},
      {"a store from before heads",
       [&](TestStore& s) {
         ok(s->SaveEvents("r", {with("a", 1, text("старое", 90)), sealed("b", 2)}, 0, 2));
         ok(s->SaveEvent(with("d", 0, text("напрямую", 30))));
         s.Close();
         Exec(s,
              "DROP TRIGGER event_head_changed; DROP TRIGGER event_head_removed; "
              "DROP TABLE event_heads");
         s.Reopen();
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestStore s;
    ASSERT_TRUE(s->SaveRoom(RoomWith("r", "wss://relay")).has_value());
    c.write(s);
    const std::string_view unheaded =
        "SELECT COUNT(*) FROM events e LEFT JOIN event_heads h USING (room_id, event_id) "
        "WHERE h.slim_json IS NULL";
    if (!c.by_another_writer) EXPECT_EQ(Count(s, unheaded), 0);
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass ? "from the heads" : "first listing");
      const auto whole = s->Messages("r", 0, 200).value();
      const auto listed = s->Listing("r", 200, kHead).value();
      ASSERT_EQ(listed.size(), whole.size());
      for (size_t i = 0; i < whole.size(); ++i) {
        SCOPED_TRACE(whole[i].id);
        RoomEvent cut = whole[i];
        cut.body = cut.body.substr(0, kHead);
        cut.payloads.reset();
        cut.sig.reset();
        EXPECT_EQ(listed[i].event, cut);
        EXPECT_EQ(listed[i].body_size, static_cast<int64_t>(whole[i].body.size()));
      }
    }
    EXPECT_EQ(Count(s, unheaded), 0);
  }
}

}  // namespace
}  // namespace quorel::teamchat

namespace quorel::teamchat {
namespace {

// A relay that started its numbering over: the history keeps its numbers
// and order, the relay's new numbers go above it, an old event sent again
// keeps its place, what I wrote above the lowest delivered mark goes again
// (unseen in the timeline, which shows it where it is), failed items go
// again, and the marks the relay gives count from where its numbering begins.
TEST(EventsTest, ARelayThatStartedOverNumbersAboveTheHistory) {
  TestStore s;
  Identity bob;
  ASSERT_TRUE(s->SaveRoom(RoomWith("r", "wss://x")).has_value());
  ASSERT_TRUE(s->SaveMembers("r", {bob.AsMember("r", "Bob")}).has_value());
  const std::string me = s->MyUserID();
  std::vector<RoomEvent> history;
  for (int i = 1; i <= 5; ++i) {
    RoomEvent e = Ev("h" + std::to_string(i), i);
    e.author_user_id = i % 2 == 0 ? me : bob.uid();
    e.body = "история " + std::to_string(i);
    history.push_back(e);
  }
  ASSERT_TRUE(s->SaveEvents("r", history, 0, 5).has_value());
  ASSERT_TRUE(s->SaveWatermark("r", {bob.uid(), 3, 3}).has_value());
  const std::string failed = s->AddOutbox("r", Ev("f", 0)).value();
  ASSERT_TRUE(s->MarkOutboxFailed(failed).has_value());

  ASSERT_TRUE(s->RestartRelayNumbering("r").value());
  EXPECT_FALSE(s->RestartRelayNumbering("r").value()) << "nothing pulled since: no change";
  const RelayNumbering n = s->Numbering("r").value();
  EXPECT_EQ(n.base, 5);
  EXPECT_EQ(n.cursor, 0);
  EXPECT_EQ(s->Rooms().value().at(0).last_seq, 5);

  // Again: h4 (mine, above Bob's delivered 3); not h2 (he has it) nor Bob's.
  std::vector<std::string> again;
  const auto queued = s->PendingOutboxByRoom("r").value();
  for (const OutboxItem& item : queued) again.push_back(item.event.id);
  EXPECT_THAT(again, ::testing::UnorderedElementsAre("h4", "f"));
  for (const OutboxItem& item : queued) {
    if (item.event.id == "h4") EXPECT_EQ(item.event.body, "история 4");
  }
  EXPECT_EQ(StatusOfMember(*s, "r", bob.uid()), "active") << "listed before: still in the room";

  // The relay's new numbering goes above the history; an event of the
  // history sent again takes its new number (where it stood, someone may not
  // hold it).
  RoomEvent fresh = Ev("n1", 1);
  fresh.body = "новое";
  RoomEvent resent = history[0];
  resent.seq = 2;
  ASSERT_TRUE(s->SaveEvents("r", {fresh, resent}, 0, 2).value());
  EXPECT_EQ(s->Event("r", "n1").value().seq, 6);
  EXPECT_EQ(s->Event("r", "h1").value().seq, 7);
  std::vector<std::string> order;
  const auto shown = s->Messages("r", 0, 100).value();
  for (const RoomEvent& e : shown) order.push_back(e.id);
  EXPECT_THAT(order, ::testing::ElementsAre("h2", "h3", "h4", "h5", "n1", "h1", "f"));
  // Saving against a cursor that moved on stores nothing.
  EXPECT_FALSE(s->SaveEvents("r", {Ev("late", 1)}, 0, 1).value());
  EXPECT_TRUE(s->Event("r", "late").error().Is(base::kNotFound));

  // Bob's marks from the new numbering count from its start, and reach into
  // the history only as far as he is known to hold it: below h4, which he
  // had not received and which waits to go again.
  auto read_of_bob = [&] {
    const auto marks = s->Watermarks("r").value().value();
    for (const auto& w : marks) {
      if (w.user_id == bob.uid()) return w.read_seq;
    }
    return int64_t{-1};
  };
  ASSERT_TRUE(s->SaveWatermark("r", {bob.uid(), 2, 2}).has_value());
  EXPECT_EQ(read_of_bob(), 3);
  RoomEvent mine_again = history[3];
  mine_again.seq = 3;  // the relay's answer to h4 sent again
  ASSERT_TRUE(s->SaveRelayEvent(mine_again).has_value());
  EXPECT_EQ(s->Event("r", "h4").value().seq, 8);
  EXPECT_EQ(read_of_bob(), 4) << "h5 still waits";
  RoomEvent his_again = history[4];
  his_again.seq = 4;
  ASSERT_TRUE(s->SaveEvents("r", {mine_again, his_again}, 2, 4).value());
  EXPECT_EQ(read_of_bob(), 7);

  // My read mark goes back to the relay only as far as it covers the new
  // numbering.
  ASSERT_TRUE(s->SetMyReadSeq("r", 5).has_value());
  EXPECT_EQ(s->MyRelayReadSeq("r"), 0);
  ASSERT_TRUE(s->SetMyReadSeq("r", 7).has_value());
  EXPECT_EQ(s->MyRelayReadSeq("r"), 2);
}

}  // namespace
}  // namespace quorel::teamchat
