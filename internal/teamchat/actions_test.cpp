// Message actions, key decisions and the timeline fold on real stores.

#include "internal/teamchat/actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/sqlite/database.h"
#include "internal/teamchat/fold.h"
#include "internal/teamchat/key_decision.h"
#include "internal/teamchat/new_events.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/recording_signals.h"
#include "internal/teamchat/testing/store_fixture.h"

namespace quorel::teamchat {
namespace {

using teamchat::testing::Identity;
using teamchat::testing::RecordingSignals;
using teamchat::testing::TestStore;
using teamproto::RoomEvent;
using ::testing::ElementsAre;

// Reads through a connection of its own on the store's file, so it sees what was really written
// and not what the store object holds. Gives the first column of the rows joined with semicolons,
// and an empty string for no rows.
std::string Query(const std::filesystem::path& path, std::string_view sql) {
  auto db = sqlite::Database::Open(path, {.max_connections = 1}).value();
  auto conn = db->Acquire(base::Context::Background()).value();
  auto stmt = conn.Prepare(sql).value();
  std::string out;
  for (;;) {
    auto row = stmt.Step();
    if (!row || !*row) break;
    if (!out.empty()) out += ";";
    out += stmt.Blob(0);
  }
  return out;
}

// A store with room "r" (relay or not) whose members are the user and the
// given others.
struct Room {
  // Declared before me: members are built in this order, and Crypto::New needs the store; it is
  // also destroyed last.
  TestStore s;
  std::unique_ptr<Crypto> me = Crypto::New(*s).value();
  RecordingSignals signals;

