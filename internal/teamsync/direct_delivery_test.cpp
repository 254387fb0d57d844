#include "internal/teamsync/direct_delivery.h"

#include <map>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/teamchat/actions.h"
#include "internal/teamsync/lan_path.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using testing::AwaitNotice;
using testing::Eventually;

constexpr char kRoom[] = "d1d2d3d4d5d6d7d8";

// Discovery as the test sets it: the peers each room "finds".
class FakeDiscovery final : public lan::Discovery {
 public:
  // The port and the last argument are dropped: announcing a room here never makes it findable, so
  // a test decides separately who finds whom through `peers`.
  base::Result<> AnnounceRoom(std::string_view room_id, int, std::string_view) override {
    std::lock_guard lock(mu);
    active.insert(std::string(room_id));
    return base::Ok();
  }
  void WithdrawRoom(std::string_view room_id) override {
    std::lock_guard lock(mu);
    active.erase(std::string(room_id));
  }
  void Withdraw() override {
    std::lock_guard lock(mu);
    active.clear();
  }
  std::vector<std::string> ActiveRooms() override {
    std::lock_guard lock(mu);
    return {active.begin(), active.end()};
  }
  // Answers at once from the map and ignores the time limit. A room with no entry gives an empty
  // list, not an error, so a pass sees "nobody there" rather than a failed search.
  base::Result<std::vector<lan::LANPeer>> Find(const base::Context&, std::string_view room_id,
                                               base::Duration) override {
    std::lock_guard lock(mu);
    auto it = peers.find(std::string(room_id));
    if (it == peers.end()) return std::vector<lan::LANPeer>();
    return it->second;
  }
  std::mutex mu;
  // A set, so a room announced again on a later pass is still listed once by ActiveRooms.
  std::set<std::string> active;
  std::map<std::string, std::vector<lan::LANPeer>> peers;
};

// One participant with all its parts. Member order matters: crypto is initialized from the store,
// and path and dd are built in the constructor from both.
struct User {
  explicit User(std::string name, std::function<int64_t()> now = nullptr) : profile(std::move(name)) {
    auto fake = std::make_unique<FakeDiscovery>();
    // Kept as a raw pointer because ownership moves into the path below; tests use it to change
    // what later passes find.
    disc = fake.get();
    lan::StoreKeyStore keys(*store);
    LANPathOptions options;
    options.now_ms = std::move(now);
    // The path and the delivery need each other. The callback reads dd only when a frame arrives,
    // so the path can be built first and its pointer given to dd afterwards.
    path = std::make_unique<LANPath>(
        *store, *crypto, lan::LoadOrCreateLANIdentity(keys).value(), std::move(fake),
        [this](const lan::LANPeer& peer, std::string_view raw) { dd->Accept(peer, raw); },
        options);
    dd = std::make_unique<DirectDelivery>(*store, *crypto, path.get(), hub);
  }
  // dd is declared after path and so is destroyed before it, while the path's callback calls
  // through dd; the path is therefore closed before any member goes.
  ~User() { path->Close(); }
  teamproto::Member AsMember() const {
    return teamchat::testing::MemberOf(*crypto, kRoom, profile);
  }
  // Returns the outbox item's id, which marking as failed and retrying take, not the event's id.
  // Every event gets the same created_at, so that time can't tell which was written first.
  std::string Queue(const std::string& text) {
    teamproto::RoomEvent e;
    e.id = teamchat::NewID().value();
    e.room_id = kRoom;
    e.kind = "text";
    e.body = text;
    e.created_at = 1700000000000;
    return store->AddOutbox(kRoom, e).value();
  }
  // Reads the port at the moment of the call, so the user's Pass must come earlier. The user id is
  // left empty: the sender gets only an address and a certificate fingerprint.
  lan::LANPeer Peer() { return {"127.0.0.1", path->Port(), path->Identity().fingerprint, "", ""}; }

  std::string profile;
  teamchat::testing::TestStore store;
  std::unique_ptr<teamchat::Crypto> crypto = teamchat::Crypto::New(*store).value();
  teamchat::Hub hub;
  FakeDiscovery* disc = nullptr;
  std::unique_ptr<LANPath> path;
  std::unique_ptr<DirectDelivery> dd;
};

