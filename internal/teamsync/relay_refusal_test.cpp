// What a member is told when the relay is slow, refuses the handshake, forgot
// the room or removed someone: two users and the test relay.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/base/testing/fake_clock.h"
#include "internal/teamsync/sync_service.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using teamsync::testing::ClockedBy;
using teamsync::testing::MakeSharedRoom;
using teamsync::testing::Peer;
using teamsync::testing::ShownOf;
using teamsync::testing::StartRelay;
using teamsync::testing::StateOf;
using ::testing::HasSubstr;
using ::testing::Not;

const base::Context kBg = base::Context::Background();

std::string RelayError(SyncService& svc, const std::string& room) {
  base::JsonWriter w;
  Write(w, svc.RoomPathStatus(room));
  return nlohmann::json::parse(w.Take()).value("relay_error", "");
}

std::string StatusOf(teamchat::Store& st, const std::string& room, const std::string& user) {
  const std::vector<teamproto::Member> members = st.Members(room).value();
  for (const teamproto::Member& m : members) {
    if (m.user_id == user) return m.status;
  }
  return "absent";
}

// A relay that answers every request late, but within the request's
// deadline, still delivers: the sync loop's passes get the message through.
TEST(SlowRelayTest, ARelayAnsweringEveryRequestLateStillDelivers) {
  for (const char* delay_ms : {"2000", "5000"}) {
    SCOPED_TRACE(std::string("relay answers after ") + delay_ms + " ms");
    auto relay = StartRelay({"--delay", delay_ms});
    ASSERT_TRUE(relay);
    Peer alice("Alice"), bob("Bob");
    const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
    const std::string item = alice.Queue(room.id, "медленно, но дойдёт");
    alice.svc->Start();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (StateOf(*alice.store, room.id, item) != "closed" &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(StateOf(*alice.store, room.id, item), "closed")
        << ShownOf(*alice.store, room.id, item);
    EXPECT_EQ(relay->State().value()["rooms"][room.id]["events"].size(), 1u);
    alice.svc->Stop();
  }
}

// A request the relay does not answer within its deadline is named so.
TEST(RelayRefusalTest, ARequestNotAnsweredInTimeIsNamedSo) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  SyncOptions opts;
  opts.request_bound = std::chrono::milliseconds(700);
  Peer alice("Alice", opts), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  for (const char* on : {"auth", "sync", "post"}) {
    SCOPED_TRACE(on);
    ASSERT_TRUE(relay
                    ->SetFaults(nlohmann::json{
                        {{"on", on}, {"action", "delay"}, {"ms", 1500}, {"times", 0}}})
                    .has_value());
    const std::string item = alice.Queue(room.id, std::string("медленно: ") + on);
    (void)alice.svc->RunOnce(kBg);
    EXPECT_EQ(RelayError(*alice.svc, room.id), "сервер обмена не ответил вовремя");
    EXPECT_EQ(StateOf(*alice.store, room.id, item), "pending");
    ASSERT_TRUE(relay->SetFaults(nlohmann::json::array()).has_value());
    ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
    EXPECT_EQ(StateOf(*alice.store, room.id, item), "closed");
  }
}

// Only the relay's own removal answer tells a member they were removed.
TEST(RelayRefusalTest, RemovalIsSaidOnlyWhenTheRelaySaysSo) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  base::testing::FakeClock clock;
  Peer alice("Alice"), bob("Bob", ClockedBy(clock));
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(relay->RemoveMember(room.id, bob.uid()).has_value());
  const std::string item = bob.Queue(room.id, "я ещё здесь?");
  for (const char* want : {"pending", "pending", "pending", "failed"}) {
    ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
    EXPECT_EQ(StateOf(*bob.store, room.id, item), want);
    clock.Advance(std::chrono::hours(1));
  }
  EXPECT_THAT(ShownOf(*bob.store, room.id, item), HasSubstr("вас удалили из комнаты"));
  EXPECT_THAT(RelayError(*bob.svc, room.id), HasSubstr("вас удалили из комнаты"));
}

