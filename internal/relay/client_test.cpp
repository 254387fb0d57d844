/*
 * Runs the relay client against a test relay on this machine: the ordinary exchange between two
 * members, the exact form of messages on the wire, the relay's faults, and the limits on where a
 * client may connect. The fixture registers a room and joins a second member before each test, so
 * tests begin with two frames already in the relay's log. Faults are set as JSON rules that tell
 * the relay how to answer a given message type. Scripted resolvers and the relay's log show
 * whether a refused address was dialled at all.
 */
#include "internal/relay/client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/base64.h"
#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/process.h"
#include "internal/base/testing/scoped_env_var.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/relay/file_blocks.h"
#include "internal/relay/testing/test_relay.h"
#include "internal/teamchat/crypto.h"
#include "internal/teamchat/testing/identity.h"
#include "internal/tools/web/url_safety.h"

namespace quorel::relay {
namespace {

using base::testing::ScopedEnvVar;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using teamchat::testing::Identity;
using teamproto::RoomEvent;
using testing::TestRelay;

// Sixteen characters, the same length as an id chosen by the relay, which CreateRoomReplies
// checks.
constexpr char kRoom[] = "a1b2c3d4e5f60718";
// Given at registration and presented again by JoinRoom; a join with another secret is refused.
constexpr char kSecret[] = "invite-secret-1";

// A relay with a room of Alice (owner) and Bob (joined by invite).
class RelayClientTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests may rely on relay_ and on both
  // memberships.
  void SetUp() override {
    auto relay = TestRelay::Start();
    ASSERT_TRUE(relay) << relay.error().What();
    relay_ = std::move(*relay);
    // Registration has to come before the join, as it creates the room and sets its secret. Each
    // uses a short connection of its own, which puts "create_room" and "join" at the head of the
    // relay's log.
    auto id = RegisterRoomOnRelay(ctx_, relay_->ws_url(), kRoom, "Team", *alice_.crypto, policy_,
                                  kSecret, "Alice");
    ASSERT_TRUE(id) << id.error().What();
    ASSERT_EQ(*id, kRoom);
    auto members = JoinRoom(ctx_, relay_->ws_url(), kRoom, kSecret, *bob_.crypto, "Bob");
    ASSERT_TRUE(members) << members.error().What();
    ASSERT_EQ(members->size(), 2u);
  }

  // A sealed and signed message of `from` for `to`.
  RoomEvent Message(const Identity& from, const Identity& to, const std::string& id,
                    const std::string& text) {
    RoomEvent ev;
    ev.id = id;
    ev.room_id = kRoom;
    ev.kind = "message";
    ev.author_user_id = from.uid();
    ev.created_at = 1700000000000;
    ev.body = text;
    // The order matters: Encrypt needs the plain body, the body is then cleared so that it does
    // not go out in the open, and Sign comes last so that the signature covers the event as it is
    // sent.
    EXPECT_TRUE(from.crypto->Encrypt(ev, {to.AsMember(kRoom)}));
    ev.body.clear();
    EXPECT_TRUE(from.crypto->Sign(ev));
    return ev;
  }

  // A failed Connect is reported but the client is still returned, because a fatal gtest check
  // needs a function that returns void. Later requests then fail as not connected.
  std::unique_ptr<Client> Connected(const Identity& who, const std::string& profile) {
    auto c = std::make_unique<Client>(relay_->ws_url(), kRoom, profile);
    auto r = c->Connect(ctx_, *who.crypto);
    EXPECT_TRUE(r) << r.error().What();
    return c;
  }

  // The frames the relay received, as JSON, in order.
  std::vector<nlohmann::json> Frames() {
    std::vector<nlohmann::json> out;
    auto log = relay_->Log();
    EXPECT_TRUE(log) << log.error().What();
    if (!log) return out;
    for (const auto& e : *log) {
      // Log entries without a "frame" are left out, so indexes into the result count messages and
      // not log lines.
      if (e.contains("frame")) out.push_back(e["frame"]);
    }
    return out;
  }

