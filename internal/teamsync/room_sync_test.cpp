// Room passes against the test relay: two users, two stores.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/base/testing/log_capture.h"
#include "internal/teamchat/actions.h"
#include "internal/teamsync/held_names.h"
#include "internal/teamsync/sync_service.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using teamsync::testing::AwaitNotice;
using teamsync::testing::ClockedBy;
using teamsync::testing::MakeSharedRoom;
using teamsync::testing::Peer;
using teamsync::testing::ShownOf;
using teamsync::testing::StartRelay;
using teamsync::testing::StateOf;

const base::Context kBg = base::Context::Background();

// One pass bounded as the sync loop bounds it.
void BoundedPass(SyncService& svc, base::Duration bound) {
  auto [ctx, cancel] = base::WithTimeout(kBg, bound);
  base::ScopedCancel release(cancel);
  (void)svc.RunOnce(ctx);
}

TEST(RoomSyncTest, PostedMessageReachesThePeerDecrypted) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  auto alice_notes = alice.hub.Subscribe();
  auto bob_notes = bob.hub.Subscribe();

  const std::string item = alice.Queue(room.id, "привет, Боб");
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, item), "closed");
  EXPECT_TRUE(AwaitNotice(*alice_notes, room.id, "message"));
  auto mine = alice.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].body, "привет, Боб");
  EXPECT_EQ(mine[0].path, "relay");
  EXPECT_EQ(mine[0].seq, 1);
  // The posted number does not move the pull cursor.
  EXPECT_EQ(alice.store->LastSeq(room.id).value(), 0);

  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  EXPECT_TRUE(AwaitNotice(*bob_notes, room.id, "message"));
  auto got = bob.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "привет, Боб");
  EXPECT_EQ(got[0].author_user_id, alice.uid());
  EXPECT_EQ(bob.store->LastSeq(room.id).value(), 1);

  // Alice's next pull brings her own event back; the stored copy keeps its text.
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(alice.store->Messages(room.id, 0, 0).value().at(0).body, "привет, Боб");
  EXPECT_EQ(alice.store->LastSeq(room.id).value(), 1);
}

// Passes one interval apart (the peers' interval is an hour): the first refusal
// starts the count, and the item fails once three whole intervals went by.
TEST(RoomSyncTest, ThreeRefusedPostsMakeTheItemFailed) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  base::testing::FakeClock clock;
  Peer alice("Alice", ClockedBy(clock)), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(relay
                  ->SetFaults(nlohmann::json::parse(
                      R"([{"on":"post","action":"reply","times":0,"process":false,
                           "frame":{"type":"error","error":"хранилище полно"}}])"))
                  .has_value());
  const std::string item = alice.Queue(room.id, "x");
  const std::string later = alice.Queue(room.id, "y");
  for (const char* want : {"pending", "pending", "pending", "failed"}) {
    ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
    EXPECT_EQ(StateOf(*alice.store, room.id, item), want);
    EXPECT_EQ(StateOf(*alice.store, room.id, later), want);
    // A pass woken within the interval counts nothing more.
    ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
    EXPECT_EQ(StateOf(*alice.store, room.id, item), want);
    clock.Advance(1h);
  }
  // A refusal holds nothing back: the later item was tried in every pass too,
  // after the first.
  const auto open = alice.store->OpenOutboxByRoom(room.id).value();
  ASSERT_EQ(open.size(), 2u);
  std::vector<std::string> posted;
  const nlohmann::json log = relay->Log().value();
  for (const auto& entry : log) {
    if (entry.contains("frame") && entry["frame"].value("type", "") == "post") {
      posted.push_back(entry["frame"]["events"][0].value("id", ""));
    }
  }
  ASSERT_EQ(posted.size(), 14u);
  for (size_t i = 0; i < posted.size(); ++i) {
    EXPECT_EQ(posted[i], open[i % 2].event.id) << i;
  }
  // The page is told why, in the relay's words.
  EXPECT_THAT(ShownOf(*alice.store, room.id, item),
              ::testing::HasSubstr("сервер обмена отклонил сообщение: «хранилище полно»"));
  // A failed item is not posted again.
  ASSERT_TRUE(relay->SetFaults(nlohmann::json::array()).has_value());
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, item), "failed");
  EXPECT_EQ(StateOf(*alice.store, room.id, later), "failed");
  EXPECT_EQ(relay->CountFrames("post").value(), 14);
}

