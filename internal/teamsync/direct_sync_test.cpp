// The sync service with its direct path: two users in one process, each with
// a store, a sync service and a QUIC listener on 127.0.0.1, finding each
// other on a test network instead of mDNS.

#include <atomic>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/fake_clock.h"
#include "internal/lan/frame.h"
#include "internal/lan/join.h"
#include "internal/lan/quic.h"
#include "internal/teamsync/rooms.h"
#include "internal/teamsync/sync_service.h"
#include "internal/teamsync/testing/fake_lan.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using testing::AwaitNotice;
using testing::FakeLAN;
using testing::MakeSharedRoom;
using testing::Peer;

constexpr int64_t kNow = 1'800'000'000'000;
constexpr int64_t kDay = int64_t{24} * 3600 * 1000;

base::Context Ctx() { return base::Context::Background(); }

// A room without relay that both users hold, each trusting the other's key.
teamproto::Room MakeLocalRoom(Peer& alice, Peer& bob) {
  teamproto::Room room;
  room.id = "f1f2f3f4f5f6f7f8";
  room.name = "LAN";
  room.created_at = 1700000000000;
  teamsync::testing::HoldRoom(alice, bob, room);
  return room;
}

// Queues a text; the id of its event.
std::string QueueText(Peer& p, const std::string& room_id, const std::string& text) {
  const std::string item = p.Queue(room_id, text);
  const std::vector<teamchat::OutboxItem> pending = p.store->PendingOutboxByRoom(room_id).value();
  for (const teamchat::OutboxItem& i : pending) {
    if (i.id == item) return i.event.id;
  }
  return "";
}

// The copies of one event in the user's timeline of the room (numbered for
// display: the stored number is the store's Event).
std::vector<teamproto::RoomEvent> Copies(Peer& p, const std::string& room_id,
                                         const std::string& event_id) {
  std::vector<teamproto::RoomEvent> out;
  std::vector<teamproto::RoomEvent> all = p.store->Messages(room_id, 0, 100).value();
  for (teamproto::RoomEvent& e : all) {
    if (e.id == event_id) out.push_back(std::move(e));
  }
  return out;
}

// Room options whose join goes over the test network.
RoomOptions JoinOver(FakeLAN& net, Peer& p) {
  RoomOptions o;
  o.join_lan = [&net, &p](const base::Context& ctx, const teamchat::Invite& invite) {
    lan::StoreKeyStore keys(*p.store);
    auto id = lan::LoadOrCreateLANIdentity(keys).value();
    auto finder = net.NewDiscovery(id);
    return lan::JoinLANRoom(ctx, &*p.store, p.crypto.get(), invite, *finder);
  };
  return o;
}

int CountFrames(relay::testing::TestRelay& relay, std::string_view type) {
  int n = 0;
  const nlohmann::json entries = relay.Log().value();
  for (const auto& entry : entries) {
    if (entry.contains("frame") && entry["frame"].is_object() &&
        entry["frame"].value("type", "") == type) {
      ++n;
    }
  }
  return n;
}