  // Members are initialised in the order of declaration, so timed_ must come before ctx_ and
  // release_, which are taken from it. The limit of 60 seconds covers a whole test, so a read that
  // hangs ends in an error.
  std::pair<base::Context, base::CancelFunc> timed_ =
      base::WithTimeout(base::Context::Background(), std::chrono::seconds(60));
  base::Context ctx_ = timed_.first;
  base::ScopedCancel release_{timed_.second};
  std::unique_ptr<TestRelay> relay_;
  Identity alice_;
  Identity bob_;
  // The wire test expects the first value back as the policy's assistant_read.
  teamproto::RoomPolicy policy_{"mentions_only", true, false, "30d"};
};

TEST_F(RelayClientTest, PostThenPullAcrossTwoUsers) {
  auto alice = Connected(alice_, "Alice");
  auto seq = alice->Post(ctx_, Message(alice_, bob_, "e0000001", "hello bob"));
  ASSERT_TRUE(seq) << seq.error().What();
  // The room is new for each test, so its first event gets number 1.
  EXPECT_EQ(*seq, 1);

  // Bob connects only after the post, so the event reaches him through Sync and not as a push.
  auto bob = Connected(bob_, "Bob");
  auto pulled = bob->Sync(ctx_, 0);
  ASSERT_TRUE(pulled) << pulled.error().What();
  ASSERT_EQ(pulled->events.size(), 1u);
  const RoomEvent& got = pulled->events[0];
  EXPECT_EQ(got.seq, 1);
  EXPECT_EQ(got.author_user_id, alice_.uid());
  // The signature still holds although the relay numbered the event after Alice had signed it.
  ASSERT_TRUE(teamchat::VerifyEvent(got, alice_.crypto->IdentityPub()));
  auto plain = bob_.crypto->Decrypt(got);
  ASSERT_TRUE(plain) << plain.error().What();
  EXPECT_EQ(*plain, "hello bob");

  // The bound is exclusive: after number 1 there is nothing more to fetch.
  auto later = bob->Sync(ctx_, 1);
  ASSERT_TRUE(later) << later.error().What();
  EXPECT_TRUE(later->events.empty());

  auto members = bob->GetMembers(ctx_);
  ASSERT_TRUE(members) << members.error().What();
  EXPECT_EQ(members->size(), 2u);
  EXPECT_TRUE(bob->SetPresence(ctx_, "online"));
  EXPECT_TRUE(bob->SetTyping(ctx_));
  EXPECT_TRUE(bob->Close());
  EXPECT_FALSE(bob->connected());
  EXPECT_TRUE(bob->Close());  // closing again is harmless
}

TEST_F(RelayClientTest, WireFormOfEveryMessage) {
  auto alice = Connected(alice_, "Alice");
  ASSERT_TRUE(alice->Sync(ctx_, 0));
  ASSERT_TRUE(alice->Post(ctx_, Message(alice_, bob_, "e0000002", "x")));
  std::vector<nlohmann::json> frames = Frames();
  ASSERT_GE(frames.size(), 5u);  // create_room, join, auth, sync, post
  for (const auto& f : frames) {
    SCOPED_TRACE(f.dump());
    EXPECT_TRUE(f.contains("policy")) << "every message carries a policy";
  }
  // Frames 0 and 1 are the registration and the join from SetUp, so Alice's own begin at 2 with
  // "auth", followed by "sync" and "post".
  const nlohmann::json& create = frames[0];
  EXPECT_EQ(create["type"], "create_room");
  EXPECT_EQ(create["proto"], 2);
  EXPECT_EQ(create["policy"]["assistant_read"], "mentions_only");
  EXPECT_TRUE(create.contains("key_sig"));
  const nlohmann::json& auth = frames[2];
  EXPECT_EQ(auth["type"], "auth");
  EXPECT_EQ(auth["proto"], 2);
  EXPECT_FALSE(auth.contains("identity_pub")) << "the handshake carries no identity key";
  // The nonce travels as base64; decoded, it must be the very bytes that were signed.
  auto nonce = base::DecodeBase64(auth["nonce"].get<std::string>());
  ASSERT_TRUE(nonce);
  EXPECT_EQ(*nonce, RelayAuthNonce(kRoom, alice_.uid()));
  // Compared with a spelled-out value as well, so that a change inside RelayAuthNonce does not
  // slip through unnoticed.
  EXPECT_EQ(*nonce, std::string("quorel-relay-auth-v1|") + kRoom + "|" + alice_.uid());
  const nlohmann::json& sync = frames[3];
  EXPECT_EQ(sync["type"], "sync");
  EXPECT_FALSE(sync.contains("since_seq")) << "since 0 is left out";
}

TEST_F(RelayClientTest, KeyOrderOnTheWire) {
  auto alice = Connected(alice_, "Alice");
  // Fetched as text because nlohmann::json sorts object keys and would lose the order being
  // tested.
  auto text = relay_->LogText();
  ASSERT_TRUE(text) << text.error().What();
  // The relay logs each frame with its keys in the order they came.
  auto log = nlohmann::ordered_json::parse(*text);
  std::vector<std::string> auth_keys;
  for (const auto& e : log) {
    // Only Alice has connected in this test, so a single "auth" frame adds its keys.
    if (e.contains("frame") && e["frame"].value("type", "") == "auth") {
      for (const auto& [key, value] : e["frame"].items()) auth_keys.push_back(key);
    }
  }
  EXPECT_THAT(auth_keys,
              ::testing::ElementsAre("type", "room_id", "user_id", "nonce", "sig", "x25519_pub",
                                     "key_sig", "proto", "profile", "profile_sig", "policy"));
}

TEST_F(RelayClientTest, PushArrivesOnAnotherConnection) {
  // Bob connects first, so that his connection is open when Alice posts.
  auto bob = Connected(bob_, "Bob");
  auto alice = Connected(alice_, "Alice");
  ASSERT_TRUE(alice->Post(ctx_, Message(alice_, bob_, "e0000003", "pushed")));
  // Bob's connection, read as the push listener reads it.
  for (;;) {
    auto frame = bob->ReadFrame(ctx_);
    ASSERT_TRUE(frame) << frame.error().What();
    auto msg = teamproto::FromJson<teamproto::ServerMsg>(*frame);
    ASSERT_TRUE(msg) << msg.error().What();
    // Other pushes may arrive before the event and are skipped, as their number and order are not
    // part of the test.
    if (msg->type != "event") continue;
    ASSERT_TRUE(msg->event.has_value());
    EXPECT_EQ(msg->event->id, "e0000003");
    // The push carries the sealed event itself, so Bob can read it without a Sync.
    EXPECT_EQ(*bob_.crypto->Decrypt(*msg->event), "pushed");
    break;
  }
}

TEST_F(RelayClientTest, CloseFromAnotherThreadEndsABlockedRead) {
  auto bob = Connected(bob_, "Bob");
  // Whether the read has begun when Close comes or not, it ends with an
  // error and nothing hangs.
  std::thread closer([&] { (void)bob->Close(); });
  // If Close wins the race, ReadFrame finds no connection; if the read has begun, Close cuts it.
  // Both ways give an error, so only failure is checked and not its text.
  auto frame = bob->ReadFrame(ctx_);
  closer.join();
  EXPECT_FALSE(frame);
  EXPECT_FALSE(bob->connected());
}

TEST_F(RelayClientTest, CancelledContextEndsABlockedRead) {
  auto bob = Connected(bob_, "Bob");
  // Derived from ctx_, so the cancellation ends this read and leaves the fixture's own context as
  // it was.
  auto [ctx, cancel] = base::WithCancel(ctx_);
  std::thread canceller([&] { cancel(); });
  auto frame = bob->ReadFrame(ctx);
  canceller.join();
  ASSERT_FALSE(frame);
  // The code has to survive the way up from the connection, so a caller can tell its own
  // cancellation from a broken connection.
  EXPECT_TRUE(frame.error().Is(base::kCancelled)) << frame.error().What();
}

TEST_F(RelayClientTest, RequestWithoutConnectionIsNotConnected) {
  // Connect is left out on purpose. Sync fails when it tries to send, before anything waits for a
  // reply.
  Client c(relay_->ws_url(), kRoom, "Bob");
  auto r = c.Sync(ctx_, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "relay: not connected");
  EXPECT_TRUE(r.error().Is(kRelayError));
  EXPECT_TRUE(c.Close());
}

TEST_F(RelayClientTest, RefusedHandshakeLeavesTheClientUnconnected) {
  // Has valid keys but has not joined the room, so the address check and the dial succeed and the
  // refusal comes as the relay's "error" reply to "auth".
  Identity stranger;
  Client c(relay_->ws_url(), kRoom, "Eve");
  auto r = c.Connect(ctx_, *stranger.crypto);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "relay: not a member");
  // Connect had already stored the connection when the reply came, so this checks that it was
  // closed and dropped again.
  EXPECT_FALSE(c.connected());
  // A closed client can connect again.
  Client again(relay_->ws_url(), kRoom, "Bob");
  ASSERT_TRUE(again.Connect(ctx_, *bob_.crypto));
  ASSERT_TRUE(again.Close());
  ASSERT_TRUE(again.Connect(ctx_, *bob_.crypto));
  EXPECT_TRUE(again.connected());
}