TEST(RoomSyncTest, UnreachableRelayCountsAttemptsPerInterval) {
  base::testing::FakeClock clock;
  Peer alice("Alice", ClockedBy(clock));
  teamproto::Room room;
  room.id = "0011223344556677";
  room.name = "gone";
  {
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    room.relay_url = relay->ws_url();
  }  // the relay is gone; its port refuses
  room.created_at = 1;
  ASSERT_TRUE(alice.store->SaveRoom(room).has_value());
  ASSERT_TRUE(alice.store->SaveMember(room.id, alice.AsMember(room.id, "member")).has_value());
  auto notes = alice.hub.Subscribe();
  const std::string item = alice.Queue(room.id, "x");
  base::testing::LogCapture log;
  for (const char* want : {"pending", "pending", "pending", "failed"}) {
    for (int woken = 0; woken < 2; ++woken) {
      auto r = alice.svc->SyncRoom(kBg, "auto", room);
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().What(), ::testing::HasSubstr("room not on relay and not owner"));
      EXPECT_EQ(StateOf(*alice.store, room.id, item), want);
    }
    clock.Advance(1h);
  }
  EXPECT_TRUE(AwaitNotice(*notes, room.id, "message"));
}

// A relay outage seen from one user who keeps writing: every send wakes a
// pass, passes run on the sync interval, and the relay comes back at the
// same address with what it had.
class RelayOutageTest : public ::testing::Test {
 protected:
  static constexpr base::Duration kInterval = 5s;

  void SetUp() override {
    relay_ = StartRelay();
    ASSERT_TRUE(relay_);
    room_ = MakeSharedRoom(*relay_, alice_, bob_);
  }

  SyncOptions Clocked() {
    SyncOptions o;
    o.clock = &clock_;
    return o;
  }
  // Queues a message and runs the pass its send wakes.
  std::string Send(const std::string& text) {
    const std::string item = alice_.Queue(room_.id, text);
    (void)alice_.svc->RunOnce(kBg);
    return item;
  }
  std::vector<std::string> States(const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const std::string& i : items) out.push_back(StateOf(*alice_.store, room_.id, i));
    return out;
  }
  // What Bob gets, in the relay's order, and how many events the relay holds.
  std::vector<std::string> BobReads() {
    EXPECT_TRUE(bob_.svc->RunOnce(kBg).has_value());
    std::vector<std::string> bodies;
    const std::vector<teamproto::RoomEvent> got = bob_.store->Messages(room_.id, 0, 0).value();
    for (const auto& e : got) bodies.push_back(e.body);
    EXPECT_EQ(relay_->State().value()["rooms"][room_.id]["events"].size(), bodies.size());
    return bodies;
  }

  base::testing::FakeClock clock_;
  std::unique_ptr<relay::testing::TestRelay> relay_;
  Peer alice_{"Alice", Clocked(), kInterval};
  Peer bob_{"Bob"};
  teamproto::Room room_;
  const std::vector<std::string> written_ = {"один", "два", "три", "четыре", "пять", "шесть"};
};

TEST_F(RelayOutageTest, ShortOutageLosesNothingAndKeepsTheOrder) {
  relay_->Stop();
  std::vector<std::string> items;
  for (const std::string& text : written_) {
    items.push_back(Send(text));
    clock_.Advance(1300ms);  // six sends over 8 s
  }
  EXPECT_THAT(States(items), ::testing::Each("pending"));
  ASSERT_TRUE(relay_->Restart().has_value());
  ASSERT_TRUE(alice_.svc->RunOnce(kBg).has_value());
  EXPECT_THAT(States(items), ::testing::Each("closed"));
  EXPECT_EQ(BobReads(), written_);
}