  explicit Room(std::string relay = "wss://relay.example") {
    teamproto::Room r;
    r.id = "r";
    r.name = "R";
    r.relay_url = std::move(relay);
    r.created_at = 1;
    // EXPECT and not ASSERT, as ASSERT returns from the function, which a constructor or a
    // function with a result does not allow.
    EXPECT_TRUE(s->SaveRoom(r).has_value());
    EXPECT_TRUE(s->SaveMember("r", teamchat::testing::MemberOf(*me, "r", "", "owner")).has_value());
  }
  // Saves the member without deciding on the key, so it is pending until SetPinAccepted or
  // DecideKey is called.
  void Add(const Identity& who, std::string profile) {
    EXPECT_TRUE(s->SaveMember("r", who.AsMember("r", std::move(profile))).has_value());
  }
  // A delivered event of `author`, sealed for the user; stored with or
  // without its body.
  RoomEvent Deliver(const Identity& author, std::string kind, std::string body, int64_t seq,
                    bool keep_body = true) {
    RoomEvent e = NewTextEvent("r", body).value();
    e.kind = std::move(kind);
    e.author_user_id = author.uid();
    teamproto::Member me_m;
    me_m.user_id = me->UserID();
    me_m.x25519_pub = me->X25519Pub();
    EXPECT_TRUE(author.crypto->Encrypt(e, {me_m}).has_value());
    EXPECT_TRUE(author.crypto->Sign(e).has_value());
    e.seq = seq;
    // Last, because Encrypt needs the plaintext: cleared earlier, an empty text would be sealed.
    // Without the body the event stands as one whose sealed copy has not been opened yet, which is
    // what UndecryptedByAuthor lists.
    if (!keep_body) e.body.clear();
    EXPECT_TRUE(s->SaveEvent(e).has_value());
    return e;
  }
  std::string OutboxCount() { return Query(s.db_path(), "SELECT count(*) FROM outbox"); }
};

TEST(SendMessageTest, HoldReasonTable) {
  struct Case {
    std::string name;
    std::string relay;
    bool relay_mode;
    int pending, accepted, rejected;
    std::string status;
    size_t held, skipped;
  };
  // The three numbers are members with a pending, an accepted and a rejected key. A single pending
  // key holds the message even beside an accepted one, while a rejected key is only skipped if an
  // accepted one exists. In relay mode without a relay, the pending key does not show up in held,
  // since the channel is checked before the recipients are read.
  const Case kCases[] = {
      {"alone", "wss://x", false, 0, 0, 0, "no_recipients", 0, 0},
      {"pending key", "wss://x", false, 1, 1, 0, "unconfirmed_key", 1, 0},
      {"only rejected", "wss://x", false, 0, 0, 1, "rejected_recipients", 0, 1},
      {"trusted and rejected", "wss://x", false, 0, 1, 1, "queued", 0, 1},
      {"trusted", "wss://x", false, 0, 1, 0, "queued", 0, 0},
      {"no relay in relay mode", "", true, 1, 0, 0, "no_channel", 0, 0},
      {"no relay in auto mode", "", false, 0, 1, 0, "queued", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Room room(c.relay);
    if (c.relay_mode) ASSERT_TRUE(room.s->SetTransportMode("relay").has_value());
    std::vector<Identity> others(c.pending + c.accepted + c.rejected);
    for (size_t i = 0; i < others.size(); ++i) {
      room.Add(others[i], "m" + std::to_string(i));
      // Members are decided by position: first the pending ones, left alone, then the accepted,
      // then the rejected. With 0, 1, 1 the index 0 is below 0 + 1 and accepted, and 1 is
      // rejected.
      if (static_cast<int>(i) >= c.pending) {
        const bool accept = static_cast<int>(i) < c.pending + c.accepted;
        ASSERT_TRUE(room.s->SetPinAccepted("r", others[i].uid(), accept).has_value());
      }
    }
    auto sent = SendMessage(*room.s, room.signals, "r", "  ");
    ASSERT_TRUE(sent.has_value()) << sent.error().What();
    EXPECT_EQ(sent->status, c.status);
    EXPECT_EQ(sent->held_keys.size(), c.held);
    EXPECT_EQ(sent->skipped_keys.size(), c.skipped);
    auto items = room.s->PendingOutbox();
    // One pending item in each case, held or not: a hold is a note on the item and leaves it in
    // the pending list.
    ASSERT_EQ(items->size(), 1u);
    const OutboxItem& item = (*items)[0];
    EXPECT_EQ(item.event.body, "  ");  // not trimmed
    EXPECT_EQ(item.event.kind, "text");
    EXPECT_EQ(item.held_keys, sent->held_keys);
    EXPECT_EQ(item.skipped_keys, sent->skipped_keys);
    // The flag must be set for this status alone. no_channel leaves no trace on the item, so there
    // only the returned status tells.
    EXPECT_EQ(item.no_recipients, c.status == "no_recipients");
    EXPECT_EQ(room.signals.wakes, 1);
    EXPECT_THAT(room.signals.published, ElementsAre("r:message"));
    EXPECT_THAT(room.signals.active, ElementsAre("r"));
  }
}

TEST(SendMessageTest, RefusalsQueueNothingAndATooLongTextIsKeptFailed) {
  Room room;
  struct Case {
    std::string room, text;
    std::string want;
  };
  const std::string too_long = "сообщение больше 1 МиБ — такой текст отправьте файлом";
  for (const Case& c :
       {Case{"", "hi", "room_id и text обязательны"}, Case{"r", "", "room_id и text обязательны"},
        Case{"nope", "hi", "комната не найдена"}}) {
    auto r = SendMessage(*room.s, room.signals, c.room, c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().What(), c.want);
  }
  EXPECT_EQ(room.OutboxCount(), "0");
  EXPECT_EQ(room.signals.wakes, 0);
  EXPECT_TRUE(room.signals.published.empty());
  // A text over the bound never goes, but stays the user's: a failed item
  // with the reason, until deleted.
  const std::string over((1 << 20) + 1, 'x');
  // 1048577 bytes, one above the bound. The call succeeds, because the text was kept, and the
  // refusal shows in status and fail_reason.
  auto refused = SendMessage(*room.s, room.signals, "r", over);
  ASSERT_TRUE(refused.has_value()) << refused.error().What();
  EXPECT_EQ(refused->status, "failed");
  EXPECT_EQ(refused->fail_reason, too_long);
  EXPECT_EQ(room.signals.wakes, 0);
  const std::vector<OutboxItem> kept = room.s->OpenOutboxByRoom("r").value();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].state, "failed");
  EXPECT_EQ(kept[0].last_error, too_long);
  EXPECT_EQ(kept[0].event.body, over);
  ASSERT_TRUE(DeleteMessage(*room.s, room.signals, "r", kept[0].event.id).has_value());
  EXPECT_TRUE(room.s->OpenOutboxByRoom("r").value().empty());
  // 1 MiB itself goes; an edit has the same bound.
  auto sent = SendMessage(*room.s, room.signals, "r", std::string(1 << 20, 'x'));
  ASSERT_TRUE(sent.has_value()) << sent.error().What();
  // SendMessage returns the id of the outbox item, but edits and deletions name the event, so its
  // id is read from the item.
  const std::string event_id = room.s->PendingOutbox().value().at(0).event.id;
  // Unlike a new message, an edit that is too long is refused outright and nothing is kept of it.
  auto edit = EditMessage(*room.s, room.signals, "r", event_id, std::string((1 << 20) + 1, 'y'));
  ASSERT_FALSE(edit.has_value());
  EXPECT_EQ(edit.error().What(), too_long);