TEST(DirectSyncTest, LanModeDeliversBothWaysAndReportsTheDirectPath) {
  FakeLAN net;
  Peer alice("Alice", net.Options()), bob("Bob", net.Options());
  const teamproto::Room room = MakeLocalRoom(alice, bob);
  for (Peer* p : {&alice, &bob}) ASSERT_TRUE(p->store->SetTransportMode("lan"));

  // The first passes start each listener and announce the room; Alice came
  // first and found nobody, Bob found her.
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  ASSERT_TRUE(bob.svc->RunOnce(Ctx()));
  EXPECT_EQ(net.Announced(room.id), 2u);
  EXPECT_EQ(alice.svc->RoomPathStatus(room.id).path, "waiting");
  EXPECT_EQ(bob.svc->RoomPathStatus(room.id).path, "direct");
  const uint16_t port = alice.svc->Path()->Port();
  ASSERT_NE(port, 0);

  auto alice_ch = alice.hub.Subscribe();
  auto bob_ch = bob.hub.Subscribe();
  const std::string hello = QueueText(alice, room.id, "привет напрямую");
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  EXPECT_EQ(alice.svc->Path()->Port(), port);                        // started once
  EXPECT_TRUE(AwaitNotice(*alice_ch, room.id, teamchat::kHubPath));  // "waiting" → "direct"
  // Bob ran no pass: the receipt stored it and told his hub.
  ASSERT_TRUE(AwaitNotice(*bob_ch, room.id, teamchat::kHubMessage));
  auto got = Copies(bob, room.id, hello);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "привет напрямую");
  EXPECT_EQ(got[0].path, "lan");
  // Alice's item is sent and her own copy kept under a local number.
  EXPECT_TRUE(alice.store->PendingOutboxByRoom(room.id).value().empty());
  EXPECT_EQ(Copies(alice, room.id, hello).size(), 1u);
  auto mine = alice.store->Event(room.id, hello);
  ASSERT_TRUE(mine) << mine.error().What();
  EXPECT_LT(mine->seq, 0);
  EXPECT_EQ(mine->path, "lan");

  auto alice_in = alice.hub.Subscribe();
  const std::string answer = QueueText(bob, room.id, "и тебе");
  ASSERT_TRUE(bob.svc->RunOnce(Ctx()));
  ASSERT_TRUE(AwaitNotice(*alice_in, room.id, teamchat::kHubMessage));
  got = Copies(alice, room.id, answer);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "и тебе");
  EXPECT_EQ(got[0].author_user_id, bob.uid());

  const PathStatus status = alice.svc->RoomPathStatus(room.id);
  EXPECT_EQ(status.mode, "lan");
  EXPECT_EQ(status.path, "direct");
  EXPECT_EQ(status.peers, 1);
  EXPECT_FALSE(status.lost);
  EXPECT_GT(status.last_direct, 0);

  // A room gone from the store is withdrawn at the next pass.
  ASSERT_TRUE(alice.store->DeleteRoom(room.id));
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  EXPECT_EQ(net.Announced(room.id), 1u);
  // The end of the loop withdraws every announcement.
  auto [ended, cancel] = base::WithCancel(Ctx());
  cancel();
  bob.svc->Run(ended);
  EXPECT_EQ(net.Announced(room.id), 0u);
}

TEST(DirectSyncTest, AutoDeliversDirectlyWhileTheRelayIsDownAndStoresOneCopyOnceItIsUp) {
  auto relay = relay::testing::TestRelay::Start();
  ASSERT_TRUE(relay) << relay.error().What();
  FakeLAN net;
  Peer alice("Alice", net.Options()), bob("Bob", net.Options());
  const teamproto::Room room = MakeSharedRoom(**relay, alice, bob);
  // Both have the room open: mode "auto" keeps the direct path on for it.
  alice.svc->MarkRoomActive(room.id);
  bob.svc->MarkRoomActive(room.id);
  EXPECT_EQ(alice.svc->RoomPathStatus(room.id).mode, "auto");

  // The relay refuses every connection.
  const nlohmann::json refuse_all = nlohmann::json::array(
      {{{"on", "auth"}, {"action", "close"}, {"abrupt", true}, {"times", 0}}});
  ASSERT_TRUE((*relay)->SetFaults(refuse_all));
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  ASSERT_TRUE(bob.svc->RunOnce(Ctx()));
  const std::string first = QueueText(alice, room.id, "пока без сервера");
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  auto got = Copies(bob, room.id, first);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "пока без сервера");
  EXPECT_EQ(got[0].path, "lan");
  EXPECT_LT(bob.store->Event(room.id, first).value().seq, 0);
  EXPECT_EQ(alice.svc->RoomPathStatus(room.id).path, "direct");
  // The item waits for the relay; the next pass delivers it directly again
  // and Bob keeps his one copy.
  EXPECT_EQ(alice.store->PendingOutboxByRoom(room.id).value().size(), 1u);
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  EXPECT_EQ(Copies(bob, room.id, first).size(), 1u);

  // The relay is back: the next pass sends a new message both ways and posts
  // both; Bob's pull numbers his direct copies instead of adding others.
  ASSERT_TRUE((*relay)->SetFaults(nlohmann::json::array()));
  const std::string second = QueueText(alice, room.id, "и через сервер");
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  EXPECT_EQ(Copies(bob, room.id, second).size(), 1u);
  EXPECT_TRUE(alice.store->PendingOutboxByRoom(room.id).value().empty());
  EXPECT_EQ(CountFrames(**relay, "post"), 2);
  ASSERT_TRUE(bob.svc->RunOnce(Ctx()));
  for (Peer* p : {&alice, &bob}) {
    for (const std::string& id : {first, second}) {
      SCOPED_TRACE(p->profile + " " + id);
      auto copies = Copies(*p, room.id, id);
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_FALSE(copies[0].body.empty());
      EXPECT_GT(p->store->Event(room.id, id).value().seq, 0);
    }
  }
  std::set<std::string> ids;
  const std::vector<teamproto::RoomEvent> timeline = bob.store->Messages(room.id, 0, 100).value();
  for (const teamproto::RoomEvent& e : timeline) {
    EXPECT_TRUE(ids.insert(e.id).second) << "twice: " << e.id;
  }
}