TEST_F(RelayOutageTest, LongOutageFailsTheMessagesAndOneRetryBringsThemAllInOrder) {
  relay_->Stop();
  std::vector<std::string> items;
  for (const std::string& text : written_) {
    items.push_back(Send(text));
    clock_.Advance(1s);
  }
  for (int i = 0; i < 5; ++i) {  // the ticks up to 30 s
    clock_.Advance(kInterval);
    (void)alice_.svc->RunOnce(kBg);
  }
  EXPECT_THAT(States(items), ::testing::Each("failed"));

  ASSERT_TRUE(relay_->Restart().has_value());
  ASSERT_TRUE(alice_.svc->RunOnce(kBg).has_value());
  EXPECT_THAT(States(items), ::testing::Each("failed"));  // only a retry sends them
  // "Повторить" on one of them, not the first.
  ASSERT_TRUE(teamchat::RetryMessage(*alice_.store, teamchat::NoSignals(), items[3]).has_value());
  ASSERT_TRUE(alice_.svc->RunOnce(kBg).has_value());
  EXPECT_THAT(States(items), ::testing::Each("closed"));
  EXPECT_EQ(BobReads(), written_);
}

// Each message counts its own outage from the pass its send woke: it fails
// once three whole sync intervals have gone by without the relay.
TEST_F(RelayOutageTest, AMessageFailsAfterThreeWholeIntervalsOfOutage) {
  relay_->Stop();
  const std::string first = Send("один");  // at 0 s
  clock_.Advance(2s);
  const std::string second = Send("два");  // at 2 s
  clock_.Advance(3s);
  struct Tick {
    int at_s;
    std::vector<std::string> want;
  };
  const Tick ticks[] = {{5, {"pending", "pending"}},
                        {10, {"pending", "pending"}},
                        {15, {"failed", "pending"}},
                        {20, {"failed", "failed"}}};
  for (const Tick& tick : ticks) {
    (void)alice_.svc->RunOnce(kBg);
    EXPECT_EQ(States({first, second}), tick.want) << "at " << tick.at_s << " s";
    clock_.Advance(kInterval);
  }
}

// A relay so slow that no pass gets through the pull: the messages fail
// after three whole intervals instead of waiting for good, and the page is
// told why.
TEST_F(RelayOutageTest, APassThatNeverGetsThroughFailsTheMessagesWithTheReason) {
  ASSERT_TRUE(relay_
                  ->SetFaults(nlohmann::json::parse(
                      R"([{"on":"sync","action":"delay","ms":1500,"times":0}])"))
                  .has_value());
  const std::string item = alice_.Queue(room_.id, "медленно");
  for (const char* want : {"pending", "pending", "pending", "failed"}) {
    BoundedPass(*alice_.svc, 500ms);
    EXPECT_EQ(StateOf(*alice_.store, room_.id, item), want);
    clock_.Advance(kInterval);
  }
  EXPECT_THAT(ShownOf(*alice_.store, room_.id, item),
              ::testing::HasSubstr("сервер обмена не ответил вовремя"));
}

// A text queued before sends had a limit, too large for any pass: it fails
// at once, and deleting it lets the message behind it go.
TEST(RoomSyncTest, AnOversizedMessageFailsAtOnceWithoutHoldingTheNext) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  const std::string big = alice.Queue(room.id, std::string((1 << 20) + 1, 'x'));
  const std::string next = alice.Queue(room.id, "после");
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, big), "failed");
  EXPECT_EQ(StateOf(*alice.store, room.id, next), "closed");
  EXPECT_THAT(ShownOf(*alice.store, room.id, big), ::testing::HasSubstr("файлом"));

  const std::string big_event = alice.store->OpenOutboxByRoom(room.id).value().at(0).event.id;
  ASSERT_TRUE(
      teamchat::DeleteMessage(*alice.store, teamchat::NoSignals(), room.id, big_event).has_value());
  EXPECT_EQ(ShownOf(*alice.store, room.id, big), "");
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  const std::vector<teamproto::RoomEvent> got = bob.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "после");
}