TEST_F(RelayClientTest, JoinRefusedNamesTypeAndText) {
  Identity eve;
  auto r = JoinRoom(ctx_, relay_->ws_url(), kRoom, "wrong", *eve.crypto, "Eve");
  ASSERT_FALSE(r);
  // Both parts come from the relay's reply: "error" is its type and the rest is its text.
  EXPECT_EQ(r.error().What(), "relay: join: error: invite not accepted");
}

// ---- the relay's faults -------------------------------------------------

class RelayFaultTest : public RelayClientTest {
 protected:
  void Faults(const nlohmann::json& rules) {
    auto r = relay_->SetFaults(rules);
    // A fatal check inside a helper returns from the helper only; the test itself goes on.
    ASSERT_TRUE(r) << r.error().What();
  }
};

TEST_F(RelayFaultTest, PushesBeforeTheReplyArePassedOver) {
  auto alice = Connected(alice_, "Alice");
  // The "presence" push does not decode, since its list is a text, and so takes Read's path
  // through PeekType. The "event" push bears number 99, which must not be mistaken for the
  // reply's.
  nlohmann::json pushes = nlohmann::json::array(
      {{{"type", "typing"}, {"user_id", bob_.uid()}},
       {{"type", "event"}, {"event", {{"id", "zz"}, {"seq", 99}}}},
       {{"type", "presence"}, {"presence", "not a list"}},
       {{"type", "delivered"}, {"user_id", bob_.uid()}, {"seq", 5}}});
  Faults({{{"on", "post"}, {"action", "push_first"}, {"pushes", pushes}}});
  auto seq = alice->Post(ctx_, Message(alice_, bob_, "e0000010", "x"));
  ASSERT_TRUE(seq) << seq.error().What();
  // The number from the real "ok", not 99 or 5 from the pushes ahead of it.
  EXPECT_EQ(*seq, 1);
}

