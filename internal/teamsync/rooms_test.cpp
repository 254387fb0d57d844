// Creating rooms, inviting and joining: two users, two stores, the test relay.

#include "internal/teamsync/rooms.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/testing/log_capture.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/lan/join.h"
#include "internal/lan/testing/lan_side.h"
#include "internal/relay/address_guard.h"
#include "internal/teamsync/testing/peers.h"

namespace quorel::teamsync {
namespace {

using teamsync::testing::AwaitNotice;
using teamsync::testing::Peer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Context kBg = base::Context::Background();
// A whole number of seconds, so kNowMs / 1000 loses nothing where invitations count in seconds:
// 1700000000000 ms is 1700000000 s.
constexpr int64_t kNowMs = 1700000000000;

// A failed start is recorded with EXPECT and gives null, so a test that needs the relay asserts on
// the pointer before using it.
std::unique_ptr<relay::testing::TestRelay> StartRelay() {
  auto relay = relay::testing::TestRelay::Start();
  EXPECT_TRUE(relay.has_value()) << relay.error().What();
  return relay ? std::move(relay).value() : nullptr;
}

// Pins the clock, so creation, issue and expiry times can be compared exactly. No fingerprint
// source and no local join are set here; tests that need them add them.
RoomOptions Fixed() {
  RoomOptions o;
  o.now_ms = [] { return kNowMs; };
  return o;
}

// Adds a source for the inviter's fingerprint. The lambda holds its own copy of fp, so the options
// stay usable after the argument is gone.
RoomOptions WithLAN(std::string fp = std::string(64, 'a')) {
  RoomOptions o = Fixed();
  o.lan_fingerprint = [fp] { return base::Result<std::string>(fp); };
  return o;
}

// Reads the code at the same pinned time it was made with; by the real clock it could already have
// expired. On failure it returns a default Invite, so the caller's comparisons fail instead of
// dereferencing an error.
teamchat::Invite Decode(const std::string& code) {
  auto inv = teamchat::DecodeInvite(code, kNowMs / 1000);
  EXPECT_TRUE(inv.has_value()) << inv.error().What();
  return inv ? *inv : teamchat::Invite{};
}

// A relay address nothing listens on (a relay started and stopped).
std::string DeadRelayURL() {
  // The returned string is built before the local relay is destroyed, so the caller gets the
  // address of a relay that has just stopped.
  auto relay = StartRelay();
  return relay ? relay->ws_url() : "ws://127.0.0.1:1/ws";
}

// The size is asserted because members[0] is read next. That ASSERT leaves just this helper, and
// the calling test goes on.
void ExpectOnlyOwner(Peer& p, const std::string& room_id) {
  auto members = p.store->Members(room_id).value();
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members[0].user_id, p.uid());
  EXPECT_EQ(members[0].role, "owner");
  EXPECT_EQ(members[0].status, "active");
  EXPECT_EQ(members[0].profile, p.profile);
}

// Gives the first message by that author in the store's order, or an empty string if there is
// none, which then fails the comparison with the expected text.
std::string BodyOf(teamchat::Store& st, const std::string& room, const std::string& author) {
  // The events are moved into a local first: looping straight over value() of a temporary result
  // would leave the loop with a destroyed vector.
  const std::vector<teamproto::RoomEvent> events = st.Messages(room, 0, 0).value();
  for (const auto& e : events) {
    if (e.author_user_id == author) return e.body;
  }
  return "";
}

// Follows one room through its whole life, in an order that matters: create, invite, join, let the
// owner learn of the newcomer, accept keys on both sides, then send one message in each direction.
TEST(RoomsTest, CreateInviteJoinAndAMessageEachWay) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  // Capturing starts before the room exists, so the check for leaked secrets at the end covers
  // creation, invitation, joining and both messages.
  base::testing::LogCapture logs;
  Peer alice("Alice"), bob("Bob");
  ASSERT_TRUE(alice.store->SetProfile("Alice").has_value());
  ASSERT_TRUE(bob.store->SetProfile("Bob").has_value());