// The relay says Bob was removed: his message fails with that said, and the
// room's delivery path shows what the last pass met until one gets through.
TEST(RoomSyncTest, AMemberTheRelayNoLongerLetsInIsToldTheyWereRemoved) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  base::testing::FakeClock clock;
  Peer alice("Alice"), bob("Bob", ClockedBy(clock));
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(
      relay
          ->SetFaults(nlohmann::json{{{"on", "auth"},
                                      {"user", bob.uid()},
                                      {"action", "reply"},
                                      {"process", false},
                                      {"times", 0},
                                      {"frame", {{"type", "error"}, {"error", "removed"}}}}})
          .has_value());
  const std::string item = bob.Queue(room.id, "я ещё здесь?");
  for (const char* want : {"pending", "pending", "pending", "failed"}) {
    ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
    EXPECT_EQ(StateOf(*bob.store, room.id, item), want);
    clock.Advance(1h);
  }
  EXPECT_THAT(ShownOf(*bob.store, room.id, item), ::testing::HasSubstr("вас удалили из комнаты"));
  auto path = [&] {
    base::JsonWriter w;
    Write(w, bob.svc->RoomPathStatus(room.id));
    return nlohmann::json::parse(w.Take());
  };
  EXPECT_THAT(path().value("relay_error", ""), ::testing::HasSubstr("вас удалили из комнаты"));

  ASSERT_TRUE(relay->SetFaults(nlohmann::json::array()).has_value());
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  EXPECT_FALSE(path().contains("relay_error")) << path().dump();
}

// Anna's name is what Anna says, never what the relay says she says.
TEST(RoomSyncTest, TheRelayCannotRenameAMemberButTheMemberCan) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Анна"), bob("Борис");
  ASSERT_TRUE(alice.store->SetProfile("Анна").has_value());
  ASSERT_TRUE(bob.store->SetProfile("Борис").has_value());
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  auto anna_at_bob = [&] {
    const std::vector<teamproto::Member> members = bob.store->Members(room.id).value();
    for (const teamproto::Member& m : members) {
      if (m.user_id == alice.uid()) return m.profile;
    }
    return std::string("(нет)");
  };
  for (const char* forged : {"Борис", "Администратор"}) {
    SCOPED_TRACE(forged);
    nlohmann::json members = relay->State().value()["rooms"][room.id]["members"];
    for (auto& m : members) {
      if (m["user_id"] == alice.uid()) m["profile"] = forged;
    }
    ASSERT_TRUE(relay
                    ->SetFaults(nlohmann::json{{{"on", "get_members"},
                                                {"user", bob.uid()},
                                                {"action", "extend"},
                                                {"times", 0},
                                                {"fields", {{"members", members}}}}})
                    .has_value());
    ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
    EXPECT_EQ(anna_at_bob(), "Анна");
    // What the relay says she calls herself is shown beside it, as hers to prove.
    EXPECT_EQ(bob.store->MemberNames(room.id).value().at(alice.uid()).claimed, forged);
  }
  // Anna renames herself: her own word goes through.
  ASSERT_TRUE(relay->SetFaults(nlohmann::json::array()).has_value());
  ASSERT_TRUE(alice.store->SetProfile("Аня").has_value());
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(anna_at_bob(), "Аня");
  EXPECT_EQ(bob.store->MemberNames(room.id).value().at(alice.uid()).claimed, "");
}