TEST_F(RelayFaultTest, RepliesToPost) {
  struct Case {
    std::string name;
    nlohmann::json rule;
    std::string error;  // the start of the error
  };
  // The beginning of the error shows which layer failed: "relay: " for an answer that was
  // understood but unwelcome, "relay message: " for a frame that does not decode, and "websocket
  // read: " for a connection that ended before the reply.
  const Case cases[] = {
      {"error", {{"action", "reply"}, {"frame", {{"type", "error"}, {"error", "quota"}}}},
       "relay: quota"},
      {"other type", {{"action", "reply"}, {"frame", {{"type", "sync_ok"}}}},
       "relay: unexpected response: sync_ok"},
      {"seq as text", {{"action", "reply"}, {"frame", {{"type", "ok"}, {"seq", "7"}}}},
       "relay message: "},
      {"not an object", {{"action", "raw"}, {"text", "[1,2]"}}, "relay message: "},
      {"not JSON", {{"action", "raw"}, {"text", "{oops"}}, "relay message: "},
      {"closed", {{"action", "close"}, {"code", 1011}}, "websocket read: "},
      {"cut", {{"action", "close"}, {"abrupt", true}}, "websocket read: "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each row, since some rows end the connection.
    auto alice = Connected(alice_, "Alice");
    // Copied because the table is const, then completed with the message type that the rule
    // applies to.
    nlohmann::json rule = c.rule;
    rule["on"] = "post";
    Faults(nlohmann::json::array({rule}));
    // The counter gives each row its own event id, "e100", "e101" and so on, so no post counts as
    // a repeat of an earlier one.
    auto seq = alice->Post(ctx_, Message(alice_, bob_, "e10" + std::to_string(n++), "x"));
    ASSERT_FALSE(seq);
    EXPECT_THAT(seq.error().What(), StartsWith(c.error));
  }
}

TEST_F(RelayFaultTest, LostOkThenRepostGivesTheSameSeq) {
  auto alice = Connected(alice_, "Alice");
  Faults({{{"on", "post"}, {"action", "drop"}}});
  // Kept in a variable because the second post must send the same event. Building it anew would
  // seal and sign it again.
  RoomEvent ev = Message(alice_, bob_, "e0000011", "once");
  // No reply will come, so the short limit ends the wait instead of the fixture's 60 seconds.
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::milliseconds(500));
  base::ScopedCancel release(cancel);
  auto lost = alice->Post(short_ctx, ev);
  ASSERT_FALSE(lost);
  // The deadline says nothing about whether the relay took the event. Posting it again is the way
  // to find out.
  EXPECT_TRUE(lost.error().Is(base::kDeadlineExceeded)) << lost.error().What();
  // The cut connection is not reused; a new one posts the same event again.
  auto again = Connected(alice_, "Alice");
  auto seq = again->Post(ctx_, ev);
  ASSERT_TRUE(seq) << seq.error().What();
  // Still 1: a repeat that was counted as a second event would have got 2.
  EXPECT_EQ(*seq, 1);
}