  base::JsonWriter w;
  Write(w, SendResult{"i", "queued", {}, {}});
  EXPECT_EQ(w.str(), R"({"id":"i","status":"queued"})");
}

TEST(ModifyTest, EditDeleteReactRules) {
  Room room;
  Identity other;
  room.Add(other, "Пётр");
  const RoomEvent theirs = room.Deliver(other, "text", "их", 1);
  const RoomEvent their_file = room.Deliver(other, "file", "", 2);
  // Stored with an author and a seq, as after delivery, so CanModify knows it by its author. The
  // queued message further down has no author yet and is recognised through QueuedByMe.
  RoomEvent mine = NewTextEvent("r", "моё").value();
  mine.author_user_id = room.me->UserID();
  mine.seq = 3;
  ASSERT_TRUE(room.s->SaveEvent(mine).has_value());
  RoomEvent my_reaction = NewReactionEvent("r", theirs.id, "\U0001F44D", false).value();
  my_reaction.author_user_id = room.me->UserID();
  my_reaction.seq = 4;
  ASSERT_TRUE(room.s->SaveEvent(my_reaction).has_value());
  auto queued = SendMessage(*room.s, room.signals, "r", "в очереди");
  ASSERT_TRUE(queued.has_value());
  const std::string queued_event = (*room.s->PendingOutbox())[0].event.id;

  const std::string heart_fire = "\u2764\uFE0F\U0001F525";
  const std::string heart_fire_zwj = "\u2764\uFE0F\u200D\U0001F525";
  // In UTF-8 the heart, its selector and the fire take 3 + 3 + 4 bytes. The joiner U+200D adds 3,
  // so the two may look alike but differ as bytes.
  ASSERT_EQ(heart_fire.size(), 10u);
  ASSERT_EQ(heart_fire_zwj.size(), 13u);

  struct Case {
    std::string name;
    std::function<base::Result<std::string>()> act;
    std::string want_error;  // empty: queued
  };
  auto& s = *room.s;
  auto& sig = room.signals;
  // The actions run in this order on one store. A queued edit or deletion does not change the
  // stored event, so mine can be edited and then deleted, and the queued message as well. The
  // unknown target with a bad emoji shows that the target is checked first. The withdrawal has to
  // stay the last case, as the check after the loop reads the newest item.
  const Case kCases[] = {
      {"edit own", [&] { return EditMessage(s, sig, "r", mine.id, "новое"); }, ""},
      {"delete own", [&] { return DeleteMessage(s, sig, "r", mine.id); }, ""},
      {"edit own queued", [&] { return EditMessage(s, sig, "r", queued_event, "x"); }, ""},
      {"delete own queued", [&] { return DeleteMessage(s, sig, "r", queued_event); }, ""},
      {"edit theirs", [&] { return EditMessage(s, sig, "r", theirs.id, "x"); },
       "можно править/удалять только свои сообщения"},
      {"delete theirs", [&] { return DeleteMessage(s, sig, "r", theirs.id); },
       "можно править/удалять только свои сообщения"},
      {"edit own reaction", [&] { return EditMessage(s, sig, "r", my_reaction.id, "x"); },
       "этот тип события нельзя править/удалять"},
      {"edit unknown", [&] { return EditMessage(s, sig, "r", "nope", "x"); },
       "событие не найдено"},
      {"edit without text", [&] { return EditMessage(s, sig, "r", mine.id, ""); },
       "room_id, event_id и text обязательны"},
      {"delete without id", [&] { return DeleteMessage(s, sig, "r", ""); },
       "room_id и event_id обязательны"},
      {"react theirs", [&] { return ReactToMessage(s, sig, "r", theirs.id, heart_fire, false); },
       ""},
      {"react joined heart", [&] {
         return ReactToMessage(s, sig, "r", theirs.id, heart_fire_zwj, false);
       }, "эмодзи вне whitelist реакций"},
      {"react file", [&] { return ReactToMessage(s, sig, "r", their_file.id, "\U0001F44D", false); },
       "этот тип события нельзя реагировать"},
      {"react unknown with bad emoji", [&] {
         return ReactToMessage(s, sig, "r", "nope", "x", false);
       }, "событие не найдено"},
      {"withdraw any text", [&] { return ReactToMessage(s, sig, "r", theirs.id, "zzz", true); },
       ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, as the outbox grows: a success must add exactly one item, a
    // refusal none.
    const std::string before = room.OutboxCount();
    auto r = c.act();
    if (c.want_error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().What();
      EXPECT_EQ(std::stoi(room.OutboxCount()), std::stoi(before) + 1);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().What(), c.want_error);
      EXPECT_EQ(room.OutboxCount(), before);
    }
  }
  // The withdrawal names no emoji.
  auto items = room.s->PendingOutbox().value();
  const RoomEvent& last = items.back().event;
  EXPECT_EQ(last.kind, "reaction");
  EXPECT_TRUE(last.remove);
  EXPECT_TRUE(last.body.empty());
  EXPECT_EQ(last.ref_event_id, theirs.id);
}

// A message that failed to go is taken back with the edits queued for it;
// nothing is queued to delete it, so nothing waits behind it any more.
TEST(ModifyTest, DeletingAFailedMessageTakesItBackWithWhatReferredToIt) {
  Room room;
  auto sent = SendMessage(*room.s, room.signals, "r", "не ушло").value();
  const std::string event_id = room.s->PendingOutbox().value().at(0).event.id;
  // Queued as an item of its own that refers to the event, so three items are open once the later
  // message is added.
  ASSERT_TRUE(EditMessage(*room.s, room.signals, "r", event_id, "исправлено").has_value());
  auto later = SendMessage(*room.s, room.signals, "r", "после").value();
  ASSERT_TRUE(room.s->MarkOutboxFailed(sent.id).has_value());
  const int wakes = room.signals.wakes;
  auto dropped = DeleteMessage(*room.s, room.signals, "r", event_id);
  ASSERT_TRUE(dropped.has_value()) << dropped.error().What();
  // The id of the item taken back, not of a new deletion. The wake checked next lets the later
  // message go, which was queued behind the failed one.
  EXPECT_EQ(*dropped, sent.id);
  EXPECT_EQ(room.signals.wakes, wakes + 1);
  std::vector<OutboxItem> open = room.s->OpenOutboxByRoom("r").value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].id, later.id);
  // A message not failed is deleted by an event of its own, as before.
  ASSERT_TRUE(DeleteMessage(*room.s, room.signals, "r", open[0].event.id).has_value());
  open = room.s->OpenOutboxByRoom("r").value();
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].event.kind, "delete");
}