TEST(RoomSyncTest, LostOkEndsSentWithTheText) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  // The relay stores the post, then the connection dies before the "ok".
  ASSERT_TRUE(
      relay->SetFaults(nlohmann::json::parse(R"([{"on":"post","action":"close","process":true}])"))
          .has_value());
  const std::string item = alice.Queue(room.id, "дошло?");
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, item), "pending");

  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, item), "closed");
  auto mine = alice.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].body, "дошло?");
  EXPECT_EQ(mine[0].seq, 1);
  // Posted once only.
  auto state = relay->State().value();
  EXPECT_EQ(state["rooms"][room.id]["events"].size(), 1u) << state.dump();
}

// The relay answered my post with the number of another event: the other
// event keeps its number, mine is found by its id at the number the pull
// gives it, and the room goes on syncing.
TEST(RoomSyncTest, OwnEventOnAnotherEventsNumberYieldsToThePull) {
  struct Case {
    std::string name;
    bool bob_first;  // Bob's event is on the relay before Alice's post
    int answered;    // the number the relay answers Alice's post with
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"answered behind: the number of an event already pulled", true, 1,
       {"от Боба", "от Алисы"}},
      {"answered ahead: the number of an event pulled later", false, 2, {"от Алисы", "от Боба"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    Peer alice("Alice"), bob("Bob");
    const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
    auto bob_posts = [&](const std::string& text) {
      bob.Queue(room.id, text);
      ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
    };
    if (c.bob_first) bob_posts("от Боба");
    nlohmann::json lie = nlohmann::json::array(
        {{{"on", "post"}, {"action", "extend"}, {"fields", {{"seq", c.answered}}}}});
    ASSERT_TRUE(relay->SetFaults(lie).has_value());
    alice.Queue(room.id, "от Алисы");
    (void)alice.svc->SyncRoom(kBg, "auto", room);
    ASSERT_TRUE(relay->SetFaults(nlohmann::json::array()).has_value());
    if (!c.bob_first) bob_posts("от Боба");

    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass);
      auto r = alice.svc->SyncRoom(kBg, "auto", room);
      ASSERT_TRUE(r.has_value()) << r.error().What();
      const std::vector<teamproto::RoomEvent> got = alice.store->Messages(room.id, 0, 0).value();
      ASSERT_EQ(got.size(), 2u);
      for (size_t k = 0; k < got.size(); ++k) {
        EXPECT_EQ(got[k].body, c.want[k]);
        EXPECT_EQ(got[k].seq, static_cast<int64_t>(k + 1));
      }
      EXPECT_EQ(alice.store->LastSeq(room.id).value(), 2);
    }
    bob_posts("ещё");
    ASSERT_TRUE(alice.svc->SyncRoom(kBg, "auto", room).has_value());
    EXPECT_EQ(alice.store->LastSeq(room.id).value(), 3);
    EXPECT_EQ(alice.store->Messages(room.id, 0, 0).value().back().body, "ещё");
  }
}

// A reply carrying events the pass must not take: numbers at or below the
// one asked for, zero, beyond 2^53 - 1, repeated, or of another room.
TEST(RoomSyncTest, PulledEventsWithBadNumbersOrOfAnotherRoomAreDropped) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  auto signed_by_bob = [&](std::string id, int64_t seq, std::string room_id) {
    teamproto::RoomEvent e;
    e.id = std::move(id);
    e.room_id = std::move(room_id);
    e.kind = "text";
    e.author_user_id = bob.uid();
    e.created_at = 1700000000000;
    e.body = "b";
    EXPECT_TRUE(bob.crypto->Encrypt(e, {alice.AsMember(room.id)}).has_value());
    e.body.clear();
    EXPECT_TRUE(bob.crypto->Sign(e).has_value());
    e.seq = seq;
    return nlohmann::json::parse(teamproto::ToJson(e));
  };
  ASSERT_TRUE(alice.store->UpdateLastSeq(room.id, 3).has_value());
  nlohmann::json events = nlohmann::json::array({
      signed_by_bob("e-low", 3, room.id),
      signed_by_bob("e-zero", 0, room.id),
      signed_by_bob("e-good", 5, room.id),
      signed_by_bob("e-again", 5, room.id),
      signed_by_bob("e-other", 7, "ffffffffffffffff"),
      signed_by_bob("e-huge", int64_t{1} << 53, room.id),
  });
  nlohmann::json rules =
      nlohmann::json::array({{{"on", "sync"}, {"action", "append_events"}, {"events", events}}});
  ASSERT_TRUE(relay->SetFaults(rules).has_value());
  base::testing::LogCapture log;
  auto changed = alice.svc->SyncRoom(kBg, "auto", room);
  ASSERT_TRUE(changed.has_value()) << changed.error().What();
  EXPECT_TRUE(*changed);
  auto got = alice.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, "e-good");
  EXPECT_EQ(got[0].body, "b");
  EXPECT_EQ(alice.store->LastSeq(room.id).value(), 5);
  EXPECT_TRUE(log.Contains("e-other")) << log.Text();
}