TEST_F(RelayFaultTest, DelayedReplyStillArrives) {
  auto alice = Connected(alice_, "Alice");
  // The delay of 300 ms lies well within the fixture's limit, so a slow answer must not be taken
  // for a lost one.
  Faults({{{"on", "post"}, {"action", "delay"}, {"ms", 300}}});
  auto seq = alice->Post(ctx_, Message(alice_, bob_, "e0000012", "late"));
  ASSERT_TRUE(seq) << seq.error().What();
  EXPECT_EQ(*seq, 1);
}

TEST_F(RelayFaultTest, SeqJumpIsPassedOn) {
  auto alice = Connected(alice_, "Alice");
  // The value is 2^53 - 1, where 1 would be next. Post returns it exactly and does not judge the
  // gap.
  Faults({{{"on", "post"}, {"action", "seq_jump"}, {"to", 9007199254740991LL}}});
  auto seq = alice->Post(ctx_, Message(alice_, bob_, "e0000013", "far"));
  ASSERT_TRUE(seq) << seq.error().What();
  EXPECT_EQ(*seq, 9007199254740991LL);
}

TEST_F(RelayFaultTest, SyncReplies) {
  auto alice = Connected(alice_, "Alice");
  // Any reply type is taken; absent lists are empty.
  Faults({{{"on", "sync"}, {"action", "reply"}, {"frame", {{"type", "whatever"}}}}});
  auto empty = alice->Sync(ctx_, 0);
  ASSERT_TRUE(empty) << empty.error().What();
  EXPECT_TRUE(empty->events.empty());
  EXPECT_TRUE(empty->watermarks.empty());

  // An absent list is empty, but a list of the wrong JSON type is a malformed message. The frame
  // was read whole, so the same connection serves for both halves of this test.
  Faults({{{"on", "sync"}, {"action", "reply"}, {"frame", {{"type", "ok"}, {"events", "x"}}}}});
  auto wrong = alice->Sync(ctx_, 0);
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().What(), StartsWith("relay message: "));
}