  auto made = CreateRoomStatusCtx(kBg, *alice.store, *alice.crypto, "Команда", relay->ws_url(),
                                  ShellRoomPolicy(), Fixed());
  ASSERT_TRUE(made.has_value()) << made.error().What();
  EXPECT_TRUE(made->relay_ok);
  const teamproto::Room room = made->room;
  // The id is 16 characters long and the secret 32; the other tests build their ids and secrets to
  // the same lengths.
  EXPECT_EQ(room.id.size(), 16u);
  EXPECT_EQ(room.relay_url, relay->ws_url());
  EXPECT_EQ(room.created_at, kNowMs);
  // The room handed back must equal the one read from the store, so the caller and the database
  // agree field by field.
  EXPECT_EQ(alice.store->Room(room.id).value(), room);
  ExpectOnlyOwner(alice, room.id);
  const std::string secret = alice.store->GetInvite(room.id).value();
  EXPECT_EQ(secret.size(), 32u);

  auto code = CreateInviteCtx(kBg, *alice.store, *alice.crypto, room.id, Fixed());
  ASSERT_TRUE(code.has_value()) << code.error().What();
  const teamchat::Invite inv = Decode(*code);
  EXPECT_EQ(inv.room_id, room.id);
  EXPECT_EQ(inv.room_name, "Команда");
  EXPECT_EQ(inv.invite_secret, secret);
  EXPECT_EQ(inv.relay, relay->ws_url());
  // Fixed() gives no fingerprint source, and with a working relay the invitation is still made,
  // just without a fingerprint.
  EXPECT_EQ(inv.inviter_fp, "");
  // A code lasts 14 days: 1700000000 + 14 * 24 * 3600 = 1700000000 + 1209600 = 1701209600 seconds.
  EXPECT_EQ(inv.expires, kNowMs / 1000 + 14 * 24 * 3600);
  // The issue time is kept in milliseconds, unlike the expiry inside the code, which is in
  // seconds.
  EXPECT_EQ(alice.store->InviteIssuedAt(room.id), kNowMs);

  // Bob pastes the whole message the code came in.
  auto joined = JoinRoomByCodeCtx(kBg, *bob.store, *bob.crypto,
                                  "Привет! Заходи: " + *code + " — жду.", Fixed());
  ASSERT_TRUE(joined.has_value()) << joined.error().What();
  EXPECT_EQ(joined->id, room.id);
  EXPECT_EQ(joined->name, "Команда");
  EXPECT_EQ(joined->relay_url, relay->ws_url());
  EXPECT_EQ(joined->policy, ShellRoomPolicy());
  EXPECT_EQ(bob.store->Room(room.id).value(), *joined);
  // Bob keeps the secret from the code, so both stores now hold the same one.
  EXPECT_EQ(bob.store->GetInvite(room.id).value(), secret);
  // Bob knows both members as soon as he has joined, while Alice's store needs a sync before it
  // shows him.
  EXPECT_TRUE(bob.store->IsMember(room.id, alice.uid()));
  EXPECT_TRUE(bob.store->IsMember(room.id, bob.uid()));

  // Alice learns of Bob on her next pass; each accepts the other's key.
  ASSERT_TRUE(alice.svc->SyncRoom(kBg, "relay", room).has_value());
  ASSERT_TRUE(alice.store->IsMember(room.id, bob.uid()));
  ASSERT_TRUE(alice.store->SetPinAccepted(room.id, bob.uid(), true).has_value());
  ASSERT_TRUE(bob.store->SetPinAccepted(room.id, alice.uid(), true).has_value());

  alice.Queue(room.id, "привет, Боб");
  // The sender's pass has to come first: it takes the queued message to the relay, where the other
  // side's pass then finds it.
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  // Subscribed before the pass that brings the message in, so the notice cannot be published
  // before anyone listens.
  auto bob_notes = bob.hub.Subscribe();
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  EXPECT_TRUE(AwaitNotice(*bob_notes, room.id, "message"));
  EXPECT_EQ(BodyOf(*bob.store, room.id, alice.uid()), "привет, Боб");

  // The way back uses the same steps with the roles swapped, which shows that the accepted keys
  // work in both directions.
  bob.Queue(room.id, "привет, Алиса");
  ASSERT_TRUE(bob.svc->RunOnce(kBg).has_value());
  auto alice_notes = alice.hub.Subscribe();
  ASSERT_TRUE(alice.svc->RunOnce(kBg).has_value());
  EXPECT_TRUE(AwaitNotice(*alice_notes, room.id, "message"));
  EXPECT_EQ(BodyOf(*alice.store, room.id, bob.uid()), "привет, Алиса");