// A pull large enough to be checked on several threads still verifies and
// opens every event and reports the refused ones in reply order.
TEST(RoomSyncTest, LargePullIsCheckedEventByEventInReplyOrder) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  constexpr int kEvents = 600;
  nlohmann::json events = nlohmann::json::array();
  for (int i = 1; i <= kEvents; ++i) {
    teamproto::RoomEvent e;
    e.id = "e-" + std::to_string(i);
    e.room_id = room.id;
    e.kind = "text";
    e.author_user_id = bob.uid();
    e.created_at = 1700000000000 + i;
    e.body = "m" + std::to_string(i);
    ASSERT_TRUE(bob.crypto->Encrypt(e, {alice.AsMember(room.id)}).has_value());
    if (i == 333) e.payloads->front().ct->back() ^= 1;  // signed, but sealed wrongly
    e.body.clear();
    ASSERT_TRUE(bob.crypto->Sign(e).has_value());
    if (i % 200 == 50) e.sig->front() ^= 1;  // 50, 250, 450
    e.seq = i;
    events.push_back(nlohmann::json::parse(teamproto::ToJson(e)));
  }
  ASSERT_TRUE(relay
                  ->SetFaults(nlohmann::json::array(
                      {{{"on", "sync"}, {"action", "append_events"}, {"events", events}}}))
                  .has_value());
  base::testing::LogCapture log;
  auto changed = alice.svc->SyncRoom(kBg, "auto", room);
  ASSERT_TRUE(changed.has_value()) << changed.error().What();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(alice.store->LastSeq(room.id).value(), kEvents);
  auto got = alice.store->Messages(room.id, 0, kEvents).value();
  ASSERT_EQ(got.size(), static_cast<size_t>(kEvents - 3));
  for (const teamproto::RoomEvent& e : got) {
    SCOPED_TRACE(e.id);
    EXPECT_NE(e.seq % 200, 50);
    EXPECT_EQ(e.body, e.seq == 333 ? "" : "m" + std::to_string(e.seq));
  }
  const std::string text = log.Text();
  const size_t at50 = text.find("событие e-50 "), at250 = text.find("событие e-250 "),
               at333 = text.find("событие e-333 "), at450 = text.find("событие e-450 ");
  ASSERT_NE(at450, std::string::npos) << text;
  EXPECT_LT(at50, at250);
  EXPECT_LT(at250, at333);
  EXPECT_LT(at333, at450);
  EXPECT_NE(text.find("не удалось расшифровать", at333), std::string::npos) << text;
}