TEST_F(RelayFaultTest, OversizeFrameFailsTheRead) {
  auto alice = Connected(alice_, "Alice");
  Faults({{{"on", "sync"}, {"action", "oversize"}}});
  auto r = alice->Sync(ctx_, 0);
  ASSERT_FALSE(r);
  // The failure comes from the connection, before any decoding, hence not "relay message: ".
  EXPECT_THAT(r.error().What(), StartsWith("websocket read: "));
  // The connection is done with; a new one works.
  auto again = Connected(alice_, "Alice");
  EXPECT_TRUE(again->Sync(ctx_, 0));
}

TEST_F(RelayFaultTest, AnyAuthReplyButErrorCompletesTheHandshake) {
  // The type "welcome" is unknown to the client; it is neither a push nor "error", so Read returns
  // it and Connect succeeds.
  Faults({{{"on", "auth"}, {"action", "reply"}, {"frame", {{"type", "welcome"}}}}});
  Client c(relay_->ws_url(), kRoom, "Bob");
  ASSERT_TRUE(c.Connect(ctx_, *bob_.crypto));
  EXPECT_TRUE(c.connected());

  Faults({{{"on", "auth"}, {"action", "close"}}});
  Client d(relay_->ws_url(), kRoom, "Bob");
  auto r = d.Connect(ctx_, *bob_.crypto);
  ASSERT_FALSE(r);
  // Here the connection ends before a reply comes, and Connect has to drop what it had stored.
  EXPECT_FALSE(d.connected());
}

TEST_F(RelayFaultTest, CreateRoomReplies) {
  Identity carol;
  // The reply keeps its type "ok" but loses its room id, so the error names "ok" as the type
  // received.
  Faults({{{"on", "create_room"}, {"action", "extend"}, {"fields", {{"room_id", nullptr}}}}});
  auto r = RegisterRoomOnRelay(ctx_, relay_->ws_url(), "c1c2c3c4c5c6c7c8", "New",
                               *carol.crypto, {}, "s", "Carol");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "relay: create_room: ok");

  // No push is passed over here: exactly one frame is read.
  Faults({{{"on", "create_room"}, {"action", "push_first"}}});
  // Uses another id than the first call, which the relay may have registered although its reply
  // was spoilt.
  auto pushed = RegisterRoomOnRelay(ctx_, relay_->ws_url(), "c1c2c3c4c5c6c7c9", "New",
                                    *carol.crypto, {}, "s", "Carol");
  ASSERT_FALSE(pushed);
  // The push is of type "typing", and registration takes it for the reply. Client::Read would have
  // passed over it.
  EXPECT_EQ(pushed.error().What(), "relay: create_room: typing");

  // An empty room id asks the relay for one.
  auto fresh = RegisterRoomOnRelay(ctx_, relay_->ws_url(), "", "New", *carol.crypto, {}, "s",
                                   "Carol");
  ASSERT_TRUE(fresh) << fresh.error().What();
  EXPECT_EQ(fresh->size(), 16u);
}