TEST(DirectSyncTest, JoinByAFreshCodeIsAcceptedAndFifteenDaysAfterItIsRefused) {
  std::atomic<int64_t> now{kNow};
  FakeLAN net;
  SyncOptions hosting = net.Options();
  hosting.lan.transport.now_ms = [&now] { return now.load(); };
  Peer alice("Alice", hosting), carol("Carol"), dave("Dave");
  RoomOptions at_issue;
  at_issue.now_ms = [] { return kNow; };
  auto room = CreateRoom(*alice.store, *alice.crypto, "Офис", "", ShellRoomPolicy(), at_issue);
  ASSERT_TRUE(room) << room.error().What();
  auto code = CreateInviteCtx(Ctx(), *alice.store, *alice.crypto, room->id,
                              WithDirectPath(*alice.store, *alice.crypto, at_issue));
  ASSERT_TRUE(code) << code.error().What();
  EXPECT_EQ(alice.store->InviteIssuedAt(room->id), kNow);
  // Alice's pass serves the room on the local network.
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  ASSERT_EQ(net.Announced(room->id), 1u);

  // Joiners whose clocks still hold the code valid, finding Alice on the
  // test network.
  auto joining = [&net](Peer& p) {
    RoomOptions o = JoinOver(net, p);
    o.now_ms = [] { return kNow; };
    return o;
  };

  now = kNow + kDay;
  auto joined = JoinRoomByCodeCtx(Ctx(), *carol.store, *carol.crypto, *code, joining(carol));
  ASSERT_TRUE(joined) << joined.error().What();
  EXPECT_TRUE(alice.store->IsMember(room->id, carol.uid()));
  EXPECT_TRUE(carol.store->IsMember(room->id, alice.uid()));

  now = kNow + 15 * kDay;
  auto refused = JoinRoomByCodeCtx(Ctx(), *dave.store, *dave.crypto, *code, joining(dave));
  ASSERT_FALSE(refused);
  const lan::CloseInfo* close = refused.error().Payload<lan::CloseInfo>();
  ASSERT_NE(close, nullptr) << refused.error().What();
  EXPECT_EQ(close->code, lan::kCloseBadHello);
  EXPECT_EQ(close->reason, "teamchat: вступление в комнату закрыто");
  EXPECT_FALSE(alice.store->IsMember(room->id, dave.uid()));
  EXPECT_TRUE(dave.store->Rooms().value().empty());
}

// A new room of `creator`'s with an invite code, served on the local network
// by her service's first pass.
struct OfferedRoom {
  std::string id;
  std::string code;
};
base::Result<OfferedRoom> OfferRoom(Peer& creator) {
  auto room = CreateRoom(*creator.store, *creator.crypto, "Офис", "", ShellRoomPolicy());
  if (!room) return std::unexpected(room.error());
  auto code = CreateInviteCtx(Ctx(), *creator.store, *creator.crypto, room->id,
                              WithDirectPath(*creator.store, *creator.crypto));
  if (!code) return std::unexpected(code.error());
  if (auto pass = creator.svc->RunOnce(Ctx()); !pass) return std::unexpected(pass.error());
  return OfferedRoom{room->id, *code};
}