// Gives each user the room and every member's record, their own included. With `trust` false the
// keys stay undecided, neither accepted nor rejected. Returns void because the ASSERT_ macros need
// that.
void MakeRoom(std::vector<User*> users, bool trust = true) {
  teamproto::Room room;
  room.id = kRoom;
  room.name = "LAN";
  room.created_at = 1;
  for (User* u : users) {
    ASSERT_TRUE(u->store->SaveRoom(room));
    for (User* v : users) ASSERT_TRUE(u->store->SaveMember(kRoom, v->AsMember()));
    if (!trust) continue;
    for (User* v : users) {
      if (v != u) ASSERT_TRUE(u->store->SetPinAccepted(kRoom, v->crypto->UserID(), true));
    }
  }
}

base::Context Ctx() { return base::Context::Background(); }

TEST(DirectDeliveryTest, LanModeWaitsForAPeerThenSendsAndStoresMyCopy) {
  User alice("Alice"), bob("Bob");
  MakeRoom({&alice, &bob});
  const std::string item = alice.Queue("привет по сети");
  // Bob listens (his pass starts the listener); Alice finds nobody yet.
  alice.path->Touch(kRoom);
  auto [none, changed] = alice.path->Pass(Ctx(), kRoom, "lan");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(changed);
  EXPECT_EQ(alice.path->Status(kRoom, "lan").path, "waiting");
  auto dirty = alice.dd->Deliver(Ctx(), kRoom, "lan", none);
  ASSERT_TRUE(dirty) << dirty.error().What();
  // True although nothing was sent: the item was newly marked as waiting for a direct path, and a
  // changed marker counts.
  EXPECT_TRUE(*dirty);
  auto pending = alice.store->PendingOutboxByRoom(kRoom).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].waiting_direct);

  bob.path->Pass(Ctx(), kRoom, "lan");
  ASSERT_NE(bob.path->Port(), 0);
  alice.disc->peers[kRoom] = {bob.Peer()};
  // Subscribed before the delivery, because Accept runs on Bob's connection threads and its notice
  // could otherwise come before anyone listens.
  auto ch = bob.hub.Subscribe();
  auto [peers, changed2] = alice.path->Pass(Ctx(), kRoom, "lan");
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_TRUE(changed2);
  EXPECT_EQ(alice.path->Status(kRoom, "lan").path, "direct");
  dirty = alice.dd->Deliver(Ctx(), kRoom, "lan", peers);
  ASSERT_TRUE(dirty) << dirty.error().What();
  EXPECT_TRUE(*dirty);
  EXPECT_TRUE(alice.store->PendingOutboxByRoom(kRoom).value().empty());

  // Alice's own copy: path "lan", a local negative number, the plain body.
  auto mine = alice.store->Messages(kRoom, 0, 100).value();
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.back().body, "привет по сети");
  EXPECT_EQ(mine.back().path, "lan");

  // Bob stored it with the body and told his hub.
  ASSERT_TRUE(AwaitNotice(*ch, kRoom, "message"));
  auto got = bob.store->Messages(kRoom, 0, 100).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "привет по сети");
  EXPECT_EQ(got[0].path, "lan");
  EXPECT_EQ(got[0].author_user_id, alice.crypto->UserID());
  // Both pinned each other's certificate.
  EXPECT_EQ(alice.store->KnownFingerprint(kRoom, bob.crypto->UserID()),
            bob.path->Identity().fingerprint);
  EXPECT_EQ(bob.store->KnownFingerprint(kRoom, alice.crypto->UserID()),
            alice.path->Identity().fingerprint);
  EXPECT_GT(alice.path->Status(kRoom, "lan").last_direct, 0);

  // The peer goes away: the room shows "lost"; under "relay" it is "off".
  alice.disc->peers.clear();
  alice.path->Pass(Ctx(), kRoom, "lan");
  PathStatus st = alice.path->Status(kRoom, "lan");
  EXPECT_EQ(st.path, "waiting");
  // The path reads "waiting" just as it did before Bob was ever found; only `lost` tells the two
  // cases apart.
  EXPECT_TRUE(st.lost);
  alice.path->Pass(Ctx(), kRoom, "relay");
  st = alice.path->Status(kRoom, "relay");
  EXPECT_EQ(st.path, "off");
  EXPECT_FALSE(st.lost);
}