TEST(ModifyTest, RetryAndPolicy) {
  Room room;
  EXPECT_EQ(RetryMessage(*room.s, room.signals, "").error().What(), "id обязателен");
  auto sent = SendMessage(*room.s, room.signals, "r", "x").value();
  ASSERT_TRUE(room.s->MarkOutboxFailed(sent.id).has_value());
  const int wakes = room.signals.wakes;
  ASSERT_TRUE(RetryMessage(*room.s, room.signals, sent.id).has_value());
  EXPECT_EQ(room.signals.wakes, wakes + 1);
  EXPECT_EQ(room.s->PendingOutbox()->size(), 1u);

  EXPECT_EQ(SetRoomPolicy(*room.s, "r", "Enabled").error().What(),
            "assistant_read: ожидается enabled, mentions_only или disabled");
  EXPECT_EQ(SetRoomPolicy(*room.s, "", "enabled").error().What(), "комната не найдена");
  // The room is looked up by the store here, with the same words as for an empty id.
  EXPECT_EQ(SetRoomPolicy(*room.s, "nope", "enabled").error().What(), "комната не найдена");
  auto set = SetRoomPolicy(*room.s, "r", "mentions_only");
  ASSERT_TRUE(set.has_value());
  base::JsonWriter w;
  Write(w, *set);
  EXPECT_EQ(w.str(), R"({"room_id":"r","assistant_read":"mentions_only"})");
  EXPECT_EQ(room.s->Room("r")->policy.assistant_read, "mentions_only");
}