  // The code and the secret are bearer credentials: never in a log line.
  EXPECT_FALSE(logs.Contains(secret));
  // The shared prefix is skipped, and the next 40 characters are looked for rather than the full
  // code, so a log line with a code cut short after that point fails too.
  EXPECT_FALSE(logs.Contains(code->substr(teamchat::kInvitePrefix.size(), 40)));
}

// Three ways for the relay to fail (connection refused, an error reply, silence) must end alike:
// creation succeeds, relay_ok is false, and the room, its owner and its secret are in the local
// store.
TEST(RoomsTest, RelayThatFailsStillGivesALocalRoomWithASecret) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string dead = DeadRelayURL();
  struct Case {
    const char* name;
    std::string url;
    nlohmann::json faults;
    // Bounds the whole creation call. Only the silent relay is expected to use it up, so that case
    // takes about five seconds to run.
    base::Duration deadline;
  };
  const Case cases[] = {
      {"refused connection", dead, nlohmann::json::array(), 5s},
      {"relay error",
       relay->ws_url(),
       nlohmann::json::parse(R"([{"on":"create_room","action":"reply","times":0,"process":false,
                                  "frame":{"type":"error","error":"нельзя"}}])"),
       5s},
      // No answer at all: the shell's 5-second deadline ends the wait.
      {"silent past 5 s",
       relay->ws_url(),
       nlohmann::json::parse(R"([{"on":"create_room","action":"drop","times":0,"process":false}])"),
       5s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one relay, so the faults are set anew each time, with an empty list for the
    // case that does not use it.
    ASSERT_TRUE(relay->SetFaults(c.faults).has_value());
    base::testing::LogCapture logs;
    // A new peer for each case, so a room left by the case before cannot satisfy the checks.
    Peer alice("Alice");
    ASSERT_TRUE(alice.store->SetProfile("Alice").has_value());
    auto [ctx, cancel] = base::WithTimeout(kBg, c.deadline);
    // Releases the timeout at the end of each pass through the loop, also when an ASSERT returns
    // early.
    base::ScopedCancel release(cancel);
    auto made = CreateRoomStatusCtx(ctx, *alice.store, *alice.crypto, "Team", c.url,
                                    ShellRoomPolicy(), Fixed());
    ASSERT_TRUE(made.has_value()) << made.error().What();
    // The relay's failure is told by this flag and not by an error, so a caller that looks only at
    // has_value() would miss it.
    EXPECT_FALSE(made->relay_ok);
    // The address is kept although the relay failed, so the room still belongs to that relay and
    // can be tried there later.
    EXPECT_EQ(made->room.relay_url, c.url);
    EXPECT_EQ(alice.store->Room(made->room.id).value().relay_url, c.url);
    EXPECT_EQ(alice.store->GetInvite(made->room.id).value().size(), 32u);
    ExpectOnlyOwner(alice, made->room.id);
    // The message is checked in two pieces because the cause, which differs from case to case,
    // stands between the parentheses.
    EXPECT_TRUE(logs.Contains("relay недоступен ("));
    EXPECT_TRUE(logs.Contains("), комната создана локально"));
  }
}