// Any other refusal of the handshake, an "error" answer or an HTTP answer
// to the WebSocket upgrade, is the relay's own word, quoted, with the way
// forward; it never says the member was removed.
TEST(RelayRefusalTest, OtherRefusalsQuoteTheRelayAndOfferTheInvitation) {
  struct Case {
    nlohmann::json rule;  // the relay's refusal of Bob
    std::string quoted;
  };
  auto auth = [](const char* text) {
    return nlohmann::json{{"on", "auth"},
                          {"action", "reply"},
                          {"process", false},
                          {"times", 0},
                          {"frame", {{"type", "error"}, {"error", text}}}};
  };
  auto upgrade = [](int status, const char* text) {
    return nlohmann::json{
        {"on", "upgrade"}, {"action", "status"}, {"status", status}, {"text", text}, {"times", 0}};
  };
  const Case cases[] = {
      {auth("not a member"), "not a member"},
      {auth("unsupported proto"), "unsupported proto"},
      {auth("unknown room"), "unknown room"},
      {auth("bad auth signature"), "bad auth signature"},
      {upgrade(403, "доступ закрыт: участник не найден\n"), "доступ закрыт: участник не найден (HTTP 403)"},
      {upgrade(500, "internal error"), "internal error (HTTP 500)"},
      {upgrade(502, ""), "HTTP 502"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule.dump());
    auto relay = StartRelay();
    ASSERT_TRUE(relay);
    Peer alice("Alice"), bob("Bob");
    const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
    nlohmann::json rule = c.rule;
    if (rule["on"] == "auth") rule["user"] = bob.uid();
    ASSERT_TRUE(relay->SetFaults(nlohmann::json::array({rule})).has_value());
    const std::string item = bob.Queue(room.id, "привет");
    ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
    const std::string said = RelayError(*bob.svc, room.id);
    EXPECT_THAT(said, HasSubstr("«" + c.quoted + "»"));
    EXPECT_THAT(said, HasSubstr("войдите в комнату снова по приглашению"));
    EXPECT_THAT(said, Not(HasSubstr("удалили")));
    EXPECT_EQ(StateOf(*bob.store, room.id, item), "pending");
  }
}

// The relay lost its rooms and the owner's program registered the room
// again with only her: the member is not told he was removed, stays in the
// owner's room, and her message waits on the relay for him; once he is back
// in by the invitation, each gets the other's message.
TEST(RelayRefusalTest, AWipedRelayIsNoRemovalAndTheOwnersMessageWaitsForTheOthers) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(alice.store->SaveInvite(room.id, "invite-" + room.id).has_value());
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  ASSERT_TRUE(relay->RestartEmpty().has_value());

  // Before the owner is back: the relay knows no such room.
  const std::string bobs = bob.Queue(room.id, "алло?");
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  EXPECT_THAT(RelayError(*bob.svc, room.id), HasSubstr("«unknown room»"));
  EXPECT_THAT(RelayError(*bob.svc, room.id), Not(HasSubstr("удалили")));

  // The owner's pass registers the room again; Bob is still in her room.
  const std::string alices = alice.Queue(room.id, "есть кто?");
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, alices), "closed");
  EXPECT_EQ(StatusOf(*alice.store, room.id, bob.uid()), "active");
  EXPECT_EQ(relay->State().value()["rooms"][room.id]["events"].size(), 1u);

  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  EXPECT_THAT(RelayError(*bob.svc, room.id), HasSubstr("«not a member»"));
  EXPECT_THAT(RelayError(*bob.svc, room.id), Not(HasSubstr("удалили")));
  EXPECT_EQ(StateOf(*bob.store, room.id, bobs), "pending");

  ASSERT_TRUE(
      relay::JoinRoom(kBg, room.relay_url, room.id, "invite-" + room.id, *bob.crypto, bob.profile)
          .has_value());
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*bob.store, room.id, bobs), "closed");
  auto bodies = [&](Peer& p) {
    std::vector<std::string> out;
    const auto shown = p.store->Messages(room.id, 0, 0).value();
    for (const teamproto::RoomEvent& e : shown) {
      out.push_back(e.body);
    }
    return out;
  };
  EXPECT_THAT(bodies(bob), ::testing::UnorderedElementsAre("есть кто?", "алло?"));
  EXPECT_THAT(bodies(alice), ::testing::UnorderedElementsAre("есть кто?", "алло?"));
}

