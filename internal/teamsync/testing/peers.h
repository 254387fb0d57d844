#pragma once
// Two users of one relay room for the sync tests: each with a store of its
// own, the identity kept in it, a hub of its own and a sync service.

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/relay/client.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/hub.h"
#include "internal/teamchat/store.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/teamchat/testing/store_fixture.h"
#include "internal/teamsync/sync_service.h"

namespace quorel::teamsync::testing {

using namespace std::chrono_literals;

struct Peer {
  // The tests drive the passes themselves; the interval only spaces the
  // counting of failed attempts (on the options' clock).
  explicit Peer(std::string name, SyncOptions options = {}, base::Duration interval = 1h)
      : profile(std::move(name)) {
    options.hub = &hub;
    svc = std::make_unique<SyncService>(*store, *crypto, interval, options);
  }
  ~Peer() { svc.reset(); }

  teamproto::Member AsMember(const std::string& room_id, std::string role = "member") const {
    return teamchat::testing::MemberOf(*crypto, room_id, profile, std::move(role));
  }
  const std::string& uid() const { return crypto->UserID(); }

  // A text event queued in the outbox; its outbox item id.
  std::string Queue(const std::string& room_id, const std::string& text) {
    teamproto::RoomEvent e;
    e.id = teamchat::NewID().value();
    e.room_id = room_id;
    e.kind = "text";
    e.body = text;
    e.created_at = 1700000000000;
    return store->AddOutbox(room_id, e).value();
  }

  std::string profile;
  teamchat::testing::TestStore store;
  std::unique_ptr<teamchat::Crypto> crypto = teamchat::Crypto::New(*store).value();
  teamchat::Hub hub;
  std::unique_ptr<SyncService> svc;
};

// Both users save `room` with Alice as owner and Bob as member, each trusting
// the other's key.
inline void HoldRoom(Peer& alice, Peer& bob, const teamproto::Room& room) {
  for (Peer* p : {&alice, &bob}) {
    EXPECT_TRUE(p->store->SaveRoom(room).has_value());
    EXPECT_TRUE(p->store->SaveMember(room.id, alice.AsMember(room.id, "owner")).has_value());
    EXPECT_TRUE(p->store->SaveMember(room.id, bob.AsMember(room.id)).has_value());
  }
  EXPECT_TRUE(alice.store->SetPinAccepted(room.id, bob.uid(), true).has_value());
  EXPECT_TRUE(bob.store->SetPinAccepted(room.id, alice.uid(), true).has_value());
}

// Alice owns a room on the relay, Bob joined it by invite; each has saved the
// room and both members, and trusts the other's key.
inline teamproto::Room MakeSharedRoom(relay::testing::TestRelay& relay, Peer& alice, Peer& bob,
                                      const std::string& room_id = "a1b2c3d4e5f60718") {
  const base::Context ctx = base::Context::Background();
  teamproto::Room room;
  room.id = room_id;
  room.name = "Team";
  room.relay_url = relay.ws_url();
  room.created_at = 1700000000000;
  room.policy.assistant_read = "mentions_only";
  const std::string secret = "invite-" + room_id;
  auto reg = relay::RegisterRoomOnRelay(ctx, room.relay_url, room.id, room.name, *alice.crypto,
                                        room.policy, secret, alice.profile);
  EXPECT_TRUE(reg.has_value()) << reg.error().What();
  auto joined = relay::JoinRoom(ctx, room.relay_url, room.id, secret, *bob.crypto, bob.profile);
  EXPECT_TRUE(joined.has_value()) << joined.error().What();
  HoldRoom(alice, bob, room);
  return room;
}

// The first user owns a room on the relay; the two others joined it by
// invitation; everyone has saved the room and the three members and trusts
// the others.
inline teamproto::Room MakeRoomOfThree(relay::testing::TestRelay& relay, Peer& anna, Peer& boris,
                                       Peer& karl) {
  teamproto::Room room;
  room.id = "a1b2c3d4e5f60718";
  room.name = "Команда";
  room.relay_url = relay.ws_url();
  room.created_at = 1700000000000;
  room.policy.assistant_read = "mentions_only";
  const std::string secret = "invite-" + room.id;
  auto reg = relay::RegisterRoomOnRelay(base::Context::Background(), room.relay_url, room.id, room.name, *anna.crypto,
                                        room.policy, secret, anna.profile);
  EXPECT_TRUE(reg.has_value()) << reg.error().What();
  for (Peer* p : {&boris, &karl}) {
    auto joined = relay::JoinRoom(base::Context::Background(), room.relay_url, room.id, secret, *p->crypto, p->profile);
    EXPECT_TRUE(joined.has_value()) << joined.error().What();
  }
  std::vector<Peer*> all = {&anna, &boris, &karl};
  for (Peer* p : all) {
    EXPECT_TRUE(p->store->SaveRoom(room).has_value());
    EXPECT_TRUE(p->store->SaveInvite(room.id, secret).has_value());
    for (Peer* m : all) {
      EXPECT_TRUE(
          p->store->SaveMember(room.id, m->AsMember(room.id, m == &anna ? "owner" : "member"))
              .has_value());
    }
  }
  for (Peer* p : all) {
    for (Peer* m : all) {
      if (m != p) EXPECT_TRUE(p->store->SetPinAccepted(room.id, m->uid(), true).has_value());
    }
  }
  return room;
}

// The test relay, started with `args`; null (with the test failed) when it
// could not start.
inline std::unique_ptr<relay::testing::TestRelay> StartRelay(std::vector<std::string> args = {}) {
  auto relay = relay::testing::TestRelay::Start(std::move(args));
  EXPECT_TRUE(relay.has_value()) << relay.error().What();
  return relay ? std::move(relay).value() : nullptr;
}

// A sync service whose attempts are counted on `clock`.
inline SyncOptions ClockedBy(base::Clock& clock) {
  SyncOptions o;
  o.clock = &clock;
  return o;
}

// The state of an outbox item ("closed" once it left the outbox).
inline std::string StateOf(teamchat::Store& st, const std::string& room, const std::string& item) {
  const std::vector<teamchat::OutboxItem> open = st.OpenOutboxByRoom(room).value();
  for (const auto& i : open) {
    if (i.id == item) return i.state;
  }
  return "closed";
}

// The timeline's entry of an outbox item as the page gets it ("" when gone).
inline std::string ShownOf(teamchat::Store& st, const std::string& room, const std::string& item) {
  const std::vector<teamproto::RoomEvent> shown = st.Messages(room, 0, 0).value();
  for (const teamproto::RoomEvent& e : shown) {
    if (e.outbox_id == item) return teamproto::ToJson(e);
  }
  return "";
}

// Waits (up to 30 s) for a notice of `kind` about the room on the channel.
inline bool AwaitNotice(teamchat::HubChan& ch, std::string_view room_id, std::string_view kind) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 30s);
  base::ScopedCancel release(cancel);
  for (;;) {
    auto m = ch.Recv(ctx);
    if (!m) return false;
    if (m->room_id == room_id && m->kind == kind) return true;
  }
}

// Polls a condition that real work makes true (up to 30 s).
template <class Pred>
bool Eventually(Pred pred) {
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

}  // namespace quorel::teamsync::testing