// The first call sets the no_recipients marker and returns true; the second finds it already set
// and returns false, so repeated passes report no false change. The item stays in the outbox.
TEST(DirectDeliveryTest, AloneInTheRoomMarksNoRecipientsOnce) {
  User alice("Alice");
  MakeRoom({&alice});
  alice.Queue("one");
  EXPECT_TRUE(alice.dd->Deliver(Ctx(), kRoom, "lan", {}).value());
  EXPECT_FALSE(alice.dd->Deliver(Ctx(), kRoom, "lan", {}).value());
  EXPECT_TRUE(alice.store->PendingOutboxByRoom(kRoom).value()[0].no_recipients);
}

TEST(DirectDeliveryTest, APendingKeyHoldsTheItemEvenWithAPeerOnline) {
  User alice("Alice"), bob("Bob"), carol("Carol");
  MakeRoom({&alice, &bob, &carol}, false);
  // Bob's key is accepted and Carol's stays undecided. One undecided key holds the item for
  // everyone, so Bob gets nothing though he is reachable, and held_keys names Carol alone.
  ASSERT_TRUE(alice.store->SetPinAccepted(kRoom, bob.crypto->UserID(), true));
  alice.Queue("held");
  bob.path->Pass(Ctx(), kRoom, "lan");
  EXPECT_TRUE(alice.dd->Deliver(Ctx(), kRoom, "lan", {bob.Peer()}).value());
  auto item = alice.store->PendingOutboxByRoom(kRoom).value();
  ASSERT_EQ(item.size(), 1u);
  ASSERT_EQ(item[0].held_keys.size(), 1u);
  EXPECT_EQ(item[0].held_keys[0].user_id, carol.crypto->UserID());
  EXPECT_TRUE(bob.store->Messages(kRoom, 0, 100).value().empty());
}

// A failed message holds the ones written after it, a peer online or not;
// "Повторить" puts it back and all go in the order they were written.
// A failed message waits for the user («Повторить», «Удалить») and holds
// nothing: the later ones go; retried, it goes too.
TEST(DirectDeliveryTest, AFailedMessageWaitsWithoutHoldingTheLaterOnes) {
  User alice("Alice"), bob("Bob");
  MakeRoom({&alice, &bob});
  bob.path->Pass(Ctx(), kRoom, "lan");
  const std::vector<std::string> written = {"один", "два", "три"};
  std::vector<std::string> items;
  for (const std::string& text : written) items.push_back(alice.Queue(text));
  ASSERT_TRUE(alice.store->MarkOutboxFailed(items[0]));
  ASSERT_TRUE(alice.dd->Deliver(Ctx(), kRoom, "lan", {bob.Peer()}));
  auto bodies = [&] {
    const std::vector<teamproto::RoomEvent> events = bob.store->Messages(kRoom, 0, 100).value();
    std::vector<std::string> got;
    for (const teamproto::RoomEvent& e : events) got.push_back(e.body);
    return got;
  };
  EXPECT_EQ(bodies(), (std::vector<std::string>{"два", "три"}));
  // The open outbox still counts failed items, so the one left is "один", waiting for the user.
  EXPECT_EQ(alice.store->OpenOutboxByRoom(kRoom).value().size(), 1u);

  ASSERT_TRUE(teamchat::RetryMessage(*alice.store, teamchat::NoSignals(), items[0]));
  ASSERT_TRUE(alice.dd->Deliver(Ctx(), kRoom, "lan", {bob.Peer()}));
  EXPECT_TRUE(alice.store->OpenOutboxByRoom(kRoom).value().empty());
  // Bob's timeline follows arrival, so the retried "один" comes last although it was written
  // first.
  EXPECT_EQ(bodies(), (std::vector<std::string>{"два", "три", "один"}));
}