// The creator's stored record of herself has no signature over her X25519
// key; the join answer used to carry it as stored, so the newcomer kept no
// X25519 key for her and could never write to her.
TEST(DirectSyncTest, AMemberWhoJoinedOverTheLanWritesToTheCreator) {
  FakeLAN net;
  Peer alice("Alice", net.Options()), bob("Bob", net.Options());
  auto room = OfferRoom(alice);
  ASSERT_TRUE(room) << room.error().What();
  auto joined = JoinRoomByCodeCtx(Ctx(), *bob.store, *bob.crypto, room->code, JoinOver(net, bob));
  ASSERT_TRUE(joined) << joined.error().What();
  ASSERT_TRUE(bob.store->SetPinAccepted(room->id, alice.uid(), true));
  ASSERT_TRUE(alice.store->SetPinAccepted(room->id, bob.uid(), true));
  const teamchat::Recipients rcpt = bob.store->Recipients(room->id).value();
  ASSERT_EQ(rcpt.trusted.size(), 1u);
  EXPECT_TRUE(rcpt.skipped.empty());

  const std::string id = QueueText(bob, room->id, "я в комнате");
  ASSERT_TRUE(bob.svc->RunOnce(Ctx()));
  auto got = Copies(alice, room->id, id);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "я в комнате");
  EXPECT_TRUE(bob.store->PendingOutboxByRoom(room->id).value().empty());
}

// After a join on the local network each side holds the other's key
// undecided: each is asked about it by a card, as a relay room asks, and the
// notice the page gets names the member.
TEST(DirectSyncTest, AJoinOverTheLanAsksBothSidesAboutTheOthersKey) {
  FakeLAN net;
  Peer alice("Alice", net.Options()), bob("Bob", net.Options());
  for (Peer* p : {&alice, &bob}) ASSERT_TRUE(p->store->SetProfile(p->profile));
  auto room = OfferRoom(alice);
  ASSERT_TRUE(room) << room.error().What();
  auto alice_ch = alice.hub.Subscribe();
  auto bob_ch = bob.hub.Subscribe();
  auto joined = JoinRoomByCodeCtx(Ctx(), *bob.store, *bob.crypto, room->code, JoinOver(net, bob));
  ASSERT_TRUE(joined) << joined.error().What();
  const std::string text = QueueText(bob, room->id, "я тут");
  ASSERT_FALSE(text.empty());

  struct Side {
    Peer& self;
    teamchat::HubChan& ch;
    Peer& other;
  };
  for (const Side& side : {Side{alice, *alice_ch, bob}, Side{bob, *bob_ch, alice}}) {
    SCOPED_TRACE(side.self.profile);
    ASSERT_TRUE(side.self.svc->RunOnce(Ctx()));
    std::vector<std::string> notes;
    while (auto m = side.ch.TryRecv()) {
      if (m->kind.starts_with("key_")) {
        base::JsonWriter w;
        teamchat::Write(w, *m);
        notes.push_back(w.Take());
      }
    }
    const std::string fp = side.other.uid();
    EXPECT_THAT(notes, ::testing::ElementsAre(fmt::format(
                           R"({{"room_id":"{}","kind":"key_pending","user_id":"{}","fp":"{}","profile":"{}"}})",
                           room->id, fp, fp, side.other.profile)));
  }
  // Bob's message waits for his decision, not for good.
  ASSERT_TRUE(bob.store->SetPinAccepted(room->id, alice.uid(), true));
  ASSERT_TRUE(alice.store->SetPinAccepted(room->id, bob.uid(), true));
  ASSERT_TRUE(bob.svc->RunOnce(Ctx()));
  EXPECT_EQ(Copies(alice, room->id, text).size(), 1u);
}