// The relay lists Bob with an X25519 key of its own under a signature that
// does not verify: Alice is told the relay forged it, never asked to trust
// it, and her messages still go to Bob's own key.
TEST(RoomSyncTest, ForgedKeyFromTheRelayIsReportedAndTheTrustedKeyStays) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob"), mallory("Mallory");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  auto listed = [&](const teamproto::Member& m) {
    return nlohmann::json{{"user_id", m.user_id},
                          {"identity_pub", base::EncodeBase64(m.identity_pub)},
                          {"x25519_pub", base::EncodeBase64(m.x25519_pub)},
                          {"x25519_sig", base::EncodeBase64(m.x25519_sig)},
                          {"role", m.role},
                          {"status", "active"},
                          {"profile", m.profile}};
  };
  teamproto::Member forged = bob.AsMember(room.id);
  forged.x25519_pub = mallory.crypto->X25519Pub();
  forged.x25519_sig = mallory.crypto->KeySig(room.id).value();
  const nlohmann::json reply = {
      {"type", "ok"},
      {"room_id", room.id},
      {"members", {listed(alice.AsMember(room.id, "owner")), listed(forged)}}};
  ASSERT_TRUE(relay
                  ->SetFaults(nlohmann::json::array(
                      {{{"on", "get_members"}, {"action", "reply"}, {"times", 0}, {"frame", reply}}}))
                  .has_value());
  auto stored_bob = [&] {
    const std::vector<teamproto::Member> members = alice.store->Members(room.id).value();
    for (const teamproto::Member& m : members) {
      if (m.user_id == bob.uid()) return m;
    }
    return teamproto::Member{};
  };
  const teamproto::Member before = stored_bob();
  ASSERT_EQ(before.x25519_pub, bob.crypto->X25519Pub());

  auto notes = alice.hub.Subscribe();
  alice.Queue(room.id, "только тебе, Боб");
  ASSERT_TRUE(alice.svc->SyncRoom(kBg, "auto", room).has_value());
  std::vector<teamchat::HubMsg> alerts;
  while (auto m = notes->TryRecv()) {
    if (m->user_id == bob.uid()) alerts.push_back(*m);
  }
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].kind, "key_forged");
  EXPECT_EQ(alerts[0].room_id, room.id);
  EXPECT_EQ(alerts[0].profile, "Bob");
  const std::optional<teamchat::Pin> pin = alice.store->PinFor(room.id, bob.uid()).value();
  ASSERT_TRUE(pin);
  EXPECT_TRUE(pin->accepted);
  const teamproto::Member after = stored_bob();
  EXPECT_EQ(after.x25519_pub, before.x25519_pub);
  EXPECT_EQ(after.x25519_sig, before.x25519_sig);

  ASSERT_TRUE(relay->SetFaults(nlohmann::json::array()).has_value());
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  auto got = bob.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "только тебе, Боб");
}

TEST(RoomSyncTest, MemberWithUnusableKeyIsSkippedWithOneAlert) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob"), carol("Carol");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  // Carol's key-agreement key is the point u = 1, of low order: every
  // agreement with it gives the all-zero secret, which is refused.
  teamproto::Member bad = carol.AsMember(room.id);
  bad.x25519_pub = std::string(1, '\x01') + std::string(31, '\0');
  ASSERT_TRUE(alice.store->SaveMember(room.id, bad, teamchat::X25519Proof::kVerified).has_value());
  ASSERT_TRUE(alice.store->SetPinAccepted(room.id, carol.uid(), true).has_value());

  base::testing::LogCapture log;
  alice.Queue(room.id, "один");
  alice.Queue(room.id, "два");
  // Relay refreshes would bring Carol's real key back; keep the pass on the stored list.
  ASSERT_TRUE(relay
                  ->SetFaults(nlohmann::json::parse(
                      R"([{"on":"get_members","action":"reply","times":0,
                           "frame":{"type":"error","error":"нет"}}])"))
                  .has_value());
  ASSERT_TRUE(alice.svc->SyncRoom(kBg, "auto", room).has_value());
  auto mine = alice.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(mine.size(), 2u);
  for (const auto& e : mine) {
    ASSERT_EQ(e.skipped_keys.size(), 1u);
    EXPECT_EQ(e.skipped_keys[0].user_id, carol.uid());
    EXPECT_TRUE(e.skipped_keys[0].no_key);
  }
  int alerts = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find(carol.uid()) != std::string::npos &&
        line.find("team-chat keys") != std::string::npos) {
      ++alerts;
    }
  }
  EXPECT_EQ(alerts, 1) << log.Text();

  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  auto got = bob.store->Messages(room.id, 0, 0).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, "один");
  EXPECT_EQ(got[1].body, "два");
}