TEST(KeyDecisionTest, AcceptOpensEarlierEventsRejectDoesNot) {
  Room room;
  Identity other;
  room.Add(other, "Пётр");
  // Stored without bodies, as the events of an author whose key is not decided yet.
  const RoomEvent a = room.Deliver(other, "text", "один", 1, false);
  RoomEvent damaged = room.Deliver(other, "text", "два", 2, false);
  const RoomEvent c = room.Deliver(other, "text", "три", 3, false);
  // Damage the second event's sealed copy in the store.
  damaged.payloads->at(0).ct->back() ^= 1;
  ASSERT_TRUE(room.s->SaveEvent(damaged).has_value());  // first copy wins: change it directly
  {
    auto db = sqlite::Database::Open(room.s.db_path(), {.max_connections = 1}).value();
    auto conn = db->Acquire(base::Context::Background()).value();
    // Overwrites the row under the same id with the damaged copy; one flipped bit in the
    // ciphertext is enough to make opening fail.
    auto stmt = conn.Prepare("UPDATE events SET event_json = ?1 WHERE event_id = ?2").value();
    stmt.Bind(1, teamproto::ToJson(damaged)).Bind(2, damaged.id);
    ASSERT_TRUE(stmt.Run().has_value());
  }
  EXPECT_EQ(room.s->UndecryptedByAuthor("r", other.uid())->size(), 3u);

  // Reject first: nothing opens.
  auto rejected = DecideKey(*room.s, room.signals, "r", other.uid(), false);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_EQ(room.s->UndecryptedByAuthor("r", other.uid())->size(), 3u);
  // The list may hold pins of others, so the loop skips them; found makes sure that the checks ran
  // at all.
  bool found = false;
  for (const Pin& p : *rejected) {
    if (p.user_id != other.uid()) continue;
    found = true;
    EXPECT_TRUE(p.rejected);
    EXPECT_FALSE(p.accepted);
  }
  EXPECT_TRUE(found);

  // The recorder is cleared, so that the counts below belong to the acceptance alone and not to
  // the rejection before it.
  room.signals = {};
  auto pins = DecideKey(*room.s, room.signals, "r", other.uid(), true);
  ASSERT_TRUE(pins.has_value()) << pins.error().What();
  EXPECT_EQ(room.signals.wakes, 1);
  EXPECT_THAT(room.signals.published, ElementsAre("r:message", "r:members"));
  for (const Pin& p : *pins) {
    if (p.user_id == other.uid()) {
      EXPECT_TRUE(p.accepted);
      EXPECT_EQ(p.accepted_source, "human");
    }
  }
  // The decision itself opens the earlier events, so their bodies are there when DecideKey
  // returns. The third opens although the second, before it, could not.
  EXPECT_EQ(room.s->Event("r", a.id)->body, "один");
  EXPECT_EQ(room.s->Event("r", c.id)->body, "три");
  EXPECT_TRUE(room.s->Event("r", damaged.id)->body.empty());
  // Everything else of the event is kept.
  EXPECT_EQ(room.s->Event("r", a.id)->sig, a.sig);
  EXPECT_EQ(room.s->Event("r", a.id)->payloads, a.payloads);
  EXPECT_EQ(room.s->UndecryptedByAuthor("r", other.uid())->size(), 1u);

  // A user without a pin: not found, no signals.
  room.signals = {};
  auto unknown = DecideKey(*room.s, room.signals, "r", "0000000000000000", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().Is(base::kNotFound));
  EXPECT_EQ(room.signals.wakes, 0);
  EXPECT_TRUE(room.signals.published.empty());
}