// A message that failed waits for the user («Повторить», «Удалить»)
// without holding the ones written after it: removed, back in by the
// invitation, the next message goes at once.
TEST(RelayRefusalTest, AFailedMessageNeverHoldsTheOnesWrittenAfterIt) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  base::testing::FakeClock clock;
  Peer alice("Alice"), bob("Bob", ClockedBy(clock));
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(relay->RemoveMember(room.id, bob.uid()).has_value());
  const std::string failed = bob.Queue(room.id, "после удаления");
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
    clock.Advance(std::chrono::hours(1));
  }
  ASSERT_EQ(StateOf(*bob.store, room.id, failed), "failed");

  ASSERT_TRUE(
      relay::JoinRoom(kBg, room.relay_url, room.id, "invite-" + room.id, *bob.crypto, bob.profile)
          .has_value());
  const std::string later = bob.Queue(room.id, "вернулся");
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*bob.store, room.id, later), "closed");
  EXPECT_EQ(StateOf(*bob.store, room.id, failed), "failed");
  EXPECT_THAT(ShownOf(*bob.store, room.id, failed), HasSubstr("\"status\":\"failed\""));
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  std::vector<std::string> got;
  const auto shown = alice.store->Messages(room.id, 0, 0).value();
  for (const teamproto::RoomEvent& e : shown) {
    got.push_back(e.body);
  }
  EXPECT_THAT(got, ::testing::ElementsAre("вернулся"));
}

// A post the relay refuses waits for its next attempt, said so with the
// relay's words; the message after it goes in the same pass.
TEST(RelayRefusalTest, ARefusedPostNeverHoldsTheNextOne) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(relay
                  ->SetFaults(nlohmann::json{{{"on", "post"},
                                              {"action", "reply"},
                                              {"process", false},
                                              {"frame", {{"type", "error"}, {"error", "не сейчас"}}}}})
                  .has_value());
  const std::string first = alice.Queue(room.id, "первое");
  const std::string second = alice.Queue(room.id, "второе");
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, second), "closed");
  EXPECT_EQ(StateOf(*alice.store, room.id, first), "pending");
  const std::string shown = ShownOf(*alice.store, room.id, first);
  EXPECT_THAT(shown, HasSubstr("\"status\":\"retrying\""));
  EXPECT_THAT(shown, HasSubstr("«не сейчас»"));
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StateOf(*alice.store, room.id, first), "closed");
}

// The member list follows the relay's: a member the relay removed is no
// longer active, and is again once back in the room.
TEST(RelayRefusalTest, TheMemberListFollowsTheRelaysAnswer) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  Peer alice("Alice"), bob("Bob");
  const teamproto::Room room = MakeSharedRoom(*relay, alice, bob);
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StatusOf(*alice.store, room.id, bob.uid()), "active");

  ASSERT_TRUE(relay->RemoveMember(room.id, bob.uid()).has_value());
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StatusOf(*alice.store, room.id, bob.uid()), "removed");
  EXPECT_TRUE(alice.store->Recipients(room.id).value().trusted.empty());
  const std::string item = alice.Queue(room.id, "только мне?");
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_TRUE(alice.store->OpenOutboxByRoom(room.id).value().at(0).no_recipients);

  ASSERT_TRUE(
      relay::JoinRoom(kBg, room.relay_url, room.id, "invite-" + room.id, *bob.crypto, bob.profile)
          .has_value());
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_EQ(StatusOf(*alice.store, room.id, bob.uid()), "active");
  EXPECT_EQ(StateOf(*alice.store, room.id, item), "closed");
}

}  // namespace
}  // namespace quorel::teamsync