TEST(DirectDeliveryTest, ReceiptRefusesForeignAuthorsAndRejectedKeys) {
  User alice("Alice"), bob("Bob"), carol("Carol");
  MakeRoom({&alice, &bob, &carol});
  // Accept returns nothing, so the log is the only place that shows which check refused a frame.
  base::testing::LogCapture log;
  // An event by Carol, brought by Alice's machine.
  teamproto::RoomEvent e;
  e.id = "e1";
  e.room_id = kRoom;
  e.kind = "text";
  e.author_user_id = carol.crypto->UserID();
  // The signature is genuine, so the refusal below can only come from the author, Carol, differing
  // from the peer's user id, Alice.
  ASSERT_TRUE(carol.crypto->Sign(e));
  const std::string frame = EncodeDirectFrame(DirectFrame{kRoom, e});
  lan::LANPeer from{"127.0.0.1", 1, alice.path->Identity().fingerprint, "",
                    alice.crypto->UserID()};
  bob.dd->Accept(from, frame);
  EXPECT_TRUE(bob.store->Messages(kRoom, 0, 100).value().empty());
  EXPECT_NE(log.Text().find("не от опознанного соседа"), std::string::npos) << log.Text();

  // Carol's own machine, but Bob rejected her key: refused before the
  // signature is looked at.
  ASSERT_TRUE(bob.store->SetPinAccepted(kRoom, carol.crypto->UserID(), false));
  // Spoiling one bit makes the order of checks visible: had the signature been checked first, the
  // log would not give the rejected key as the reason.
  e.sig->at(0) ^= 1;
  // The peer now matches the author, which gets the frame past the check that refused it above.
  from.user_id = carol.crypto->UserID();
  bob.dd->Accept(from, EncodeDirectFrame(DirectFrame{kRoom, e}));
  EXPECT_TRUE(bob.store->Messages(kRoom, 0, 100).value().empty());
  EXPECT_NE(log.Text().find("отклонён человеком"), std::string::npos) << log.Text();
}

TEST(LANPathTest, AutoModeWithdrawsAnIdleRoomAndWakesOnTouch) {
  // The path's clock, read by reference; declared before Alice so that it outlives her path.
  int64_t now = 1'000'000;
  User alice("Alice", [&] { return now; });
  MakeRoom({&alice});
  auto [peers, changed] = alice.path->Pass(Ctx(), kRoom, "auto");
  EXPECT_TRUE(peers.empty());
  // A room's first pass counts as a change even when it ends in plain relay with no peers.
  EXPECT_TRUE(changed);
  EXPECT_TRUE(alice.disc->ActiveRooms().empty());
  EXPECT_EQ(alice.path->Status(kRoom, "auto").path, "relay");
  alice.path->Touch(kRoom);
  alice.path->Pass(Ctx(), kRoom, "auto");
  EXPECT_EQ(alice.disc->ActiveRooms(), std::vector<std::string>{kRoom});
  EXPECT_NE(alice.path->Port(), 0);
  // The age now equals the limit exactly, and that is already idle: touched at 1,000,000, the room
  // is active only before 1,000,000 + kLocalActivityMs.
  now += kLocalActivityMs;
  EXPECT_FALSE(alice.path->RoomActive(kRoom));
  // This pass withdraws the announcement yet reports no change, since the result follows the
  // room's status and not what is announced.
  auto again = alice.path->Pass(Ctx(), kRoom, "auto");
  EXPECT_FALSE(again.second);  // relay, 0 peers, not lost: unchanged
  EXPECT_TRUE(alice.disc->ActiveRooms().empty());
}

// Separates frames that don't parse, including a wrong type such as a number for room_id, from
// those that parse but lack a room or event. An event without an id counts as missing; a room and
// an event id are enough, with no author or signature asked for here.
TEST(LANPathTest, DecodeDirectFrameTable) {
  struct Case {
    std::string raw;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {"nope", "teamchat: кадр прямого пути не разобран"},
           {"[]", "teamchat: кадр прямого пути не разобран"},
           {R"({"room_id":5})", "teamchat: кадр прямого пути не разобран"},
           {R"({"room_id":"r","event":{}})", "teamchat: кадр прямого пути без комнаты или события"},
           {R"({"event":{"id":"e"}})", "teamchat: кадр прямого пути без комнаты или события"},
           {R"({"room_id":"r","event":{"id":"e"}})", ""}}) {
    SCOPED_TRACE(c.raw);
    auto f = DecodeDirectFrame(c.raw);
    if (c.err.empty()) {
      EXPECT_TRUE(f);
    } else {
      // Fatal, because the next line may read the error only when there is one.
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().What(), c.err);
    }
  }
}

}  // namespace
}  // namespace quorel::teamsync