// ---- where a client may connect -------------------------------------------

// Answers each lookup from a script and counts them.
class ScriptedResolver final : public tools::HostResolver {
 public:
  // Needs at least one answer, for the index below is capped at the size less one.
  explicit ScriptedResolver(std::vector<std::vector<std::string>> answers)
      : answers_(std::move(answers)) {}
  base::Result<std::vector<tools::IpAddress>> LookupAll(const base::Context&,
                                                        std::string_view) override {
    // Lookup n gets answer n, and lookups beyond the script repeat the last: with two answers, a
    // third lookup has min(2, 1) = 1 and gets the second again.
    size_t i = std::min<size_t>(lookups++, answers_.size() - 1);
    std::vector<tools::IpAddress> out;
    for (const auto& a : answers_[i]) out.push_back(*tools::IpAddress::Parse(a));
    return out;
  }
  std::atomic<int> lookups{0};

 private:
  std::vector<std::vector<std::string>> answers_;
};

// Returns the highest connection number among the logged frames. Tests compare it before and after
// a call, and an unchanged value means that no new connection delivered a message.
size_t Connections(TestRelay& relay) {
  size_t n = 0;
  nlohmann::json log = relay.Log().value();
  for (const auto& e : log) {
    if (e.contains("frame") && e["conn"].get<int>() > 0) n = std::max<size_t>(n, e["conn"]);
  }
  return n;
}

TEST_F(RelayClientTest, PrivateAddressIsRefusedBeforeDialling) {
  size_t before = Connections(*relay_);
  ScriptedResolver dns({{"10.0.0.5"}});
  // Holds only the address of dns, so dns is declared before the client and outlives it.
  RelayOptions opts{&dns};
  // The port is the real relay's, so the refusal is owed to the address and not to a port where
  // nothing listens.
  std::string url = "wss://relay.example:" + std::to_string(relay_->port()) + "/ws";
  Client c(url, kRoom, "Bob", opts);
  auto r = c.Connect(ctx_, *bob_.crypto);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(),
              StartsWith("teamchat: хост relay \"relay.example\" запрещён: он ведёт на "
                         "10.0.0.5"));
  // The one-shot connections go through the same check, so a join is refused like a Connect.
  auto joined = JoinRoom(ctx_, url, kRoom, kSecret, *bob_.crypto, "Bob", opts);
  ASSERT_FALSE(joined);
  EXPECT_THAT(joined.error().What(), HasSubstr("запрещён"));
  // Neither attempt left a frame on a new connection.
  EXPECT_EQ(Connections(*relay_), before);
}

TEST_F(RelayClientTest, RebindingNameIsDialledAtTheCheckedAddressOnly) {
  size_t before = Connections(*relay_);
  // The first answer passes the check; a second lookup would reach the relay
  // on loopback.
  ScriptedResolver dns({{"192.0.2.1"}, {"127.0.0.1"}});
  RelayOptions opts{&dns};
  std::string url = "wss://rebind.example:" + std::to_string(relay_->port()) + "/ws";
  Client c(url, kRoom, "Bob", opts);
  auto [short_ctx, cancel] = base::WithTimeout(ctx_, std::chrono::seconds(2));
  base::ScopedCancel release(cancel);
  auto r = c.Connect(short_ctx, *bob_.crypto);
  ASSERT_FALSE(r);
  // Together with the count below this is the point of the test: the failure must come from
  // dialling the first answer, without asking for a second.
  EXPECT_EQ(dns.lookups, 1);
  EXPECT_EQ(Connections(*relay_), before);
}