// A room made without a relay has no secret at first. A refused invitation does not help, and the
// first successful one stores a secret that later invitations reuse.
TEST(RoomsTest, RoomWithoutRelayGetsItsSecretOnTheFirstInvite) {
  Peer alice("Alice");
  ASSERT_TRUE(alice.store->SetProfile("Alice").has_value());
  auto made = CreateRoomStatusCtx(kBg, *alice.store, *alice.crypto, "LAN", "", ShellRoomPolicy(),
                                  Fixed());
  ASSERT_TRUE(made.has_value()) << made.error().What();
  // With no relay address the flag is false as well, so false does not by itself mean that a relay
  // was tried and failed.
  EXPECT_FALSE(made->relay_ok);
  const std::string id = made->room.id;
  EXPECT_TRUE(alice.store->GetInvite(id).error().Is(base::kNotFound));
  ExpectOnlyOwner(alice, id);

  // Without the direct path there is nothing to invite with.
  {
    base::testing::LogCapture logs;
    auto code = CreateInviteCtx(kBg, *alice.store, *alice.crypto, id, Fixed());
    ASSERT_FALSE(code.has_value());
    // With neither a relay nor a fingerprint, a code would give the guest no way in, so making one
    // is an error.
    EXPECT_EQ(code.error().What(), kErrNothingToInvite);
    EXPECT_TRUE(logs.Contains("отпечаток приглашающего недоступен: "));
  }
  // A fingerprint source that is present but fails leads to the same error as having none.
  RoomOptions broken = Fixed();
  broken.lan_fingerprint = [] {
    return base::Result<std::string>(base::Error("сертификат прямого соединения повреждён"));
  };
  EXPECT_EQ(CreateInviteCtx(kBg, *alice.store, *alice.crypto, id, broken).error().What(),
            kErrNothingToInvite);

  // Given in capitals and expected in small letters below: 64 times 'A' must come out of the code
  // as 64 times 'a'.
  const std::string fp(64, 'A');
  auto first = CreateInviteCtx(kBg, *alice.store, *alice.crypto, id, WithLAN(fp));
  ASSERT_TRUE(first.has_value()) << first.error().What();
  auto second = CreateInviteCtx(kBg, *alice.store, *alice.crypto, id, WithLAN(fp));
  ASSERT_TRUE(second.has_value()) << second.error().What();
  const teamchat::Invite a = Decode(*first), b = Decode(*second);
  EXPECT_EQ(a.relay, "");
  EXPECT_EQ(a.inviter_fp, std::string(64, 'a'));
  EXPECT_EQ(a.invite_secret.size(), 32u);
  // A second invitation must not replace the secret, or the code handed out first would stop
  // matching the room.
  EXPECT_EQ(a.invite_secret, b.invite_secret);
  EXPECT_EQ(alice.store->GetInvite(id).value(), a.invite_secret);

  // An unknown room is reported as not found even though a fingerprint is at hand, so no secret is
  // made for a room that does not exist.
  EXPECT_TRUE(CreateInviteCtx(kBg, *alice.store, *alice.crypto, "ffffffffffffffff", WithLAN())
                  .error()
                  .Is(base::kNotFound));
}

// Eight threads ask for the first invitation of a room that has no secret yet. If each stored its
// own, some codes would carry a secret the room no longer holds.
TEST(RoomsTest, FirstInvitesAtOnceCarryTheOneStoredSecret) {
  Peer alice("Alice");
  auto made =
      CreateRoomStatusCtx(kBg, *alice.store, *alice.crypto, "LAN", "", ShellRoomPolicy(), Fixed());
  ASSERT_TRUE(made.has_value());
  constexpr int kThreads = 8;
  // Sized before the threads start, and each thread writes just its own element, so the vector
  // needs no lock.
  std::vector<std::string> codes(kThreads);
  // Holds the threads back until the last one has been created, which makes their calls overlap as
  // much as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      auto code = CreateInvite(*alice.store, *alice.crypto, made->room.id, WithLAN());
      // A failed call leaves its element empty, and the check after the join then fails on it.
      if (code) codes[i] = *code;
    });
  }
  go = true;
  // The codes and the stored secret may be read only after the join, when no thread is writing any
  // more.
  for (auto& t : threads) t.join();
  const std::string stored = alice.store->GetInvite(made->room.id).value();
  for (const std::string& code : codes) EXPECT_EQ(Decode(code).invite_secret, stored);
}

TEST(RoomsTest, InviteToARelayRoomWhoseRelayIsDown) {
  // With this variable unset, other tests here see loopback addresses refused outright. Listing
  // the host leaves the unreachable relay as the reason for what follows.
  base::testing::ScopedEnvVar hosts("TEAMCHAT_RELAY_HOSTS", "127.0.0.1");
  Peer alice("Alice");
  const std::string dead = DeadRelayURL();
  auto made = CreateRoomStatusCtx(kBg, *alice.store, *alice.crypto, "Team", dead,
                                  ShellRoomPolicy(), Fixed());
  ASSERT_TRUE(made.has_value());

  // The relay cannot be reached and there is no fingerprint to offer instead, so the relay's error
  // is what the caller gets.
  auto without_fp = CreateInviteCtx(kBg, *alice.store, *alice.crypto, made->room.id, Fixed());
  ASSERT_FALSE(without_fp.has_value());
  EXPECT_THAT(without_fp.error().What(), StartsWith("relay недоступен: "));

  base::testing::LogCapture logs;
  auto with_fp = CreateInviteCtx(kBg, *alice.store, *alice.crypto, made->room.id, WithLAN());
  ASSERT_TRUE(with_fp.has_value()) << with_fp.error().What();
  // The code names both ways in, the relay that is down now and the fingerprint, so a guest can
  // still use the relay once it is back.
  EXPECT_EQ(Decode(*with_fp).relay, dead);
  EXPECT_EQ(Decode(*with_fp).inviter_fp, std::string(64, 'a'));
  EXPECT_TRUE(logs.Contains("), приглашение — для локальной сети"));
}