TEST(RoomSyncTest, ItemWaitsWhileNobodyElseIsInTheRoom) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(alice.store->DeleteRoom(room.id).has_value());
  room.id = "1111222233334444";
  ASSERT_TRUE(relay::RegisterRoomOnRelay(kBg, room.relay_url, room.id, room.name, *alice.crypto,
                                         room.policy, "s2", alice.profile)
                  .has_value());
  ASSERT_TRUE(alice.store->SaveRoom(room).has_value());
  ASSERT_TRUE(alice.store->SaveMember(room.id, alice.AsMember(room.id, "owner")).has_value());
  const std::string item = alice.Queue(room.id, "есть кто?");
  ASSERT_TRUE(alice.svc->SyncRoom(kBg, "auto", room).has_value());
  auto open = alice.store->OpenOutboxByRoom(room.id).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_TRUE(open[0].no_recipients);

  ASSERT_TRUE(
      relay::JoinRoom(kBg, room.relay_url, room.id, "s2", *bob.crypto, bob.profile).has_value());
  ASSERT_TRUE(alice.svc->SyncRoom(kBg, "auto", room).has_value());  // pins Bob: held
  open = alice.store->OpenOutboxByRoom(room.id).value();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_FALSE(open[0].no_recipients);
  ASSERT_EQ(open[0].held_keys.size(), 1u);
  EXPECT_EQ(open[0].held_keys[0].user_id, bob.uid());
  ASSERT_TRUE(alice.store->SetPinAccepted(room.id, bob.uid(), true).has_value());
  ASSERT_TRUE(alice.svc->SyncRoom(kBg, "auto", room).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, item), "closed");
}

TEST(RoomSyncTest, ModeLanMakesNoRelayConnection) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  const size_t before = relay->Log().value().size();
  alice.Queue(room.id, "x");
  auto changed = alice.svc->SyncRoom(kBg, "lan", room);
  ASSERT_TRUE(changed.has_value());
  // Only the direct path had its turn: the room shows "waiting" and the item
  // waits for a peer.
  EXPECT_TRUE(*changed);
  EXPECT_EQ(alice.svc->Path()->Status(room.id, "lan").path, "waiting");
  const auto pending = alice.store->PendingOutboxByRoom(room.id).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].waiting_direct);
  EXPECT_EQ(relay->Log().value().size(), before);
}

TEST(RoomSyncTest, ReadPositionIsReportedOncePerValue) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(alice.store->SetMyReadSeq(room.id, 12).has_value());
  auto count_marks = [&] {
    int n = 0;
    const nlohmann::json entries = relay->Log().value();
    for (const auto& entry : entries) {
      if (entry.contains("frame") && entry["frame"].value("type", "") == "mark_read") {
        EXPECT_EQ(entry["frame"].value("last_read_seq", 0), 12);
        ++n;
      }
    }
    return n;
  };
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(count_marks(), 1);
}

TEST(HeldNamesTest, NamesAndNotes) {
  teamproto::HeldKey nameless, broken, pending;
  nameless.rejected = true;
  broken.profile = "Кэрол";
  broken.no_key = true;
  pending.profile = "Дэн";
  EXPECT_EQ(HeldNames({nameless, broken, pending}),
            "«без имени» (отклонён), «Кэрол» (не может получать: ключ повреждён), «Дэн» "
            "(ключ не подтверждён)");
  EXPECT_EQ(HeldNames({}), "");
}

}  // namespace
}  // namespace quorel::teamsync