TEST_F(RelayClientTest, ListedNameIsResolvedOnce) {
  ScopedEnvVar hosts("TEAMCHAT_RELAY_HOSTS", "relay.test");
  ScriptedResolver dns({{"127.0.0.1"}, {"10.9.9.9"}});
  RelayOptions opts{&dns};
  std::string url = "ws://relay.test:" + std::to_string(relay_->port()) + "/ws";
  Client c(url, kRoom, "Bob", opts);
  auto r = c.Connect(ctx_, *bob_.crypto);
  // Listing the name permits two things at once: plain ws to a host that is not loopback by name,
  // and an address on loopback.
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(dns.lookups, 1);
}

TEST_F(RelayClientTest, UnlistedLoopbackAndOtherSchemesAreRefused) {
  // With the allowlist unset, the loopback rows still meet the scheme rule and are stopped by the
  // address check, while the http row fails on its scheme.
  ScopedEnvVar hosts("TEAMCHAT_RELAY_HOSTS", std::nullopt);
  const std::string port = std::to_string(relay_->port());
  struct Case {
    std::string url;
    std::string error;
  };
  const Case cases[] = {
      {"ws://127.0.0.1:" + port + "/ws", "teamchat: хост relay \"127.0.0.1\" запрещён"},
      {"ws://[::1]:" + port + "/ws", "teamchat: хост relay \"::1\" запрещён"},
      {"http://127.0.0.1:" + port + "/ws", "teamchat: схема \"http\" не поддерживается"},
      {"", "teamchat: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Client client(c.url, kRoom, "Bob");
    auto r = client.Connect(ctx_, *bob_.crypto);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().What(), StartsWith(c.error));
  }
}

TEST_F(RelayClientTest, RefusedUpgradeNamesTheStatus) {
  Client c("ws://127.0.0.1:" + std::to_string(relay_->port()) + "/nowhere", kRoom, "Bob");
  auto r = c.Connect(ctx_, *bob_.crypto);
  ASSERT_FALSE(r);
  // The server answered the WebSocket upgrade with an HTTP error, which is reported with its
  // status. Open failed, so the client had no connection to store.
  EXPECT_EQ(r.error().What(), "relay: not found (HTTP 404)");
  EXPECT_FALSE(c.connected());
}

// A relay whose certificate no system CA signed: wss is refused, and so are
// its file blocks over https; nothing switches the check off.
TEST(RelayTlsTest, UntrustedCertificateIsRefused) {
  base::testing::TempDir dir;
  std::string key = (dir.path() / "key.pem").string();
  std::string cert = (dir.path() / "cert.pem").string();
  base::ProcessOptions gen;
  gen.argv = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert, "-days", "1",
              "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
  auto made = base::RunProcess(base::Context::Background(), gen);
  // Also fails the test if openssl cannot be run, in which case the message is the process error
  // and not its output.
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().What());
  auto relay = TestRelay::Start({"--cert", cert, "--key", key});
  ASSERT_TRUE(relay) << relay.error().What();
  Identity alice;
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::ScopedCancel release(cancel);
  auto r = RegisterRoomOnRelay(ctx, (*relay)->ws_url(), kRoom, "Team", *alice.crypto, {}, "s",
                               "Alice");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().What(), HasSubstr("websocket tls handshake: certificate verify failed"));
  // File blocks travel over HTTPS by a separate path with its own error text, so the certificate
  // check is tested there as well.
  auto put = UploadRelayBlob(
      ctx, (*relay)->http_base(), kRoom, "f1",
      [](BlockSink& sink) { return sink.Write("block"); }, *alice.crypto);
  ASSERT_FALSE(put);
  EXPECT_THAT(put.error().What(), HasSubstr("teamchat: запрос блока к 127.0.0.1: SSL"));
  // Asks the relay itself: neither the room nor the block arrived, so both were stopped before any
  // request was accepted.
  auto state = (*relay)->State();
  ASSERT_TRUE(state);
  EXPECT_TRUE((*state)["rooms"].empty());
  EXPECT_TRUE((*state)["blocks"].empty());
}

}  // namespace
}  // namespace quorel::relay