// Builds an invitation by hand, with no room name and an expiry one hour after the pinned time
// (1700003600 s), so it is valid under Fixed(). An empty relay or fp leaves out that way of
// joining.
teamchat::Invite MakeInvite(std::string relay, std::string fp = "") {
  teamchat::Invite inv;
  inv.v = 1;
  inv.room_id = "0123456789abcdef";
  inv.invite_secret = std::string(32, '5');
  inv.relay = std::move(relay);
  inv.inviter_fp = std::move(fp);
  inv.expires = kNowMs / 1000 + 3600;
  return inv;
}

// The local network is tried when the invitation has a fingerprint and the relay is absent or
// down. Without a fingerprint the relay's error is final.
TEST(RoomsTest, JoinFallsBackToTheLocalNetworkOnlyWhenTheInvitationAllowsIt) {
  base::testing::ScopedEnvVar hosts("TEAMCHAT_RELAY_HOSTS", "127.0.0.1");
  const std::string dead = DeadRelayURL();
  Peer alice("Alice"), bob("Bob");
  const std::string fp(64, 'b');
  struct Case {
    const char* name;
    teamchat::Invite inv;
    bool lan_ok;
    std::string want_prefix;  // empty: the join succeeds
    bool lan_tried;
  };
  const Case cases[] = {
      {"relay down, no fingerprint", MakeInvite(dead), true, "relay недоступен: ", false},
      {"relay down, fingerprint, LAN fails", MakeInvite(dead, fp), false,
       "не удалось войти: через сервер обмена — ", true},
      {"no relay, LAN fails", MakeInvite("", fp), false,
       "вход по локальной сети не удался: никто", true},
      {"relay down, LAN joins", MakeInvite(dead, fp), true, "", true},
      {"no relay, LAN joins", MakeInvite("", fp), true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Bob's store is shared by the cases and the room id is the same, so the room joined in the
    // fourth case has to go before the fifth can show anything.
    if (bob.store->Room(c.inv.room_id)) {
      ASSERT_TRUE(bob.store->DeleteRoom(c.inv.room_id).has_value());
    }
    int lan_calls = 0;
    RoomOptions o = Fixed();
    o.join_lan = [&](const base::Context&, const teamchat::Invite& inv)
        -> base::Result<std::vector<teamproto::Member>> {
      ++lan_calls;
      // The local join must get the invitation exactly as it was encoded, secret and fingerprint
      // included.
      EXPECT_EQ(inv, c.inv);
      if (!c.lan_ok) return base::Error("никто не принял вход");
      // The member list comes from the machine that let Bob in; the check on Alice below shows
      // that it is written to his store.
      return std::vector<teamproto::Member>{alice.AsMember(inv.room_id, "owner"),
                                            bob.AsMember(inv.room_id)};
    };
    auto joined = JoinRoomByCodeCtx(kBg, *bob.store, *bob.crypto,
                                    teamchat::EncodeInvite(c.inv).value(), o);
    // Counts calls, so a local join that is tried twice fails here as well as one that is skipped.
    EXPECT_EQ(lan_calls, c.lan_tried ? 1 : 0);
    if (!c.want_prefix.empty()) {
      ASSERT_FALSE(joined.has_value());
      EXPECT_THAT(joined.error().What(), StartsWith(c.want_prefix));
      // A failed join must leave no half-made room behind.
      EXPECT_TRUE(bob.store->Room(c.inv.room_id).error().Is(base::kNotFound));
      continue;
    }
    ASSERT_TRUE(joined.has_value()) << joined.error().What();
    // No name in the invitation: "Комната " and the id.
    EXPECT_EQ(joined->name, "Комната 0123456789abcdef");
    // The relay address from the invitation is kept even when the local network let Bob in, so the
    // room can use that relay later.
    EXPECT_EQ(joined->relay_url, c.inv.relay);
    EXPECT_EQ(bob.store->GetInvite(c.inv.room_id).value(), c.inv.invite_secret);
    EXPECT_TRUE(bob.store->IsMember(c.inv.room_id, alice.uid()));
  }
}

// Finds the given machines, whatever room is asked for.
class ListFinder final : public lan::PeerFinder {
 public:
  explicit ListFinder(std::vector<lan::LANPeer> peers) : peers_(std::move(peers)) {}
  base::Result<std::vector<lan::LANPeer>> Find(const base::Context&, std::string_view,
                                               base::Duration) override {
    // Returns a copy of the list, so the finder can be asked again. An empty list plays the part
    // of a network where nobody answers.
    return peers_;
  }

 private:
  std::vector<lan::LANPeer> peers_;
};

// A refusal of the invitation by whoever holds its secret (the relay, the
// room's machines on the local network) is the caller's fault: the join fails
// as refused, never as an unreachable relay; a relay or peers that cannot be
// reached are not a refusal.
TEST(RoomsTest, AnInvitationTheRelayOrThePeersRefuseIsRefusedNotUnavailable) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string dead = DeadRelayURL();
  Peer alice("Alice"), bob("Bob");
  ASSERT_TRUE(alice.store->SetProfile("Alice").has_value());
  ASSERT_TRUE(bob.store->SetProfile("Bob").has_value());
  auto made = CreateRoomStatusCtx(kBg, *alice.store, *alice.crypto, "Команда", relay->ws_url(),
                                  ShellRoomPolicy(), Fixed());
  ASSERT_TRUE(made.has_value() && made->relay_ok);
  const std::string relay_room = made->room.id;

  // Two machines of a room on the local network: one gave out a code a day
  // ago, the other's newest code is 15 days old (the room takes no one in).
  constexpr std::string_view kLANRoom = "1a2b3c4d5e6f7081";
  const std::string lan_secret(32, '7');
  // The two machines run on the same pinned clock as the guest, so the ages of their codes are
  // exact.
  lan::TransportOptions at_now;
  at_now.now_ms = [] { return kNowMs; };
  lan::testing::LANSide fresh(kLANRoom, at_now), stale(kLANRoom, at_now);
  constexpr int64_t kDayMs = 24 * 3600 * 1000;
  // One day is 86400000 ms. The stale side's code is 15 of them old, one more than the 14 days a
  // code lasts, so it refuses even the right secret.
  for (auto [side, age] : {std::pair{&fresh, kDayMs}, std::pair{&stale, 15 * kDayMs}}) {
    side->MakeRoom();
    ASSERT_TRUE(side->store->SaveInvite(kLANRoom, lan_secret).has_value());
    ASSERT_TRUE(side->store->NoteInviteIssued(kLANRoom, kNowMs - age).has_value());
    // Listening starts after the room, its secret and the issue time are stored, so a guest who
    // dials in meets a complete room.
    side->Listen();
  }
  // The fresh machine, dialled with the stale one's fingerprint: it cannot be
  // reached as the machine it is said to be.
  lan::LANPeer impostor = fresh.PeerAt("127.0.0.1");
  impostor.fingerprint = stale.id.fingerprint;

  // Starts from MakeInvite for the version and expiry, then puts in the room and secret under
  // test.
  auto invite = [](std::string room, std::string secret, std::string url, std::string fp) {
    teamchat::Invite inv = MakeInvite(std::move(url), std::move(fp));
    inv.room_id = std::move(room);
    inv.invite_secret = std::move(secret);
    return inv;
  };
  // The relay room's true secret, used with an unknown room id so that the id is the one thing
  // wrong in that case.
  const std::string good_secret = alice.store->GetInvite(relay_room).value();
  const std::string room(kLANRoom);
  const std::string fp = fresh.id.fingerprint;
  struct Case {
    const char* name;
    teamchat::Invite inv;
    std::vector<lan::LANPeer> peers;
    // Whether the error must be marked kInviteRefused, the mark a caller can use to tell a bad
    // invitation from a connection problem.
    bool refused;
    std::string want_prefix;
    std::string want_text;
  };
  // One refusal counts even if the other way was merely unreachable: relay refuses and no peer
  // answers is refused. Among peers, though, one that cannot be reached keeps the answer open:
  // closed on one and not reached on the other is not refused, since the second might have let the
  // guest in.
  const Case cases[] = {
      {"the relay knows no such room", invite("00000000000000aa", good_secret, relay->ws_url(), ""),
       {}, true, "сервер обмена не принял приглашение: ", "unknown room"},
      {"the relay does not take the secret", invite(relay_room, "wrong", relay->ws_url(), ""), {},
       true, "сервер обмена не принял приглашение: ", "invite not accepted"},
      {"the relay is down", invite(room, lan_secret, dead, ""), {}, false, "relay недоступен: ",
       ""},
      {"no relay, the peer does not take the secret", invite(room, "wrong", "", fp),
       {fresh.PeerAt("127.0.0.1")}, true, "вход по локальной сети не удался: никто не принял",
       "секрет приглашения не сходится"},
      {"no relay, the room takes no one in", invite(room, lan_secret, "", fp),
       {stale.PeerAt("127.0.0.1")}, true, "вход по локальной сети не удался: никто не принял",
       "вступление в комнату закрыто"},
      {"relay down, every peer refuses", invite(room, "wrong", dead, fp),
       {fresh.PeerAt("127.0.0.1"), stale.PeerAt("127.0.0.1")}, true,
       "не удалось войти: через сервер обмена — ", "вступление в комнату закрыто"},
      {"relay refuses, no peer answers", invite(relay_room, "wrong", relay->ws_url(), fp), {},
       true, "не удалось войти: через сервер обмена — ", "invite not accepted"},
      {"relay down, no peer answers", invite(room, lan_secret, dead, fp), {}, false,
       "не удалось войти: через сервер обмена — ", ""},
      {"no relay, the room is closed on one peer and the other is not reached",
       invite(room, lan_secret, "", fp), {impostor, stale.PeerAt("127.0.0.1")}, false,
       "вход по локальной сети не удался: никто не принял", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoomOptions o = Fixed();
    // Runs the real local join against the listening sides; just the search for machines is
    // replaced by the fixed list of the case.
    o.join_lan = [&](const base::Context& ctx, const teamchat::Invite& inv) {
      ListFinder finder(c.peers);
      return lan::JoinLANRoom(ctx, &*bob.store, bob.crypto.get(), inv, finder);
    };
    auto joined = JoinRoomByCodeCtx(kBg, *bob.store, *bob.crypto,
                                    teamchat::EncodeInvite(c.inv).value(), o);
    ASSERT_FALSE(joined.has_value());
    const std::string& what = joined.error().What();
    EXPECT_EQ(joined.error().Is(kInviteRefused), c.refused) << what;
    EXPECT_THAT(what, StartsWith(c.want_prefix));
    // An empty want_text matches any message, so those rows check the prefix alone.
    EXPECT_THAT(what, HasSubstr(c.want_text));
    if (c.refused) {
      // A refusal must not read like an outage, even in the case where the relay is down and the
      // peers are the ones that refuse.
      EXPECT_THAT(what, ::testing::Not(HasSubstr("недоступен")));
    }
    EXPECT_TRUE(bob.store->Room(c.inv.room_id).error().Is(base::kNotFound));
  }
  // The refusals are checked on the hosts as well: neither machine may have taken Bob in as a
  // member.
  EXPECT_FALSE(fresh.store->IsMember(kLANRoom, bob.uid()));
  EXPECT_FALSE(stale.store->IsMember(kLANRoom, bob.uid()));
}

// A refused address ends the join at once. It is not treated like a relay that is down, so the
// local network is not tried although the invitation has a fingerprint.
TEST(RoomsTest, JoinRefusesAnInvitationWhoseRelayIsPrivate) {
  Peer bob("Bob");
  // Unset, so no host is excepted from the address check.
  base::testing::ScopedEnvVar hosts("TEAMCHAT_RELAY_HOSTS", std::nullopt);
  int lan_calls = 0;
  RoomOptions o = WithLAN();
  // Would report success if called, so a wrong fallback shows up in the count and in the result of
  // the join.
  o.join_lan = [&](const base::Context&, const teamchat::Invite&)
      -> base::Result<std::vector<teamproto::Member>> {
    ++lan_calls;
    return std::vector<teamproto::Member>{};
  };
  // Private and loopback addresses, in IPv4 and IPv6. Three of them use wss, which shows that an
  // encrypted scheme does not make such a host acceptable.
  for (const char* url : {"ws://10.1.2.3:9090/ws", "wss://127.0.0.1:9090/ws",
                          "wss://[::1]/ws", "wss://192.168.1.5/ws"}) {
    SCOPED_TRACE(url);
    const teamchat::Invite inv = MakeInvite(url, std::string(64, 'c'));
    auto joined = JoinRoomByCodeCtx(kBg, *bob.store, *bob.crypto,
                                    teamchat::EncodeInvite(inv).value(), o);
    ASSERT_FALSE(joined.has_value());
    EXPECT_THAT(joined.error().What(), StartsWith("адрес сервера обмена не принят: хост relay "));
    EXPECT_TRUE(joined.error().Is(kInviteRefused));
    EXPECT_TRUE(bob.store->Room(inv.room_id).error().Is(base::kNotFound));
  }
  // Checked after the loop, so it covers the four addresses together.
  EXPECT_EQ(lan_calls, 0);
  // The reader's own errors pass through unchanged.
  auto none = JoinRoomByCodeCtx(kBg, *bob.store, *bob.crypto, "просто текст", o);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(bob.store->Rooms().value().size(), 0u);
}

// A relay address the program never reaches is said in one sentence, with
// its cause, whether a room is created with it or an invitation names it.
TEST(RoomsTest, ARefusedRelayAddressIsSaidAlikeWhenCreatingAndJoining) {
  Peer bob("Bob");
  base::testing::ScopedEnvVar hosts("TEAMCHAT_RELAY_HOSTS", std::nullopt);
  // Adds to the private addresses a loopback host given by name and a URL with the http scheme, so
  // a refusal for either reason has to use the same sentence.
  for (const char* url :
       {"ws://10.1.2.3:9090/ws", "wss://127.0.0.1:9090/ws", "wss://[::1]/ws",
        "wss://192.168.1.5/ws", "ws://localhost/ws", "http://relay.example/ws"}) {
    SCOPED_TRACE(url);
    auto created = ChooseRoomRelay(kBg, url, Fixed());
    ASSERT_FALSE(created.has_value());
    EXPECT_TRUE(created.error().Is(relay::kRelayAddressRefused));
    const std::string said = created.error().What();
    EXPECT_THAT(said, StartsWith(std::string(kRelayAddressNotTaken) + ": "));
    // The cause is shown to the user, so the internal prefix that lower-level errors carry must
    // not appear in it.
    EXPECT_THAT(said, ::testing::Not(HasSubstr("teamchat")));
    // The 2 is the length of ": ", so the message has to be longer than the bare sentence with its
    // separator.
    EXPECT_GT(said.size(), kRelayAddressNotTaken.size() + 2) << "the cause follows";

    auto joined = JoinRoomByCodeCtx(kBg, *bob.store, *bob.crypto,
                                    teamchat::EncodeInvite(MakeInvite(url)).value(), Fixed());
    ASSERT_FALSE(joined.has_value());
    EXPECT_TRUE(joined.error().Is(kInviteRefused));
    // Compares the full text, cause included, so the two paths cannot drift apart in wording.
    EXPECT_EQ(joined.error().What(), said);
  }
}

// Shows the order of choice: the requested address first, then the environment variable, then the
// default. An address from either of the first two goes through the same check.
TEST(RoomsTest, TheShellsRelayIsCheckedWhereverItComesFrom) {
  base::testing::ScopedEnvVar hosts("TEAMCHAT_RELAY_HOSTS", "relay.test");
  struct Case {
    const char* requested;
    std::optional<std::string_view> env;
    std::string want;  // "!" + prefix for an error
  };
  const Case cases[] = {
      {"ws://relay.test:9090/ws", std::nullopt, "ws://relay.test:9090/ws"},
      {"  ws://relay.test/ws ", "ws://other.test/ws", "ws://relay.test/ws"},
      {"", "ws://relay.test:9090/ws", "ws://relay.test:9090/ws"},
      {"", "   ", std::string(DefaultRelayURL())},
      {"", std::nullopt, std::string(DefaultRelayURL())},
      {"ws://10.0.0.7:9090/ws", std::nullopt, "!адрес сервера обмена не принят: "},
      {"", "ws://192.168.0.2/ws", "!адрес сервера обмена не принят: "},
      {"", "http://relay.test/ws", "!адрес сервера обмена не принят: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Set inside the loop, so the old value is back before the next case sets its own.
    base::testing::ScopedEnvVar env(std::string(kRelayURLVar), c.env);
    auto got = ChooseRoomRelay(kBg, c.requested);
    // The mark is cut off with substr(1), and the rest is the prefix the error must begin with.
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got.has_value());
      EXPECT_THAT(got.error().What(), StartsWith(c.want.substr(1)));
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(DefaultRelayURL(), "");
}

}  // namespace
}  // namespace quorel::teamsync