TEST(KeyDecisionTest, EventsNotSealedForMeStayWithoutBody) {
  Room room;
  Identity other, third;
  room.Add(other, "Пётр");
  RoomEvent e = NewTextEvent("r", "не мне").value();
  e.author_user_id = other.uid();
  teamproto::Member t;
  t.user_id = third.uid();
  t.x25519_pub = third.crypto->X25519Pub();
  ASSERT_TRUE(other.crypto->Encrypt(e, {t}).has_value());
  // Only the copy sealed for third is left; a plaintext saved along with it would be found by the
  // last check.
  e.body.clear();
  e.seq = 1;
  ASSERT_TRUE(room.s->SaveEvent(e).has_value());
  // Accepting succeeds although the author's only event has no copy for the user: an event that
  // cannot be opened is no failure.
  ASSERT_TRUE(DecideKey(*room.s, room.signals, "r", other.uid(), true).has_value());
  EXPECT_TRUE(room.s->Event("r", e.id)->body.empty());
}

// Sets the fields the fold tests need and no seq, so the order of events is their place in the
// vector.
RoomEvent Ev(std::string id, std::string kind, std::string author, std::string body,
             std::string ref = "", bool remove = false) {
  RoomEvent e;
  e.id = std::move(id);
  e.kind = std::move(kind);
  e.author_user_id = std::move(author);
  e.body = std::move(body);
  e.ref_event_id = std::move(ref);
  e.remove = remove;
  return e;
}

TEST(FoldTest, EditsAndDeletesOnlyByTheAuthorReactionsByAnyone) {
  // For m1, e2 gives hello! and e3, which refers to e2, is followed back to m1 and gives hello!!.
  // Bob's fire replaces his thumb and Carol withdraws hers, so only the fire is left. The reaction
  // to an unknown event adds nothing.
  const std::vector<RoomEvent> timeline = {
      Ev("m1", "text", "alice", "hello"),
      Ev("m2", "text", "bob", "hi"),
      Ev("e1", "edit", "bob", "hacked", "m1"),     // not the author: ignored
      Ev("e2", "edit", "alice", "hello!", "m1"),
      Ev("e3", "edit", "alice", "hello!!", "e2"),  // an edit of the edit
      Ev("d1", "delete", "alice", "", "m2"),       // not the author: ignored
      Ev("d2", "delete", "bob", "", "m2"),
      Ev("e4", "edit", "bob", "back", "m2"),       // after the deletion: ignored
      Ev("r1", "reaction", "bob", "\U0001F44D", "m1"),
      Ev("r2", "reaction", "carol", "\U0001F44D", "m1"),
      Ev("r3", "reaction", "bob", "\U0001F525", "m1"),  // bob's latest counts
      Ev("r4", "reaction", "carol", "", "m1", true),    // carol withdraws
      Ev("r5", "reaction", "alice", "\U0001F44D", "nope"),
      Ev("f1", "file", "alice", ""),
      Ev("e5", "edit", "alice", "x", "f1"),  // files are not edited
  };
  auto folded = FoldTimeline(timeline);
  // Of fifteen events only the two texts and the file are rows; the others act on them or fall
  // away.
  ASSERT_EQ(folded.size(), 3u);
  EXPECT_EQ(folded[0].event.id, "m1");
  EXPECT_EQ(folded[0].event.body, "hello!!");
  EXPECT_TRUE(folded[0].edited);
  EXPECT_EQ(folded[0].reactions.size(), 1u);
  EXPECT_THAT(folded[0].reactions["\U0001F525"], ElementsAre("bob"));
  EXPECT_EQ(folded[1].event.id, "m2");
  // A deleted message keeps its place as an empty row, and the later edit does not bring it back.
  EXPECT_TRUE(folded[1].deleted);
  EXPECT_TRUE(folded[1].event.body.empty());
  // The edit has the right author but the wrong kind of target, so the file is left as it was.
  EXPECT_EQ(folded[2].event.body, "");
  EXPECT_FALSE(folded[2].edited);
}

}  // namespace
}  // namespace quorel::teamchat