// Carol is admitted by Alice alone while Bob, who joined by Alice earlier, is
// away: she learns Bob's X25519 key from Alice's list only when it carries
// the signature Bob sent with his own join request.
TEST(DirectSyncTest, ANewcomerCanWriteToAMemberWhoWasAwayWhenSheJoined) {
  FakeLAN net;
  Peer alice("Alice", net.Options()), bob("Bob", net.Options()), carol("Carol", net.Options());
  auto room = OfferRoom(alice);
  ASSERT_TRUE(room) << room.error().What();
  for (Peer* p : {&bob, &carol}) {
    auto joined = JoinRoomByCodeCtx(Ctx(), *p->store, *p->crypto, room->code, JoinOver(net, *p));
    ASSERT_TRUE(joined) << p->profile << ": " << joined.error().What();
  }
  EXPECT_EQ(net.Announced(room->id), 1u);  // Bob ran no pass: only Alice answered Carol
  for (Peer* p : {&alice, &bob}) {
    ASSERT_TRUE(carol.store->SetPinAccepted(room->id, p->uid(), true));
  }
  const teamchat::Recipients rcpt = carol.store->Recipients(room->id).value();
  EXPECT_EQ(rcpt.trusted.size(), 2u);
  EXPECT_TRUE(rcpt.skipped.empty());
}

// The state of an outbox item: "pending", "failed", or "closed" once gone
// from the open outbox.
std::string StateOf(Peer& p, const std::string& room_id, const std::string& item) {
  const std::vector<teamchat::OutboxItem> open = p.store->OpenOutboxByRoom(room_id).value();
  for (const teamchat::OutboxItem& i : open) {
    if (i.id == item) return i.state;
  }
  return "closed";
}

// On the local network alone a message that no peer takes holds back the ones
// written after it, however many passes run; its first failure starts its
// clock and each whole sync interval after it counts once, so it is failed
// three intervals on. Failed, it waits for the user and holds nothing: the
// later ones go at the next pass.
TEST(DirectSyncTest, LanModeKeepsTheOrderBehindAMessageNoPeerTakes) {
  constexpr base::Duration kInterval = 5s;
  FakeLAN net;
  base::testing::FakeClock clock;
  SyncOptions clocked;
  clocked.clock = &clock;
  Peer alice("Alice", net.Options(clocked), kInterval), bob("Bob", net.Options());
  const teamproto::Room room = MakeLocalRoom(alice, bob);
  for (Peer* p : {&alice, &bob}) ASSERT_TRUE(p->store->SetTransportMode("lan"));
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  ASSERT_TRUE(bob.svc->RunOnce(Ctx()));

  // The first one's frame is past what a peer reads, so every send of it
  // fails; the two after it would go.
  const std::vector<std::string> items = {
      alice.Queue(room.id, std::string(lan::kMaxFrame, 'x')),
      alice.Queue(room.id, "второе"),
      alice.Queue(room.id, "третье"),
  };
  auto states = [&] {
    std::vector<std::string> out;
    for (const std::string& i : items) out.push_back(StateOf(alice, room.id, i));
    return out;
  };
  using Want = std::vector<std::string>;
  for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  EXPECT_EQ(states(), (Want{"pending", "pending", "pending"}));
  for (int interval = 1; interval < 3; ++interval) {
    clock.Advance(kInterval);
    ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
    EXPECT_EQ(states(), (Want{"pending", "pending", "pending"})) << interval;
  }
  clock.Advance(kInterval);
  auto notes = alice.hub.Subscribe();
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  EXPECT_EQ(states(), (Want{"failed", "pending", "pending"}));
  EXPECT_TRUE(AwaitNotice(*notes, room.id, teamchat::kHubMessage));
  clock.Advance(kInterval);
  ASSERT_TRUE(alice.svc->RunOnce(Ctx()));
  EXPECT_EQ(states(), (Want{"failed", "closed", "closed"}));
  std::vector<std::string> got;
  const auto shown = bob.store->Messages(room.id, 0, 100).value();
  for (const teamproto::RoomEvent& e : shown) got.push_back(e.body);
  EXPECT_EQ(got, (std::vector<std::string>{"второе", "третье"}));
}

}  // namespace
}  // namespace quorel::teamsync
